#include "common/src/event_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace zarnu_common {
namespace {

namespace asio = boost::asio;

// Where a loop runs its handlers, seen from a handler posted to it.
std::thread::id thread_of(const asio::any_io_executor& loop) {
  std::promise<std::thread::id> where;
  auto seen = where.get_future();
  asio::post(loop, [&where] { where.set_value(std::this_thread::get_id()); });
  return seen.get();
}

TEST(EventLoops, TakenInTurnEachLoopIsOneThreadOfItsOwn) {
  auto& loops = EventLoops::instance();
  ASSERT_GE(loops.size(), 1u);
  std::vector<asio::any_io_executor> turn;
  for (std::size_t i = 0; i < loops.size(); ++i) turn.push_back(loops.next());
  std::set<std::thread::id> threads;
  for (const auto& loop : turn) threads.insert(thread_of(loop));
  // As many threads as loops, none of them the caller's.
  EXPECT_EQ(threads.size(), loops.size());
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // The next turn starts over with the same loops, on the same threads.
  for (std::size_t i = 0; i < loops.size(); ++i) EXPECT_EQ(thread_of(loops.next()), thread_of(turn[i]));
}

}  // namespace
}  // namespace zarnu_common
