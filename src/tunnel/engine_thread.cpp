#include "tunnel/engine_thread.h"

namespace velorift {

EngineThread::EngineThread() : work_(asio::make_work_guard(io_)) {}

EngineThread::~EngineThread() { join(); }

void EngineThread::start() {
  if (thread_.joinable()) return;
  finished_.store(false);
  thread_ = std::thread([this] { run(); });
}

void EngineThread::run() {
  io_.run();
  std::lock_guard<std::mutex> lock(mu_);
  finished_.store(true);
  cv_.notify_all();
}

void EngineThread::join() {
  if (thread_.joinable() && !onEngine()) thread_.join();
}

}  // namespace velorift
