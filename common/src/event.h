// Event: something that happens once, which any number of coroutines can
// wait for, before or after it happened. Safe from any thread; a wait can
// be cancelled (it then ends with the cancellation, thrown, and the event
// stays as it was).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace zarnu_common {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor) : channel_(executor, 0) {}

  void set() { channel_.close(); }
  bool is_set() const { return !channel_.is_open(); }
  // Nothing is ever sent: a receive ends when the channel closes, or when
  // it is cancelled. A cancelled wait throws, as any other wait of an
  // abandoned call does, so that nothing after it runs as if the event had
  // happened.
  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!is_set()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // Ends only when the event has happened, even for a caller abandoned
  // meanwhile: for a step that must not be left halfway (the caller's
  // cancellation is then spent).
  boost::asio::awaitable<void> wait_through() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    while (!is_set()) {
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zarnu_common
