/*
 * Runs an io_context on its own thread, where a work guard keeps the loop alive while idle.
 */
#include "tunnel/engine_thread.h"

namespace velorift {

EngineThread::EngineThread() : work_(asio::make_work_guard(io_)) {}

EngineThread::~EngineThread() { join(); }

void EngineThread::start(std::function<void()> afterRun) {
  if (thread_.joinable()) return;
  finished_.store(false);
  thread_ = std::thread([this, afterRun = std::move(afterRun)] { run(afterRun); });
}

void EngineThread::run(const std::function<void()>& afterRun) {
  io_.run();
  if (afterRun) afterRun();
  // Taking the lock keeps a waiter in call() from missing the notification between its test and
  // its sleep.
  std::lock_guard<std::mutex> lock(mu_);
  finished_.store(true);
  cv_.notify_all();
}

void EngineThread::join() {
  if (thread_.joinable() && !onEngine()) thread_.join();
}

}  // namespace velorift
