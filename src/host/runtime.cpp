/*
 * Runs coroutine tasks on threads that share one io_context, and gives them a timer sleep and a
 * queueing mutex. The mutex suspends a task instead of blocking its thread: lock stores a resume
 * callback when the mutex is taken, and releasing the Guard calls unlock, which runs the oldest
 * one.
 */
#include "host/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "host/log.hpp"

namespace cav {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  // The work guard made above keeps run() from returning while no task is pending.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shut_, [this] {
    guard_.reset();
    // Makes run() return without waiting for suspended tasks to finish, so the joins below can
    // complete. Call from outside the pool, since a thread cannot join itself.
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
  });
}

// Needs a non-null pointer; rethrowing is how the stored exception's type is recovered.
std::string Runtime::describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Runtime::spawn(Task<void> task, std::string what) {
  asio::co_spawn(io_, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e) log::error(log::kLib, "{} failed: {}", what, describe(e));
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // std::function needs a copyable callable and the handler is move-only, so it sits behind
        // a shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h] { std::move (*h)(); });
        };
        std::unique_lock lk(mu_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the oldest waiter: it stays taken, so nobody can cut in.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs after mu_ is released. With B and C queued, this resumes B and leaves C waiting, locked_
  // still true.
  next();
}

}  // namespace cav
