#include "webdav/src/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "common/src/ascii.h"
#include "protocol/src/client/files/sealing.h"
#include "webdav/src/dav/headers.h"
#include "webdav/src/http/framing.h"

namespace zarnu_webdav::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using zarnu_common::Err;
using zarnu_common::ascii::iequals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A stream may have this much of an upload in flight; one piece the
// handler writes while it reads the next fits in it.
constexpr std::uint32_t kStreamWindow = 1024 * 1024;
// All streams of a connection together.
constexpr std::uint32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxHeaderList = 16 * 1024;
constexpr std::size_t kMaxContinuations = 8;
// Answer bytes a connection holds for its streams, and fetches, before
// they wait; a piece of a file's content is at most one chunk.
constexpr std::size_t kOutputBudget = 8 * 1024 * 1024;
using zarnu_protocol::client::files::sealing::kChunkSize;
// Frames that ask nothing of the server: a client may send this many at
// once, and this many more each second. (nghttp2 skips frames of unknown
// types without a word, and so without work.)
constexpr double kFrameBurst = 1000;
constexpr double kFramesPerSecond = 100;
// RST_STREAM from the client (nghttp2 counts them itself).
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;
constexpr std::size_t kReadSize = 64 * 1024;
// Output gathered into one write of the socket.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Wakes whoever waits on it now; a wake with nobody waiting is lost, so
// waiters check their condition first and wait in a loop (everything on
// the connection's strand).
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(kTuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The spending of a client on frames that ask nothing of the server.
class FrameBudget {
 public:
  bool spend() {
    const auto now = Clock::now();
    tokens_ = std::min(kFrameBurst, tokens_ + std::chrono::duration<double>(now - last_).count() * kFramesPerSecond);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = kFrameBurst;
  Clock::time_point last_ = Clock::now();
};

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor) : id(stream_id), wake(executor) {}

  std::int32_t id;
  dav::Request request;
  std::string host;  // the host field, should :authority be missing
  std::size_t header_bytes = 0;
  bool too_large = false;       // its header list passed the bound
  bool body_announced = false;  // its HEADERS did not end it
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
  bool deferred = false;  // nghttp2 waits for resume

  bool closed = false;
  // Since when the stream waits for its client; max() while it does not.
  Clock::time_point waiting_since = Clock::time_point::max();
  Wake wake;

  std::size_t unread() const { return in.size() - in_at; }
  std::size_t unsent() const { return out.size() - out_at; }
};

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

class Http2 : public std::enable_shared_from_this<Http2> {
 public:
  Http2(std::shared_ptr<Connection> connection, std::shared_ptr<const dav::Handler> handler, Settings settings,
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

  asio::awaitable<void> run(std::string received, std::optional<Upgrade> upgrade);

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

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  static asio::awaitable<void> watch_streams(std::shared_ptr<Http2> self);

  // --- a stream's task ---
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2> self, std::shared_ptr<Stream> stream);
  asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> read_body(Stream& stream, std::size_t max);
  void take(Stream& stream, std::size_t n);
  void stop_reading(Stream& stream);
  asio::awaitable<void> respond(Stream& stream, dav::Response& response);
  void give(Stream& stream, std::string piece);
  asio::awaitable<bool> sent(Stream& stream);
  asio::awaitable<zarnu_common::Result<std::string, dav::Unit>> next_piece(Stream& stream, dav::ResponseBody& body);

  std::shared_ptr<Connection> connection_;
  tcp::socket& socket_;
  asio::any_io_executor executor_;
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
  asio::steady_timer stream_clock_;
};

// --- The body of a stream's request, as the handler reads it ---

class StreamBody final : public dav::RequestBody {
 public:
  using ReadFn = std::function<asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>>(std::size_t)>;
  StreamBody(bool present, ReadFn read) : present_(present), read_(std::move(read)) {}
  bool present() const override { return present_; }
  asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> read(std::size_t max) override {
    co_return co_await read_(max);
  }

 private:
  bool present_;
  ReadFn read_;
};

Http2& self_of(void* user_data) { return *static_cast<Http2*>(user_data); }

// The GOAWAY code for input nghttp2 cannot go on with: a client past one
// of the bounds is told to calm down.
std::uint32_t goaway_code(ssize_t error, bool calm_down) {
  const bool flood = calm_down || error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ||
                     error == NGHTTP2_ERR_TOO_MANY_SETTINGS;
  return flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
}

// Fields an HTTP/2 answer does not carry (they belong to a connection),
// and the length, which is set here.
bool not_passed_on(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade") || iequals(name, "content-length");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = zarnu_common::ascii::lower(c);
  return out;
}

nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// --- Session ---

