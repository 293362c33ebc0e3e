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
#include <cstddef>

namespace libp2p::transport {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> wait() {
    ++parked_;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --parked_;
  }
  // Without a parked waiter there is nothing to wake, and cancelling the
  // timer would still take the reactor's lock, which every thread of the
  // execution context shares.
  void notify() {
    if (parked_ > 0) timer_.cancel();
  }

 private:
  // Never expires: cancelling it is the wake-up.
  boost::asio::steady_timer timer_;
  // Waits begun and not yet resumed (a wait whose coroutine was destroyed
  // instead stays counted: its notifications cancel as before).
  std::size_t parked_ = 0;
};

}  // namespace libp2p::transport
