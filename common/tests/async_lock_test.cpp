/*
 * Runs coroutines against the locks on a real Runtime and watches from inside the guarded
 * sections. Counters raised and lowered under the lock show who holds it together with whom, a
 * list shows the order of entry, and a plain int shows lost updates. Sleeping while holding a lock
 * gives the other coroutines time to break in if they could.
 */
#include "common/src/async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "common/src/runtime.h"

namespace zarnu_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the coroutine, not its thread, so even a Runtime with one thread goes on to run the
// others.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime runtime(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, max_readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  auto reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    if (writers > 0) overlap = true;
    const int now = ++readers;
    int seen = max_readers;
    // Raises max_readers to now unless it is already as high; a failed exchange reloads seen with
    // the current value.
    while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(30ms);
    // Lowered while guard is still held, so a writer let in afterwards does not count this reader.
    --readers;
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    if (++writers > 1 || readers > 0) overlap = true;
    co_await sleep_for(10ms);
    --writers;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) done.push_back(asio::co_spawn(runtime.executor(), reader(), asio::use_future));
  for (int i = 0; i < 3; ++i) done.push_back(asio::co_spawn(runtime.executor(), writer(), asio::use_future));
  for (int i = 0; i < 4; ++i) done.push_back(asio::co_spawn(runtime.executor(), reader(), asio::use_future));
  // Waiting for each future keeps the lock, counters and lambdas alive until the coroutines using
  // them have ended, and rethrows what they threw.
  for (auto& f : done) f.get();
  EXPECT_FALSE(overlap);
  EXPECT_GE(max_readers.load(), 2) << "readers must run together";
}

TEST(AsyncRwLock, FifoAWaitingWriterHoldsBackLaterReaders) {
  // One thread runs the three in the order they are spawned, so each asks
  // for the lock in turn however slow the machine is.
  Runtime runtime(1);
  AsyncRwLock lock;
  std::mutex order_lock;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard g(order_lock);
    order.push_back(std::move(what));
  };
  auto first = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        note("reader 1");
        co_await sleep_for(60ms);
      },
      asio::use_future);
  auto writer = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        note("writer");
      },
      asio::use_future);
  auto late = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        note("reader 2");
      },
      asio::use_future);
  first.get();
  writer.get();
  late.get();
  // Reader 1 holds the lock for 60 ms, in which reader 2 could have joined it if the waiting
  // writer did not come first.
  EXPECT_EQ(order, (std::vector<std::string>{"reader 1", "writer", "reader 2"}));
}

TEST(AsyncMutex, SerialisesAndReleasesOnMove) {
  Runtime runtime(4);
  AsyncMutex mutex;
  int counter = 0;  // guarded by the mutex only
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i) {
    done.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          // The lock has to pass to moved and stay held until the coroutine ends, past the write
          // to counter.
          auto moved = std::move(guard);
          const int before = counter;
          // Widens the gap between reading and writing: two holders at once would both read, say,
          // 7 and both write 8, leaving the total below 50.
          co_await sleep_for(1ms);
          counter = before + 1;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, 50);
}

}  // namespace
}  // namespace zarnu_common