bool Http2::open(const std::optional<Upgrade>& upgrade) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open as the handler takes the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_server_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;
  session_.reset(session);

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
  };
  if (upgrade) {
    const bool head = upgrade->request.method == http::verb::head;
    const auto* payload = reinterpret_cast<const std::uint8_t*>(upgrade->settings.data());
    if (nghttp2_session_upgrade2(session, payload, upgrade->settings.size(), head ? 1 : 0, nullptr) != 0) {
      terminate(NGHTTP2_PROTOCOL_ERROR);
      return true;
    }
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (upgrade) {
    auto stream = add_stream(1);
    stream->request = upgrade->request;
    stream->in_ended = true;
    dispatch(stream);
  }
  return true;
}

Stream* Http2::stream_of(std::int32_t id) const {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
}

std::shared_ptr<Stream> Http2::add_stream(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, executor_);
  streams_[id] = stream;
  nghttp2_session_set_stream_user_data(session_.get(), id, stream.get());
  return stream;
}

void Http2::terminate(std::uint32_t code) {
  nghttp2_session_terminate_session(session_.get(), code);
  kick();
}

void Http2::go_away() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

// The socket is bounded while a write is under way, and while no stream
// is open (an idle connection).
void Http2::watch_socket() {
  const bool bounded = writing_ || streams_.empty();
  if (bounded && !bounded_) watchdog_->start();
  if (!bounded && bounded_) watchdog_->stop();
  bounded_ = bounded;
}

int Http2::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  Http2& self = self_of(user_data);
  bool idle = false;
  switch (hd->type) {
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS: idle = (hd->flags & NGHTTP2_FLAG_ACK) == 0; break;
    case NGHTTP2_PRIORITY:
    case NGHTTP2_RST_STREAM: idle = true; break;
    case NGHTTP2_DATA: idle = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0; break;
    default: break;
  }
  if (idle && !self.frames_.spend()) {
    self.calm_down_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Streams the client reset leave tasks that run on: a client that
  // keeps opening new ones past twice the bound is flooding.
  if (self.running_ >= 2 * static_cast<std::size_t>(self.settings_.max_streams)) {
    self.calm_down_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  auto stream = self.add_stream(frame->hd.stream_id);
  // Until its header block is whole, the stream waits for its client.
  stream->waiting_since = Clock::now();
  self.watch_socket();
  return 0;
}

int Http2::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                     const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  Http2& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > kMaxHeaderList) {
    stream->too_large = true;
    stream->request.fields.clear();
  }
  if (stream->too_large) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  dav::Request& request = stream->request;
  if (n == ":method") {
    request.method = http::string_to_verb(v);
  } else if (n == ":path") {
    request.target = std::string(v);
  } else if (n == ":authority") {
    request.authority = std::string(v);
  } else if (!n.empty() && n.front() == ':') {
    // :scheme says nothing we use.
  } else {
    if (n == "host") stream->host = std::string(v);
    if (n == "expect") stream->expects_continue = iequals(v, "100-continue");
    request.fields.insert(n, v);
  }
  return 0;
}

int Http2::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->in_ended = ends;
    stream->body_announced = !ends;
    if (stream->request.authority.empty()) stream->request.authority = stream->host;
    stream->waiting_since = Clock::time_point::max();
    const auto found = self.streams_.find(stream->id);
    if (found != self.streams_.end()) self.dispatch(found->second);
    return 0;
  }
  // The end of a body, or trailers (which say nothing we use).
  if (ends) {
    stream->in_ended = true;
    stream->wake.notify();
  }
  return 0;
}

int Http2::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void* user_data) {
  Http2& self = self_of(user_data);
  Stream* stream = self.stream_of(stream_id);
  if (stream == nullptr || !stream->reading || stream->closed) {
    // Nobody will read it: its window opens at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  stream->in.append(reinterpret_cast<const char*>(data), len);
  stream->wake.notify();
  return 0;
}

int Http2::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
  Http2& self = self_of(user_data);
  const auto found = self.streams_.find(stream_id);
  if (found == self.streams_.end()) return 0;
  Stream& stream = *found->second;
  stream.closed = true;
  // What nobody read still holds the connection's window.
  if (stream.unread() > 0) nghttp2_session_consume_connection(session, stream.unread());
  stream.in.clear();
  stream.in_at = 0;
  self.buffered_ -= stream.unsent();
  stream.out.clear();
  stream.out_at = 0;
  stream.wake.notify();
  self.budget_.notify();
  self.streams_.erase(found);
  self.watch_socket();
  return 0;
}

