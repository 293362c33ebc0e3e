// One request stream of an HTTP/2 connection (http2.h): the dav::Request
// it builds from its header fields, the body bytes received and not yet
// taken by the handler, the answer's bytes not yet taken by nghttp2, and
// the clock of its waits for the client. A stream and its Wake are
// touched on the connection's strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webdav/src/dav/message.h"

namespace zarnu_webdav::server::h2 {

using Clock = std::chrono::steady_clock;

// Wakes whoever waits on it now. A wake with nobody waiting is lost, so
// a waiter checks its condition first and waits in a loop.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

struct Stream {
  Stream(std::int32_t stream_id, const boost::asio::any_io_executor& executor) : id(stream_id), wake(executor) {}

  // One header field of the request, as nghttp2 checked it. Past the
  // header list bound the stream keeps none, and is answered 431.
  void add_field(std::string_view name, std::string_view value);
  // The header block is whole; `ends`: its HEADERS ended the stream.
  void headers_done(bool ends);
  // Whether the handler may look for a body: a length above 0, or HEADERS
  // that left the stream open.
  bool body_present() const;

  std::size_t unread() const { return in.size() - in_at; }
  std::size_t unsent() const { return out.size() - out_at; }

  std::int32_t id;
  dav::Request request;
  bool too_large = false;  // its header list passed the bound
  bool expects_continue = false;

  // The request body: received, not yet taken by the handler.
  std::string in;
  std::size_t in_at = 0;
  bool in_ended = false;  // the client ended the stream
  bool reading = true;    // the handler may take more of it

  // The answer's body: given to the stream, not yet taken by nghttp2.
  std::string out;
  std::size_t out_at = 0;
  bool out_ended = false;
  bool deferred = false;  // nghttp2 waits for a resume

  bool closed = false;
  // Since when the stream waits for its client; max() while it does not.
  Clock::time_point waiting_since = Clock::time_point::max();
  Wake wake;

 private:
  std::string host_;  // the host field, should :authority be missing
  std::size_t header_bytes_ = 0;
  bool body_announced_ = false;
};

// The header fields of an HTTP/2 answer, :status first: the response's
// own fields less those that belong to a connection, a Date, and the
// length where the status has a body.
std::vector<std::pair<std::string, std::string>> answer_fields(const dav::Response& response);

}  // namespace zarnu_webdav::server::h2
