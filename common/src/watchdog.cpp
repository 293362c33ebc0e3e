/*
 * Polls on a timer and closes the socket when one operation outlasts its bound.
 */
#include "common/src/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarnu_common {

boost::asio::awaitable<void> Watchdog::watch(std::shared_ptr<Watchdog> self) {
  while (self->stream_ != nullptr) {
    self->tick_.expires_after(self->timeout_ / 6);
    co_await self->tick_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // finish() may have run during the wait. When idle, busy_since_ is max() and the difference
    // negative.
    if (self->stream_ != nullptr && Clock::now() - self->busy_since_ > self->timeout_) {
      boost::system::error_code ignored;
      self->stream_->socket().close(ignored);
      co_return;
    }
  }
}

}  // namespace zarnu_common
