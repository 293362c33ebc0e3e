// Event: something that happens once, which any number of coroutines can
// wait for, before or after it happened. Safe from any thread; a wait can
// be cancelled (it then ends with the cancellation, and the event stays as
// it was).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zarnu_common {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor) : channel_(executor, 0) {}

  void set() { channel_.close(); }
  bool is_set() const { return !channel_.is_open(); }
  // Nothing is ever sent: a receive ends when the channel closes.
  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zarnu_common
