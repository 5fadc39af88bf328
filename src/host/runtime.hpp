#pragma once
// The asynchronous runtime: a small io_context thread pool for tasks (C++20 coroutines) and a
// separate pool for blocking work (file copies, package installs, signature checks). HTTP
// transfers never use it: they run on the one HTTP client's own thread (src/http).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/async_result.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace cav {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

template <class R>
struct BlockingSig {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSig<void> {
  using type = void(std::exception_ptr);
};

class Runtime {
 public:
  explicit Runtime(unsigned threads = 3, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task that nobody awaits. An exception escaping it is logged, never lost silently.
  void spawn(Task<void> task, std::string what = "task");

  // Starts a task and hands its result (or the escaped exception's text) to `done`.
  template <class T, class Done>
  void spawn_then(Task<T> task, Done done) {
    asio::co_spawn(io_, std::move(task),
                   [done = std::move(done)](std::exception_ptr e, T value) mutable {
                     if (e) {
                       done(std::optional<T>{}, describe(e));
                     } else {
                       done(std::optional<T>{std::move(value)}, std::string{});
                     }
                   });
  }

  // Runs `f` on the blocking pool; the awaiting task resumes on its own executor.
  // Deliberately not a coroutine itself: GCC 12 destroys temporaries passed to a coroutine call
  // inside a co_await expression twice, and callers naturally pass a fresh lambda here.
  template <class F>
  auto blocking(F f) {
    using R = std::invoke_result_t<F>;
    using Sig = typename BlockingSig<R>::type;
    return asio::async_initiate<decltype(asio::use_awaitable), Sig>(
        [this](auto handler, F job) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto ex = asio::get_associated_executor(*h);
          asio::post(blocking_, [ex, h, job = std::move(job)]() mutable {
            if constexpr (std::is_void_v<R>) {
              std::exception_ptr failure;
              try {
                job();
              } catch (...) {
                failure = std::current_exception();
              }
              asio::post(ex, [h, failure] { std::move (*h)(failure); });
            } else {
              std::exception_ptr failure;
              std::optional<R> out;
              try {
                out.emplace(job());
              } catch (...) {
                failure = std::current_exception();
              }
              asio::post(ex, [h, failure, out = std::move(out)]() mutable {
                std::move (*h)(failure, out ? std::move(*out) : R{});
              });
            }
          });
        },
        asio::use_awaitable, std::move(f));
  }

  // Runs a task to completion from a thread outside the runtime (tests, start-up, shut-down).
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops accepting work and joins every thread. Idempotent.
  void shutdown();

  static std::string describe(std::exception_ptr e);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag shut_;
};

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A first-in-first-out asynchronous mutex: waiters get the lock in the order they asked for it.
// Never hold a blocking mutex while awaiting `lock()`.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // Takes the lock only when it is free and nobody waits.
  std::optional<Guard> try_lock();
  bool locked() const;

 private:
  void unlock();
  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace cav
