#pragma once
// The io_context of one engine and the thread that runs it. Other threads
// reach the engine only through call(), which runs a function there and waits
// for its result: the one way to touch engine state from outside.
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace velorift {

class EngineThread {
 public:
  EngineThread();
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  asio::io_context& io() { return io_; }
  // Starts the thread (again no effect while it runs); `afterRun` runs on
  // it once the loop has returned.
  void start(std::function<void()> afterRun = {});
  // Lets the thread end once nothing is left to do (sessions winding down).
  void release() { work_.reset(); }
  // Ends the thread's loop at once; pending handlers are dropped.
  void stopNow() { io_.stop(); }
  bool started() const { return thread_.joinable(); }
  // True once the loop has returned.
  bool finished() const { return finished_.load(); }
  bool onEngine() const { return thread_.get_id() == std::this_thread::get_id(); }
  void join();

  // Runs `fn` on the engine thread and returns its result; inline when
  // called from the engine thread itself. When the engine has finished
  // (or finishes before it gets to `fn`) `fn` never runs and a
  // default-constructed result comes back.
  template <typename Fn>
  auto call(Fn fn) -> decltype(fn());

 private:
  void run(const std::function<void()>& afterRun);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  // Signals the end of the loop to callers waiting in call().
  std::mutex mu_;
  std::condition_variable cv_;
};

template <typename Fn>
auto EngineThread::call(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  if (onEngine()) return fn();
  struct Slot {
    std::optional<Stored> value;
  };
  auto slot = std::make_shared<Slot>();
  asio::post(io_, [this, slot, &fn] {
    std::optional<Stored> v;
    if constexpr (std::is_void_v<R>) {
      fn();
      v.emplace(true);
    } else {
      v.emplace(fn());
    }
    std::lock_guard<std::mutex> lock(mu_);
    slot->value = std::move(v);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return slot->value.has_value() || finished_.load(); });
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    if (!slot->value) return R{};
    return std::move(*slot->value);
  }
}

}  // namespace velorift
