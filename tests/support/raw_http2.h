// HTTP/2 clients driven by hand, for tests that need what curl hides.
//
// RawHttp2 is a well-behaved client (nghttp2's client session, prior
// knowledge) over a blocking socket: many streams at once on one
// connection, a body sent in parts, a stream reset mid-body, a stream
// whose answer the client stops taking while the others go on.
//
// Http2Frames writes frames byte by byte, for what no well-behaved client
// sends (floods, endless CONTINUATION), and reads what the server answers
// until it ends the connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace zarnu::testing {

using Http2Fields = std::vector<std::pair<std::string, std::string>>;

struct Http2Answer {
  int status = 0;                              // the final status; 0 if none came
  std::vector<int> interim;                    // 1xx statuses before it
  std::map<std::string, std::string> headers;  // of the final answer
  std::string body;
  bool closed = false;
  std::uint32_t reset = 0;  // the error code the stream closed with (0: none)
};

class RawHttp2 {
 public:
  // Connects to 127.0.0.1:port and opens the session. Throws when nothing
  // accepts.
  explicit RawHttp2(std::uint16_t port);
  ~RawHttp2();
  RawHttp2(const RawHttp2&) = delete;
  RawHttp2& operator=(const RawHttp2&) = delete;

  // Opens a stream: :method, :path, :authority 127.0.0.1:<port> (or the
  // `authority` given; empty: none), then `fields` (lower-case names).
  // With `body` the stream stays open for send(); without, the HEADERS
  // end it.
  std::int32_t open(const std::string& method, const std::string& path, const Http2Fields& fields = {},
                    bool body = false, const std::optional<std::string>& authority = std::nullopt);
  // Queues body bytes; `end` ends the body. They go out as the server's
  // window allows, while the connection runs.
  void send(std::int32_t id, const std::string& bytes, bool end);
  void reset(std::int32_t id);
  // Stops opening the stream's window: the server can send it no more
  // than the window it has.
  void stop_taking(std::int32_t id);
  // Hands the stream's body bytes to `sink` as they come, instead of
  // keeping them in its answer.
  void on_body(std::int32_t id, std::function<void(std::string_view)> sink) { streams_[id].sink = std::move(sink); }
  // Body bytes queued for a stream, not yet handed to the session.
  std::size_t queued(std::int32_t id) { return streams_[id].pending.size() - streams_[id].pending_at; }

  // Runs the connection until the stream has closed.
  Http2Answer answer(std::int32_t id);
  // Runs the connection until `done` holds (true) or the connection ends
  // (false).
  bool run_until(const std::function<bool()>& done);
  // What has come for a stream so far.
  const Http2Answer& seen(std::int32_t id) { return streams_[id].answer; }
  // Body bytes of a stream handed to the session so far, and the window
  // the server has open for the stream now.
  std::uint64_t body_sent(std::int32_t id) { return streams_[id].sent; }
  std::int32_t window(std::int32_t id) const;
  // Two PINGs and their answers: whatever the server sent in answer to
  // frames before them has come too (more body bytes may have gone out
  // meanwhile).
  bool ping();
  // Whether the connection has ended.
  bool ended() const { return ended_; }

 private:
  struct StreamState {
    Http2Answer answer;
    std::string pending;  // from pending_at on
    std::size_t pending_at = 0;
    bool end = false;
    bool deferred = false;
    bool taking = true;
    std::uint64_t sent = 0;
    std::function<void(std::string_view)> sink;
  };
  struct Callbacks;

  void flush();
  bool receive();

  std::uint16_t port_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState> streams_;
  std::uint64_t pings_answered_ = 0;
  bool ended_ = false;
};

class Http2Frames {
 public:
  // Connects, and sends the preface and an empty SETTINGS unless told not
  // to (a test that sends them itself).
  explicit Http2Frames(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt, bool preface = true);

  // One frame: 9-byte header, then the payload.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload);
  // An HPACK header block (no dynamic table) for a request of `method` on
  // `path` with :authority 127.0.0.1:<port>, then `fields`.
  std::string header_block(const std::string& method, const std::string& path, const Http2Fields& fields = {}) const;
  // HEADERS (END_HEADERS) for a new stream; `end` also ends the stream.
  std::string request(std::int32_t stream, const std::string& method, const std::string& path, bool end) const;
  // All a client sends to 127.0.0.1:port on a prior-knowledge connection
  // for one request, without waiting for the server: the preface, SETTINGS,
  // HEADERS of stream 1, and the body (when given) in one DATA frame. Its
  // window allows up to 65,535 bytes of body.
  static std::string opening(std::uint16_t port, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body);

  // False once the server stopped taking bytes.
  bool send(const std::string& bytes);
  // Reads frames until the server ends the connection, answering its
  // SETTINGS with an ACK: the GOAWAY error code it sent, if any.
  std::optional<std::uint32_t> goaway();
  // Reads frames until `done` sees the one it waits for (type, flags,
  // stream, payload); false when the connection ended first.
  bool read_until(const std::function<bool(std::uint8_t, std::uint8_t, std::int32_t, const std::string&)>& done);

 private:
  std::uint16_t port_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  std::optional<std::uint32_t> goaway_;
};

}  // namespace zarnu::testing
