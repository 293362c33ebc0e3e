/*
 * Two blocking HTTP/2 clients on loopback sockets. In RawHttp2, calls queue work in an nghttp2
 * session and flush() writes out what the session has ready; receive() feeds it what the server
 * sent, and its callbacks record the outcome per stream in streams_. No thread runs behind it, so
 * answers arrive only while run_until(), or a call built on it, is reading. Http2Frames has no
 * session: it composes frames as strings, and read_until() cuts the incoming bytes in received_
 * back into frames.
 */
#include "tests/support/raw_http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

namespace zarnu::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Only Http2Frames sends this itself; nghttp2's client session puts the same preface before its
// first frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The client's own windows: large, so that the server's sending is
// bounded by what a test holds back, not by the client.
constexpr std::uint32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 256 * 1024 * 1024;

// Borrows both strings, which must live until the request is submitted; without the no-copy flags
// nghttp2 then makes its own copies.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The socket keeps using `context`, so the owner must declare its context before its socket, as
// both classes do. The buffer size has to be set before the handshake fixes the window scale.
tcp::socket connect(asio::io_context& context, std::uint16_t port, std::optional<int> receive_buffer) {
  tcp::socket socket(context);
  socket.open(tcp::v4());
  if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

}  // namespace

// --- RawHttp2 ---

