#include "common/src/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>
#include <stdexcept>
#include <thread>

#include "common/src/runtime.h"

namespace zarnu_common {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, JobsThatBlockTogetherEachGetAThread) {
  // Eight jobs that only finish once all eight run at the same time: a
  // fixed-size pool smaller than eight would never finish.
  std::latch all_running(8);
  std::latch done(8);
  for (int i = 0; i < 8; ++i) {
    BlockingPool::instance().post_fn([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(BlockingPool::instance().thread_count(), 8u);
}

TEST(BlockingPool, RunBlockingReturnsValuesAndErrorsToTheCoroutine) {
  Runtime runtime(2);
  auto value = asio::co_spawn(
      runtime.executor(),
      []() -> asio::awaitable<std::string> {
        const auto before = std::this_thread::get_id();
        std::thread::id pool_thread;
        auto text = co_await run_blocking([&] {
          pool_thread = std::this_thread::get_id();
          return std::string("from the pool");
        });
        EXPECT_NE(pool_thread, before);
        co_return text;
      },
      asio::use_future);
  EXPECT_EQ(value.get(), "from the pool");

  auto failed = asio::co_spawn(
      runtime.executor(),
      []() -> asio::awaitable<void> { co_await run_blocking([] { throw std::runtime_error("broken pipe"); }); },
      asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(BlockingPool, WorkersStayFreeWhileTheBlockingJobWaits) {
  // One runtime worker: if the blocking job ran on it, the timer task
  // below could never release the job.
  Runtime runtime(1);
  std::atomic<bool> released{false};
  auto blocked = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        co_return co_await run_blocking([&] {
          while (!released) std::this_thread::yield();
          return 7;
        });
      },
      asio::use_future);
  auto releaser = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        released = true;
        co_return;
      },
      asio::use_future);
  releaser.get();
  EXPECT_EQ(blocked.get(), 7);
}

}  // namespace
}  // namespace zarnu_common
