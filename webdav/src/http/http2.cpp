/*
 * Runs one HTTP/2 connection through nghttp2, from its set-up to the end of its streams' tasks.
 * read_loop() feeds socket bytes to nghttp2, whose callbacks build the streams, buffer uploads and
 * dispatch a task once a request's headers are whole. The tasks leave their answers in the
 * streams, and write_loop() draws frames from nghttp2, which fetches the answer bytes through
 * read_answer(). Loops, callbacks and tasks share the streams, the count of buffered output and
 * dead_, which ends the loops and the timer task. Whoever queues a frame while the writer waits
 * must wake it, or the frame stays unsent.
 */
#include "webdav/src/http/http2.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/src/ready_io.h"
#include "webdav/src/http/http2_session.h"

namespace zarnu_webdav::server {
namespace h2 {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An upload arrives in reads this large: each read wakes the stream's
// reader and the writer, which at 64 KiB cost more than the bytes.
constexpr std::size_t kReadSize = 256 * 1024;
// Output gathered into one write of the socket.
constexpr std::size_t kWriteBatch = 256 * 1024;

Session& self_of(void* user_data) { return *static_cast<Session*>(user_data); }

// The GOAWAY code for input nghttp2 cannot go on with: a client past one
// of the bounds is told to calm down.
std::uint32_t goaway_code(ssize_t error, bool calm_down) {
  // A callback that refuses input shows up here only as NGHTTP2_ERR_CALLBACK_FAILURE, so calm_down
  // carries the reason.
  const bool flood = calm_down || error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ||
                     error == NGHTTP2_ERR_TOO_MANY_SETTINGS;
  return flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
}

}  // namespace

// --- Session ---

bool Session::open(const std::optional<Upgrade>& upgrade) {
  // Returns false only when nghttp2's objects cannot be made. Frames submitted here are merely
  // queued; write_loop() sends them.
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
  // nghttp2 keeps no reference to either object, so both are freed before the result is checked,
  // which covers success and failure alike.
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
      // The payload was refused, yet the answer is true: run() must go on for write_loop() to send
      // the GOAWAY.
      terminate(NGHTTP2_PROTOCOL_ERROR);
      return true;
    }
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream 0 stands for the connection, whose window needs this call: the initial window size in
  // SETTINGS applies to streams alone.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (upgrade) {
    // nghttp2 opened stream 1 itself in the upgrade call and runs no header callbacks for it, so
    // the stream is filled in and dispatched by hand. The request had no body, hence in_ended.
    auto stream = add_stream(1);
    stream->request = upgrade->request;
    stream->in_ended = true;
    dispatch(stream);
  }
  return true;
}

Stream* Session::stream_of(std::int32_t id) const {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
}

// streams_ shares ownership with the task that serves the stream, while nghttp2 holds a bare
// pointer: the entry must stay until on_stream_close() removes it.
std::shared_ptr<Stream> Session::add_stream(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, executor_);
  streams_[id] = stream;
  nghttp2_session_set_stream_user_data(session_.get(), id, stream.get());
  return stream;
}

// Queues a GOAWAY after which nghttp2 wants neither to read nor to write, so the connection ends
// once it is out. Unlike go_away(), this does not wait for open streams.
void Session::terminate(std::uint32_t code) {
  nghttp2_session_terminate_session(session_.get(), code);
  kick();
}

// Once the GOAWAY is out and no stream is left, nghttp2 wants neither reads nor writes, which ends
// write_loop(). An idle connection thus closes promptly.
void Session::go_away() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

// The socket is bounded while a write is under way, and while no stream
// is open (an idle connection).
void Session::watch_socket() {
  // The watchdog is touched only when the state changes. A PING answered on an idle connection
  // leaves `bounded` true throughout, so it does not start the bound anew here.
  const bool bounded = writing_ || streams_.empty();
  if (bounded && !bounded_) watchdog_->start();
  if (!bounded && bounded_) watchdog_->stop();
  bounded_ = bounded;
}