struct RawHttp2::Callbacks {
  // The session holds the object's address from the constructor on, so a RawHttp2 must not move.
  static RawHttp2& self(void* user_data) { return *static_cast<RawHttp2*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    // Trailers are HEADERS too: they come after the final status, so their fields join the
    // answer's headers.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& answer = self(user_data).streams_[frame->hd.stream_id].answer;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    // The status precedes the other fields of its block, and so decides where they go. A 103 with
    // a link field, then a 200 with a content-type, leaves interim {103}, status 200 and only the
    // content-type, because the link came while status was still 0.
    if (n == ":status") {
      const int status = std::stoi(v);
      if (status < 200) {
        answer.interim.push_back(status);
      } else {
        answer.status = status;
      }
    } else if (answer.status >= 200) {
      answer.headers[n] = v;
    }
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user_data) {
    auto& stream = self(user_data).streams_[stream_id];
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    if (stream.sink) {
      stream.sink(bytes);
    } else {
      stream.answer.body.append(bytes);
    }
    // Automatic window updates are off, so a window reopens only through these calls. The first
    // credits the stream and the connection; the second credits the connection alone, so that a
    // stream no longer taken runs dry without stalling the others.
    if (stream.taking) {
      nghttp2_session_consume(session, stream_id, len);
    } else {
      nghttp2_session_consume_connection(session, len);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++self(user_data).pings_answered_;
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    // The entry stays in streams_ after nghttp2 has dropped the stream, so the answer can still be
    // read.
    auto& answer = self(user_data).streams_[stream_id].answer;
    answer.closed = true;
    answer.reset = error_code;
    return 0;
  }

  // nghttp2 calls this when it has room for a DATA frame of up to `length` bytes. With 10 bytes
  // pending and `end` set, a call for 16384 copies the 10 and marks the end in the same frame; if
  // `end` is set only after they went out, the next call returns 0 bytes with the end mark.
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto& stream = self(user_data).streams_[stream_id];
    const std::size_t n = std::min(length, stream.pending.size() - stream.pending_at);
    std::memcpy(buf, stream.pending.data() + stream.pending_at, n);
    stream.pending_at += n;
    stream.sent += n;
    if (stream.pending_at == stream.pending.size() && stream.end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // Nothing to send yet, but more may follow: nghttp2 leaves the stream alone until send()
    // resumes it. Returning 0 without the end mark would not pause it.
    if (n == 0) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

RawHttp2::RawHttp2(std::uint16_t port) : port_(port), socket_(connect(context_, port, std::nullopt)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Leaves it to on_data to say which bytes count as consumed; stop_taking() depends on that.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  // The session has taken over the options and callbacks it needs, so both can go.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  // SETTINGS changes the windows of streams only. The connection's own window, stream 0 here, has
  // to grow by WINDOW_UPDATE.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  flush();
}

RawHttp2::~RawHttp2() { nghttp2_session_del(session_); }

std::int32_t RawHttp2::open(const std::string& method, const std::string& path, const Http2Fields& fields, bool body,
                            const std::optional<std::string>& authority) {
  // Pseudo-header fields must come before all ordinary ones, so `fields` is appended last.
  std::vector<std::pair<std::string, std::string>> all = {{":method", method}, {":scheme", "http"}, {":path", path}};
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  if (!authority || !authority->empty()) all.emplace_back(":authority", authority.value_or(own));
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : all) nva.push_back(nv(name, value));
  // A local is enough, as nghttp2 copies the provider. With a body, the flush below finds nothing
  // pending, so the HEADERS go out and the stream is deferred until send().
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error(std::string("request not submitted: ") + nghttp2_strerror(id));
  streams_[id];
  flush();
  return id;
}

void RawHttp2::send(std::int32_t id, const std::string& bytes, bool end) {
  auto& stream = streams_[id];
  // Drops what the session has already taken, so a long body does not pile up: "abcdef" with
  // pending_at 4, plus "gh", becomes "efgh" with pending_at 0.
  stream.pending.erase(0, stream.pending_at);
  stream.pending_at = 0;
  stream.pending += bytes;
  // Once set, the end stays set, even if a later call passes false.
  stream.end = stream.end || end;
  // Resuming is valid only for a deferred stream; one that waits for window goes on by itself when
  // the server opens it.
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
  flush();
}

void RawHttp2::reset(std::int32_t id) {
  // Once the frame has gone out nghttp2 closes the stream, and on_close records CANCEL as its
  // code.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

void RawHttp2::stop_taking(std::int32_t id) { streams_[id].taking = false; }

std::int32_t RawHttp2::window(std::int32_t id) const {
  // DATA counts against both windows, so the smaller one is the limit: 65535 for the stream and
  // 1000 for the connection leave 1000. A stream that nghttp2 does not know gives -1.
  return std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                  nghttp2_session_get_remote_window_size(session_));
}

// Writes until the session has nothing more it may send, which includes body bytes held back by a
// closed window. The bytes at `data` belong to the session and last until its next call, so each
// piece is written whole first.
void RawHttp2::flush() {
  while (!ended_) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
    if (ec) ended_ = true;
  }
}

bool RawHttp2::receive() {
  if (ended_) return false;
  std::uint8_t buffer[64 * 1024];
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
  // Runs the callbacks for every frame completed by these bytes; a partial frame waits inside the
  // session.
  if (ec || nghttp2_session_mem_recv(session_, buffer, n) < 0) {
    ended_ = true;
    return false;
  }
  // Sends what the input called for: acknowledgements, window updates, and body bytes that a
  // larger window now lets out.
  flush();
  return true;
}

bool RawHttp2::run_until(const std::function<bool()>& done) {
  // Some callers, such as ping(), only queue their frame; without this the server would never see
  // it and the read below could block forever.
  flush();
  while (!done()) {
    // The last read may have met the condition before it failed, so it is checked once more. There
    // is no time limit while the server keeps the connection open and silent.
    if (!receive()) return done();
  }
  return true;
}

bool RawHttp2::ping() {
  // A PING's answer jumps the server's queue, so it may come before frames
  // queued with it; those go out no later than the answer to a second one.
  for (int i = 0; i < 2; ++i) {
    // Answers are counted, not matched by content, so the target is one more than the count before
    // this PING.
    const std::uint64_t answered = pings_answered_ + 1;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    if (!run_until([&] { return pings_answered_ >= answered; })) return false;
  }
  return true;
}

Http2Answer RawHttp2::answer(std::int32_t id) {
  // Also returns when the connection ends first; `closed` is then false and the answer holds what
  // had come.
  run_until([&] { return streams_[id].answer.closed; });
  return streams_[id].answer;
}

// --- Http2Frames ---

namespace {

// An HPACK integer: a value below the prefix's maximum fits in the first byte, a larger one
// continues in groups of seven bits, lowest first, with the top bit set on all but the last. With
// a 7-bit prefix, 300 gives 127, then 173 (45 + 128), then 1, since 127 + 45 + 128 = 300. Exactly
// 127 gives 127, then 0.
void put_int(std::string& out, std::uint8_t first, int prefix, std::uint64_t value) {
  const std::uint64_t max = (1u << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(value % 128 + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}

// A literal field without indexing, new name, no Huffman coding.
void put_field(std::string& out, const std::string& name, const std::string& value) {
  out += '\0';
  put_int(out, 0, 7, name.size());
  out += name;
  put_int(out, 0, 7, value.size());
  out += value;
}

// As no field enters the dynamic table, a block depends on nothing sent before it and can be used
// on any stream, in any order.
std::string header_block_for(std::uint16_t port, const std::string& method, const std::string& path,
                             const Http2Fields& fields) {
  std::string block;
  put_field(block, ":method", method);
  put_field(block, ":scheme", "http");
  put_field(block, ":path", path);
  put_field(block, ":authority", "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : fields) put_field(block, name, value);
  return block;
}

}  // namespace

Http2Frames::Http2Frames(std::uint16_t port, std::optional<int> receive_buffer, bool preface)
    : port_(port), socket_(connect(context_, port, receive_buffer)) {
  if (preface) send(std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, ""));
}

std::string Http2Frames::frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
  std::string out;
  // The length field has 24 bits, so a payload must stay below 16,777,216 bytes; 300 is written as
  // 0, 1, 44. Type, flags and stream are not checked, which lets a test build frames that break
  // the protocol.
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(stream);
  out += static_cast<char>(id >> 24);
  out += static_cast<char>(id >> 16);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id);
  return out + payload;
}

std::string Http2Frames::header_block(const std::string& method, const std::string& path,
                                      const Http2Fields& fields) const {
  return header_block_for(port_, method, path, fields);
}

std::string Http2Frames::opening(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body) {
  std::string bytes = std::string(kPreface) + frame(NGHTTP2_SETTINGS, 0, 0, "");
  // Exactly one frame ends the stream: the HEADERS without a body, the DATA with one. A body that
  // is given but empty still sends an empty DATA frame.
  const std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (body ? 0 : NGHTTP2_FLAG_END_STREAM);
  bytes += frame(NGHTTP2_HEADERS, flags, 1, header_block_for(port, method, path, {}));
  if (body) bytes += frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, *body);
  return bytes;
}