int Http2::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Http2& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  // The answer is out while the client still sends a body nobody reads:
  // it may stop.
  if (stream != nullptr && !stream->in_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Http2::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  Http2& self = self_of(user_data);
  Stream& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream.unsent());
  std::memcpy(buf, stream.out.data() + stream.out_at, n);
  stream.out_at += n;
  self.buffered_ -= n;
  if (n > 0) self.budget_.notify();
  if (stream.unsent() == 0) {
    stream.out.clear();
    stream.out_at = 0;
    stream.wake.notify();
    if (stream.out_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void Http2::dispatch(const std::shared_ptr<Stream>& stream) {
  ++running_;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), stream), [self = shared_from_this()](std::exception_ptr) {
    --self->running_;
    self->tasks_ended_.notify();
  });
}

// --- Socket ---

asio::awaitable<void> Http2::run(std::string received, std::optional<Upgrade> upgrade) {
  if (!open(upgrade)) co_return;
  const std::weak_ptr<Http2> weak = weak_from_this();
  connection_->goaway = [weak] {
    if (auto self = weak.lock()) self->go_away();
  };
  if (connection_->closing) go_away();
  if (!received.empty()) {
    const auto used = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(received.data()),
                                               received.size());
    if (used < 0) terminate(goaway_code(used, calm_down_));
  }
  asio::co_spawn(executor_, watch_streams(shared_from_this()), asio::detached);
  co_await (read_loop() && write_loop());

  dead_ = true;
  connection_->goaway = nullptr;
  stream_clock_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake.notify();
  }
  streams_.clear();
  budget_.notify();
  while (running_ > 0) co_await tasks_ended_.wait();
}

asio::awaitable<void> Http2::read_loop() {
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!dead_ && nghttp2_session_want_read(session_.get()) != 0) {
    watch_socket();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      dead_ = true;
      output_.notify();
      break;
    }
    const auto used = nghttp2_session_mem_recv(session_.get(), buffer.data(), n);
    if (used < 0) {
      terminate(goaway_code(used, calm_down_));
      break;
    }
    kick();
  }
  output_.notify();
}

asio::awaitable<void> Http2::write_loop() {
  std::string batch;
  while (!dead_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        // Nothing more can be sent.
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_INTERNAL_ERROR);
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) {
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) break;
      co_await output_.wait();
      continue;
    }
    writing_ = true;
    watch_socket();
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(batch), kTuple);
    writing_ = false;
    watch_socket();
    if (ec) break;
  }
  dead_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// Resets each stream that has waited for its client past the bound, and
// ends the connection of a client that has taken none of its answers for
// as long (its window closed: a peer that does not read).
asio::awaitable<void> Http2::watch_streams(std::shared_ptr<Http2> self) {
  auto starved_since = Clock::time_point::max();
  while (!self->dead_) {
    self->stream_clock_.expires_after(self->settings_.io_timeout / 6);
    co_await self->stream_clock_.async_wait(kTuple);
    const auto now = Clock::now();
    if (self->buffered_ == 0 || nghttp2_session_get_remote_window_size(self->session_.get()) > 0) {
      starved_since = Clock::time_point::max();
    } else if (starved_since == Clock::time_point::max()) {
      starved_since = now;
    } else if (now - starved_since > self->settings_.io_timeout) {
      self->terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    for (auto& [id, stream] : self->streams_) {
      if (stream->waiting_since != Clock::time_point::max() &&
          now - stream->waiting_since > self->settings_.io_timeout) {
        stream->waiting_since = Clock::time_point::max();
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        self->kick();
      }
    }
  }
}

// --- A stream's task ---

asio::awaitable<void> Http2::serve_stream(std::shared_ptr<Http2> self, std::shared_ptr<Stream> stream) {
  dav::Response response;
  if (stream->too_large) {
    response.status = http::status::request_header_fields_too_large;
  } else {
    const auto length = stream->request.fields.find(http::field::content_length);
    const bool present = length != stream->request.fields.end() ? length->value() != "0" : stream->body_announced;
    StreamBody body(present, [self, stream](std::size_t max) { return self->read_body(*stream, max); });
    stream->request.body = &body;
    response = co_await self->handler_->handle(stream->request);
    stream->request.body = nullptr;
  }
  self->stop_reading(*stream);
  if (!stream->closed) co_await self->respond(*stream, response);
  if (response.stream) co_await response.stream->finish();
}

asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> Http2::read_body(Stream& stream, std::size_t max) {
  if (stream.expects_continue) {
    // The client waits for our word before it sends the body.
    stream.expects_continue = false;
    if (!stream.in_ended && !stream.closed) {
      const std::string name = ":status", value = "100";
      const nghttp2_nv go_on = header(name, value);
      nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream.id, nullptr, &go_on, 1, nullptr);
      kick();
    }
  }
  std::string out;
  while (out.size() < max) {
    if (stream.closed) {
      stream.waiting_since = Clock::time_point::max();
      co_return Err(dav::BodyError::Cut);
    }
    if (stream.unread() > 0) {
      const std::size_t n = std::min(stream.unread(), max - out.size());
      out.append(stream.in, stream.in_at, n);
      take(stream, n);
      continue;
    }
    if (stream.in_ended) break;
    if (stream.waiting_since == Clock::time_point::max()) stream.waiting_since = Clock::now();
    co_await stream.wake.wait();
  }
  stream.waiting_since = Clock::time_point::max();
  co_return out;
}

