#include "libp2p/src/swarm/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace libp2p::swarm {
namespace {

namespace asio = boost::asio;

// Runs `last` after `hops` turns of the context.
void after_turns(asio::io_context& context, int hops, std::function<void()> last) {
  if (hops == 0) return last();
  asio::post(context, [&context, hops, last] { after_turns(context, hops - 1, last); });
}

// A reader that waits for the next event or a timeout, as the event
// loops of tests and daemons do: whatever turn the event arrives in
// around the timeout, it is either the reader's or still queued.
TEST(EventQueue, AWaitThatLosesARaceLeavesTheEventQueued) {
  int timer_won = 0;
  for (int hops = 0; hops < 12; ++hops) {
    asio::io_context context;
    EventQueue<int> queue(context.get_executor());
    asio::steady_timer timer(context, asio::steady_timer::time_point::max());
    std::optional<std::size_t> winner;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto raced = queue.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
          auto result = co_await std::move(raced);
          winner = result.index();
        },
        asio::detached);
    context.poll();  // both waits pending
    timer.cancel();  // the timeout fires
    after_turns(context, hops, [&] { queue.push(7); });
    context.run();
    ASSERT_TRUE(winner.has_value()) << hops;
    if (*winner == 1) {
      ++timer_won;
      EXPECT_EQ(queue.poll(), 7) << "the timeout won, " << hops << " turns before the event: the event stays";
    } else {
      EXPECT_EQ(queue.poll(), std::nullopt) << "the event won: it was taken";
    }
  }
  EXPECT_GT(timer_won, 0);
}

// A reader of several queues that waits on their one bell: a push to any
// of them wakes it, whichever turn it comes in, and a push made before the
// reader first looked is not slept through.
TEST(EventQueue, OneBellWakesTheReaderOfEveryQueueThatRingsIt) {
  for (int hops = 0; hops < 4; ++hops) {
    asio::io_context context;
    auto bell = std::make_shared<Bell>(context.get_executor());
    EventQueue<int> first(context.get_executor()), second(context.get_executor());
    second.push(1);
    first.set_bell(bell);
    second.set_bell(bell);
    std::vector<int> taken;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await bell->wait();
          while (taken.size() < 3) {
            auto event = first.poll();
            if (!event) event = second.poll();
            if (event) {
              taken.push_back(*event);
              continue;
            }
            bell->quiet();
            co_await bell->wait();
          }
        },
        asio::detached);
    after_turns(context, hops, [&] { first.push(2); });
    after_turns(context, 2 * hops + 1, [&] { second.push(3); });
    context.run();
    std::ranges::sort(taken);
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3})) << hops;
  }
}

}  // namespace
}  // namespace libp2p::swarm
