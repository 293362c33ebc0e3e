// Wakes coroutines that wait for a change of state on one executor: a
// waiter checks its condition, and waits only while it does not hold; a
// change calls notify(), which wakes every current waiter. Wake-ups may be
// spurious, so waiters loop on their condition. Not thread-safe: owner and
// waiters share one executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::transport {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> wait() { co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  // Never expires: cancelling it is the wake-up.
  boost::asio::steady_timer timer_;
};

}  // namespace libp2p::transport
