#include "common/src/event.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "common/src/runtime.h"

namespace zarnu_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What follows a wait may count on the event: a wait that its caller's
// cancellation ended throws, instead of returning as if the event had
// happened. A wait_through waits on for the event all the same.
TEST(Event, ACancelledWaitThrowsAndAWaitThroughWaitsOn) {
  Runtime runtime(2);
  for (const bool through : {false, true}) {
    Event event(runtime.executor());
    asio::cancellation_signal hang_up;
    // The signal is emitted where the call runs, as the daemon does: on its strand.
    const auto strand = asio::make_strand(runtime.executor());
    std::atomic<bool> waiting{false};
    auto waiter = [&]() -> asio::awaitable<bool> {
      waiting = true;
      if (through) {
        co_await event.wait_through();
      } else {
        co_await event.wait();
      }
      co_return event.is_set();
    };
    auto waited = asio::co_spawn(strand, waiter(), asio::bind_cancellation_slot(hang_up.slot(), asio::use_future));
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    asio::post(strand, [&] { hang_up.emit(asio::cancellation_type::terminal); });
    if (through) {
      EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
      event.set();
      EXPECT_TRUE(waited.get());
    } else {
      try {
        waited.get();
        ADD_FAILURE() << "the cancelled wait returned";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
      EXPECT_FALSE(event.is_set());
    }
  }
}

}  // namespace
}  // namespace zarnu_common
