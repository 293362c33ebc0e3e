// Watchdog: closes a connection that spends more than its bound in one
// read or write (a slow or idle client holding a slot and whatever it
// waits for). One timer per connection that looks now and then is far
// cheaper than arming a deadline for every operation.
//
// start() and stop() bracket each bounded operation; time spent between
// operations (the server's own work) is never counted. Everything that
// touches a Watchdog, watch() included, runs on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

namespace zarnu_common {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::beast::tcp_stream& stream, std::chrono::milliseconds timeout)
      : stream_(&stream), tick_(stream.get_executor()), timeout_(timeout) {}

  void start() { busy_since_ = Clock::now(); }
  void stop() { busy_since_ = Clock::time_point::max(); }
  // The running operation has moved bytes: its bound starts again, so that
  // only a client that stops, not one that is slow, loses its connection.
  void progress() {
    if (busy_since_ != Clock::time_point::max()) busy_since_ = Clock::now();
  }
  // Ends the watch; after it the stream is never touched.
  void finish() {
    stream_ = nullptr;
    tick_.cancel();
  }

  // Looks every sixth of the bound until finish(), and closes the socket
  // once an operation has run longer than the bound.
  static boost::asio::awaitable<void> watch(std::shared_ptr<Watchdog> self);

 private:
  boost::beast::tcp_stream* stream_;
  boost::asio::steady_timer tick_;
  std::chrono::milliseconds timeout_;
  // When the current read or write began; max() while none runs.
  Clock::time_point busy_since_ = Clock::time_point::max();
};

}  // namespace zarnu_common