// Charges frames that bring no work against a budget. An ACK is free, since it answers a frame of
// ours, and an empty DATA frame is charged unless it ends the stream.
int Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  Session& self = self_of(user_data);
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

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Session& self = self_of(user_data);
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
  // With a stream open, the bound on an idle socket is lifted and watch_streams() goes by
  // waiting_since instead.
  self.watch_socket();
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  Session& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->add_field(std::string_view(reinterpret_cast<const char*>(name), namelen),
                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Session& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->headers_done(ends);
    // max() stands for "not waiting for the client"; watch_streams() passes over such streams.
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

int Session::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
  Session& self = self_of(user_data);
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

int Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
  Session& self = self_of(user_data);
  const auto found = self.streams_.find(stream_id);
  if (found == self.streams_.end()) return 0;
  Stream& stream = *found->second;
  stream.closed = true;
  // What nobody read still holds the connection's window.
  if (stream.unread() > 0) nghttp2_session_consume_connection(session, stream.unread());
  stream.in.clear();
  stream.in_at = 0;
  // Unsent bytes leave the count together with the stream. Left in, they would take up the output
  // budget for good and stall next_piece() for other streams.
  self.buffered_ -= stream.unsent();
  stream.out.clear();
  stream.out_at = 0;
  stream.wake.notify();
  // Besides announcing the freed room, this wakes the stream's own task if it waits in
  // next_piece(), which looks at `closed` again only when budget_ wakes it.
  self.budget_.notify();
  self.streams_.erase(found);
  self.watch_socket();
  return 0;
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Session& self = self_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  // A 100 answer, or a header with a body to follow, lacks the flag and goes no further.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  // The answer is out while the client still sends a body nobody reads:
  // it may stop.
  if (stream != nullptr && !stream->in_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Session::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  Session& self = self_of(user_data);
  Stream& stream = *static_cast<Stream*>(source->ptr);
  // With 40,000 bytes unsent and a length of 16,384, successive calls hand over 16,384, 16,384 and
  // 7,232 bytes. The last empties the buffer and wakes sent(), which lets respond() go on.
  const std::size_t n = std::min(length, stream.unsent());
  std::memcpy(buf, stream.out.data() + stream.out_at, n);
  stream.out_at += n;
  self.buffered_ -= n;
  // The client's window let these out: a piece that waits for it is
  // bounded afresh.
  if (n > 0 && stream.waiting_since != Clock::time_point::max()) stream.waiting_since = Clock::now();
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
      // nghttp2 stops asking for this stream until give() brings more or respond() ends the
      // answer; they resume it only if this flag is set.
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void Session::dispatch(const std::shared_ptr<Stream>& stream) {
  // Counts tasks, not open streams: a task whose client has reset the stream still counts until it
  // returns. on_begin_headers() holds the number down, and run() waits for it to reach zero.
  ++running_;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), stream), [self = shared_from_this()](std::exception_ptr) {
    --self->running_;
    self->tasks_ended_.notify();
  });
}

// --- Socket ---

asio::awaitable<void> Session::run(std::string received, std::optional<Upgrade> upgrade) {
  if (!open(upgrade)) co_return;
  // The session holds the connection and the connection holds this function, so a shared pointer
  // in it would make a cycle.
  const std::weak_ptr<Session> weak = weak_from_this();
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
  // Both loops must end before the teardown. They end each other: write_loop() closes the socket,
  // which breaks off a pending read, and read_loop() notifies output_, so an idle writer looks
  // again at whether to stop.
  co_await (read_loop() && write_loop());

  dead_ = true;
  connection_->goaway = nullptr;
  stream_clock_.cancel();
  // Tasks may be waiting in read_body(), sent() or next_piece(). Each of these gives up on a
  // closed stream, but only once woken, here or through budget_ below.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake.notify();
  }
  streams_.clear();
  budget_.notify();
  while (running_ > 0) co_await tasks_ended_.wait();
}

asio::awaitable<void> Session::read_loop() {
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!dead_ && nghttp2_session_want_read(session_.get()) != 0) {
    watch_socket();
    auto [ec, n] = co_await zarnu_common::read_some(socket_, asio::buffer(buffer));
    if (ec) {
      dead_ = true;
      output_.notify();
      break;
    }
    const auto used = nghttp2_session_mem_recv(session_.get(), buffer.data(), n);
    if (used < 0) {
      // Unlike a read error, bad input leaves dead_ unset, so write_loop() can still send the
      // GOAWAY before it closes the socket.
      terminate(goaway_code(used, calm_down_));
      break;
    }
    kick();
  }
  output_.notify();
}

asio::awaitable<void> Session::write_loop() {
  std::string batch;
  while (!dead_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        // The session is broken: nothing more can be sent.
        dead_ = true;
        break;
      }
      if (n == 0) break;
      // Copied because nghttp2's buffer is good only until the next mem_send call. The last chunk
      // may carry the batch past kWriteBatch.
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (dead_) break;
    if (batch.empty()) {
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) break;
      co_await output_.wait();
      continue;
    }
    writing_ = true;
    watch_socket();
    auto [ec, written] = co_await zarnu_common::write_whole(socket_, asio::buffer(batch));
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
asio::awaitable<void> Session::watch_streams(std::shared_ptr<Session> self) {
  auto starved_since = Clock::time_point::max();
  while (!self->dead_) {
    // Checks come six times per timeout: with an io_timeout of 60 s, every 10 s, so a stalled
    // stream is reset some 60 to 70 s after its wait began.
    self->stream_clock_.expires_after(self->settings_.io_timeout / 6);
    co_await self->stream_clock_.async_wait(kTuple);
    const auto now = Clock::now();
    // This is the window of the whole connection. One stream's closed window does not count here;
    // waiting_since covers that case.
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
        // Cleared so that the next check does not reset the stream again. The reset is only
        // queued, and the stream leaves streams_ when it closes later, so the map does not change
        // under this loop.
        stream->waiting_since = Clock::time_point::max();
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        self->kick();
      }
    }
  }
}

}  // namespace h2

boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection,
                                         std::shared_ptr<const dav::Handler> handler, Settings settings,
                                         std::shared_ptr<zarnu_common::Watchdog> watchdog, std::string received,
                                         std::optional<Upgrade> upgrade) {
  // The session must be held by a shared pointer, since run() hands out shared and weak pointers
  // to it.
  auto http2 = std::make_shared<h2::Session>(std::move(connection), std::move(handler), settings, std::move(watchdog));
  co_await http2->run(std::move(received), std::move(upgrade));
}

}  // namespace zarnu_webdav::server
