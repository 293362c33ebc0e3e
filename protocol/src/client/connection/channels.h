// The channels between the callers of a keeper connection and its event
// loop, which run on different threads:
// - the request channel: a caller puts a request there with its reply
//   slot and goes on to wait for the answer; only when `kRequestRoom`
//   requests wait to be taken already does it wait for the loop to take
//   its own. The loop takes every waiting request at each wake-up, so
//   callers never wait for the loop's turn one by one;
// - a reply slot (reply.h), one per request: the loop puts the one answer
//   there without waiting, so a caller that stopped waiting never holds
//   the loop up; its answer goes with the slot.
// `RequestSender` keeps the request channel open while it lives. Every
// handle to the connection shares one, and a caller holds one until its
// answer has come; when the last goes, the channel closes and the loop
// ends.
//
// Thread-safe (an Asio concurrent channel and the slots).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "protocol/src/client/connection/reply.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::client::connection {

struct RequestItem {
  p2p::Request request;
  std::shared_ptr<Reply> reply;
};

using RequestChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RequestItem)>;

// Requests that may wait in the request channel (a bound, not a reservation).
inline constexpr std::size_t kRequestRoom = 1024;

// A completion token that resumes the awaiting coroutine on `executor` (its
// own) as a continuation of the work that completed the wait: on that
// thread once its current work is done, when the thread serves the same
// execution context, instead of on another thread woken for it. The other
// side of a hand-off goes on at once, so its thread is free then.
inline auto as_continuation(const boost::asio::any_io_executor& executor) {
  return boost::asio::bind_executor(boost::asio::prefer(executor, boost::asio::execution::relationship.continuation),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
}

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestChannel> channel) : channel_(std::move(channel)) {}
  ~RequestSender() { channel_->close(); }
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  RequestChannel& channel() const { return *channel_; }

 private:
  std::shared_ptr<RequestChannel> channel_;
};

}  // namespace zarnu_protocol::client::connection