std::string Http2Frames::request(std::int32_t stream, const std::string& method, const std::string& path,
                                 bool end) const {
  const std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (end ? NGHTTP2_FLAG_END_STREAM : 0);
  return frame(NGHTTP2_HEADERS, flags, stream, header_block(method, path));
}

bool Http2Frames::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

bool Http2Frames::read_until(
    const std::function<bool(std::uint8_t, std::uint8_t, std::int32_t, const std::string&)>& done) {
  while (true) {
    // One read may bring several frames or part of one. Whole frames are taken off the front, and
    // a partial one stays in received_ for the next read.
    while (received_.size() >= 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(received_.data());
      const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      if (received_.size() < 9 + length) break;
      const std::uint8_t type = h[3];
      const std::uint8_t flags = h[4];
      // The top bit of the stream field is reserved and has to be masked off.
      const auto stream =
          static_cast<std::int32_t>(((std::uint32_t{h[5]} << 24) | (h[6] << 16) | (h[7] << 8) | h[8]) & 0x7fffffff);
      // `h` points into received_, so everything needed is copied out before the erase.
      const std::string payload = received_.substr(9, length);
      received_.erase(0, 9 + length);
      // Only the server's own SETTINGS get an ACK; its ACK of ours must not be answered.
      if (type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0)
        send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
      // The payload starts with the last stream id in bytes 0 to 3; the error code is in bytes 4
      // to 7. A later GOAWAY replaces an earlier one.
      if (type == NGHTTP2_GOAWAY && payload.size() >= 8) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
        goaway_ = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
      }
      // The frame is already off received_, so the next call starts with the one after it.
      if (done(type, flags, stream, payload)) return true;
    }
    char buffer[64 * 1024];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec) return false;
    received_.append(buffer, n);
  }
}

std::optional<std::uint32_t> Http2Frames::goaway() {
  // Never satisfied, so this reads to the end of the connection. A GOAWAY seen by an earlier
  // read_until() is still reported.
  read_until([](std::uint8_t, std::uint8_t, std::int32_t, const std::string&) { return false; });
  return goaway_;
}

}  // namespace zarnu::testing
