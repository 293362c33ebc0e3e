// The process-wide pool for blocking work: child-process waits, pipe reads,
// local executors and sender-key jobs. Runtime workers never block; they
// hand such work here and await its result.
//
// The pool grows a thread whenever a job arrives and no thread is idle, so
// a job never waits behind another blocking job; a thread that stays idle
// for ten seconds ends. Safe to use from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zarnu_common {

class BlockingPool {
 public:
  // A move-only job: the pool runs it once on one of its threads.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  static BlockingPool& instance();

  void post(std::unique_ptr<Job> job);

  template <typename F>
  void post_fn(F f) {
    struct FnJob final : Job {
      explicit FnJob(F f) : fn(std::move(f)) {}
      void run() override { fn(); }
      F fn;
    };
    post(std::make_unique<FnJob>(std::move(f)));
  }

  // Threads alive now (for tests and diagnostics).
  std::size_t thread_count() const;

  struct State;

 private:
  BlockingPool();
  std::shared_ptr<State> state_;
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its
// own executor with f's result, or rethrows what f threw.
//
// Callers: bind a lambda with captures to a name before awaiting, as in
// `auto job = [x] {...}; co_await run_blocking(std::move(job));`. g++ 12
// destroys a lambda temporary written inside a co_await expression twice.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F f) {
  // The result travels as an optional so that R need not be
  // default-constructible on the error path.
  using Value = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // The initiation is a named object: g++ 12 destroys a lambda temporary
  // with captures inside a co_await expression twice.
  auto initiation = [f = std::move(f)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    BlockingPool::instance().post_fn(
        [fn = std::optional<F>(std::move(f)), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          Value result{};
          try {
            if constexpr (std::is_void_v<R>) {
              (*fn)();
              result = true;
            } else {
              result.emplace((*fn)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Once the handler is posted the awaiting side may finish and its
          // context may end: nothing of the job may touch either afterwards.
          // The job's own state goes first, and the work guard travels with
          // the handler, released on the context's own thread.
          fn.reset();
          auto executor = work.get_executor();
          boost::asio::post(executor,
                            [handler = std::move(handler), work = std::move(work), error,
                             result = std::move(result)]() mutable { std::move(handler)(error, std::move(result)); });
        });
  };
  auto value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
          std::move(initiation), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*value);
  } else {
    (void)value;
  }
}

}  // namespace zarnu_common