// The handler took `n` bytes: the client may send as many more.
void Http2::take(Stream& stream, std::size_t n) {
  stream.in_at += n;
  if (stream.in_at == stream.in.size()) {
    stream.in.clear();
    stream.in_at = 0;
  } else if (2 * stream.in_at >= stream.in.size()) {
    stream.in.erase(0, stream.in_at);
    stream.in_at = 0;
  }
  nghttp2_session_consume(session_.get(), stream.id, n);
  kick();
}

void Http2::stop_reading(Stream& stream) {
  stream.reading = false;
  stream.waiting_since = Clock::time_point::max();
  if (!stream.closed && stream.unread() > 0) take(stream, stream.unread());
}

asio::awaitable<void> Http2::respond(Stream& stream, dav::Response& response) {
  const bool no_body = has_no_body(response.status);
  const bool head = stream.request.method == http::verb::head;
  const std::uint64_t length = response.length.value_or(response.body.size());
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(static_cast<unsigned>(response.status)));
  for (const auto& field : response.fields) {
    if (not_passed_on(field.name_string())) continue;
    fields.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  fields.emplace_back("date", dav::http_date(std::chrono::system_clock::now()));
  if (!no_body) fields.emplace_back("content-length", std::to_string(length));
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(header(name, value));

  if (no_body || head || length == 0) {
    nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), nullptr);
    kick();
    co_return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  if (nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), &provider) != 0) co_return;
  std::uint64_t given = response.body.size();
  give(stream, std::move(response.body));
  bool whole = true;
  if (response.stream) {
    auto piece = co_await next_piece(stream, *response.stream);
    while (true) {
      if (!piece || stream.closed) {
        whole = false;
        break;
      }
      if (piece->empty()) break;
      given += piece->size();
      if (given > length) {
        whole = false;
        break;
      }
      give(stream, std::move(*piece));
      // The piece goes out while the next is fetched.
      auto [open, following] = co_await (sent(stream) && next_piece(stream, *response.stream));
      if (!open) {
        whole = false;
        break;
      }
      piece = std::move(following);
    }
  }
  if (stream.closed) co_return;
  if (!whole || given != length) {
    // The client must not take a short body for the whole one.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  } else {
    stream.out_ended = true;
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(session_.get(), stream.id);
    }
  }
  kick();
}

void Http2::give(Stream& stream, std::string piece) {
  if (piece.empty() || stream.closed) return;
  buffered_ += piece.size();
  if (stream.unsent() == 0) {
    stream.out = std::move(piece);
    stream.out_at = 0;
  } else {
    stream.out.append(piece);
  }
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream.id);
  }
  kick();
}

// Whether what the stream holds went out to nghttp2 (false: the stream
// closed first).
asio::awaitable<bool> Http2::sent(Stream& stream) {
  if (stream.unsent() > 0 && !stream.closed) stream.waiting_since = Clock::now();
  while (stream.unsent() > 0 && !stream.closed) co_await stream.wake.wait();
  stream.waiting_since = Clock::time_point::max();
  co_return !stream.closed;
}

// The answer's next piece, once the connection has room for it.
asio::awaitable<zarnu_common::Result<std::string, dav::Unit>> Http2::next_piece(Stream& stream,
                                                                                dav::ResponseBody& body) {
  // Room for a whole piece is taken before it is fetched, or every
  // stream would fetch one at once.
  while (buffered_ + fetching_ + kChunkSize > kOutputBudget && !stream.closed) co_await budget_.wait();
  if (stream.closed) co_return Err(dav::Unit{});
  fetching_ += kChunkSize;
  auto piece = co_await body.next();
  fetching_ -= kChunkSize;
  budget_.notify();
  co_return piece;
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::shared_ptr<const dav::Handler> handler,
                                  Settings settings, std::shared_ptr<zarnu_common::Watchdog> watchdog,
                                  std::string received, std::optional<Upgrade> upgrade) {
  auto http2 = std::make_shared<Http2>(std::move(connection), std::move(handler), settings, std::move(watchdog));
  co_await http2->run(std::move(received), std::move(upgrade));
}

}  // namespace zarnu_webdav::server
