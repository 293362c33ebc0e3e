// The inside of an HTTP/2 connection of the WebDAV server (http2.h),
// shared by its two halves: http2.cpp (the session, its callbacks and the
// socket) and http2_exchange.cpp (a stream's task, from request to
// answer).
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/src/result.h"
#include "common/src/watchdog.h"
#include "webdav/src/dav/handler.h"
#include "webdav/src/http/connection.h"
#include "webdav/src/http/http2.h"
#include "webdav/src/http/http2_limits.h"
#include "webdav/src/http/http2_stream.h"
#include "webdav/src/http/server.h"

namespace zarnu_webdav::server::h2 {

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

// The HTTP/2 side of one connection: the nghttp2 session, its streams and
// the bounds that span them. Its callbacks run inside mem_recv and
// mem_send, which only the connection's own tasks call.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Connection> connection, std::shared_ptr<const dav::Handler> handler, Settings settings,
          std::shared_ptr<zarnu_common::Watchdog> watchdog)
      : connection_(std::move(connection)),
        socket_(connection_->stream.socket()),
        executor_(connection_->stream.get_executor()),
        handler_(std::move(handler)),
        settings_(settings),
        watchdog_(std::move(watchdog)),
        output_(executor_),
        budget_(executor_),
        tasks_ended_(executor_),
        stream_clock_(executor_) {}

  boost::asio::awaitable<void> run(std::string received, std::optional<Upgrade> upgrade);

 private:
  // --- nghttp2 callbacks ---
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  bool open(const std::optional<Upgrade>& upgrade);
  Stream* stream_of(std::int32_t id) const;
  std::shared_ptr<Stream> add_stream(std::int32_t id);
  void dispatch(const std::shared_ptr<Stream>& stream);
  // Ends the connection with GOAWAY and `code` once the frames before it
  // are out.
  void terminate(std::uint32_t code);
  void go_away();
  // The writer has something to send.
  void kick() {
    if (!dead_) output_.notify();
  }
  void watch_socket();

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  static boost::asio::awaitable<void> watch_streams(std::shared_ptr<Session> self);

  // --- a stream's task ---
  static boost::asio::awaitable<void> serve_stream(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);
  boost::asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> read_body(Stream& stream, std::size_t max);
  void take(Stream& stream, std::size_t n);
  void stop_reading(Stream& stream);
  boost::asio::awaitable<void> respond(Stream& stream, dav::Response& response);
  void give(Stream& stream, std::string piece);
  boost::asio::awaitable<bool> sent(Stream& stream);
  boost::asio::awaitable<zarnu_common::Result<std::string, dav::http::status>> next_piece(Stream& stream,
                                                                                          dav::ResponseBody& body);

  std::shared_ptr<Connection> connection_;
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const dav::Handler> handler_;
  Settings settings_;
  std::shared_ptr<zarnu_common::Watchdog> watchdog_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;

  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t running_ = 0;   // stream tasks not yet ended
  std::size_t buffered_ = 0;  // answer bytes held for all streams
  std::size_t fetching_ = 0;  // room taken by pieces being fetched
  FrameBudget frames_;
  bool calm_down_ = false;  // a limit was passed: ENHANCE_YOUR_CALM
  bool dead_ = false;       // the socket is gone
  bool writing_ = false;
  bool bounded_ = false;  // the watchdog counts
  Wake output_;
  Wake budget_;
  Wake tasks_ended_;
  boost::asio::steady_timer stream_clock_;
};

// A header field for nghttp2, which copies it.
inline nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace zarnu_webdav::server::h2
