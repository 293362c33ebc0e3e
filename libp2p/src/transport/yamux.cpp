/*
 * Runs a yamux session as two coroutines over one channel: `read_loop` decodes frames and hands
 * them to the streams or the ping table, and `write_loop` sends what `enqueue` has put in
 * `queue_`. Streams never touch the channel themselves: writing spends send window and queues
 * frames, reading empties a buffer that `on_stream_frame` fills and grants credit back. `streams_`
 * holds plain pointers while callers or the backlog own the streams, so a stream must leave the
 * map before it dies. Shutdown has two steps: `fail` records the reason and queues a go-away, then
 * `finish` aborts the channel and wakes whoever still waits.
 */
#include "libp2p/src/transport/yamux.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <vector>

#include "libp2p/src/transport/errors.h"

namespace libp2p::yamux {

namespace asio = boost::asio;
using transport::Awaitable;
using transport::Errc;
using transport::error_code;
using transport::IoResult;

namespace {
// Every stream starts with the protocol's window: less cannot be given.
yamux::Config with_window_floor(yamux::Config config) {
  // `widen` subtracts `kInitialWindow` from this value in unsigned arithmetic, so a smaller window
  // would also wrap there to a huge credit.
  config.receive_window = std::max(config.receive_window, kInitialWindow);
  return config;
}
// Windows never grow past this on our side; a peer that claims more is lying.
constexpr std::uint64_t kMaxSendWindow = 0xffffffffu;
}  // namespace

// --- Stream ---------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id)
    : session_(std::move(session)), id_(id), notifier_(session_->get_executor()) {}

// `streams_` keeps a plain pointer to this object, so `forget` must run here in every case, or
// later frames and wake-ups would reach a destroyed stream.
Stream::~Stream() {
  if (!finished() && !session_->is_closed()) {
    session_->enqueue({FrameType::WindowUpdate, flag::kRst, id_, 0});
  }
  session_->forget(*this);
}

asio::any_io_executor Stream::get_executor() { return session_->get_executor(); }

// Call it once per stream, for the SYN or ACK that carries the returned credit. With a configured
// window of 1 MiB it returns 768 KiB, which the peer adds to the 256 KiB it assumes; with the
// default it returns 0.
std::uint32_t Stream::widen() {
  std::uint32_t extra = session_->config_.receive_window - kInitialWindow;
  receive_window_ += extra;
  return extra;
}

// Once the stream is widened, `receive_window_`, the unread buffer and `consumed_` add up to the
// configured window, and moving `consumed_` back into `receive_window_` keeps that sum. With 256
// KiB configured and reads of 100 KiB, the first read grants nothing and the second grants 200 KiB
// in one frame.
void Stream::grant_window() {
  // No credit for a peer that has finished sending, or after a reset.
  // A window update is worth its frame once half the window has been read.
  if (consumed_ < session_->config_.receive_window / 2 || remote_fin_ || reset_ || session_->is_closed()) return;
  session_->enqueue({FrameType::WindowUpdate, 0, id_, consumed_});
  receive_window_ += consumed_;
  consumed_ = 0;
}

// Buffered bytes are handed out before any end condition is looked at, so data that arrived ahead
// of a FIN, a reset or the session's end can still be read.
Awaitable<IoResult<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    std::size_t have = buffer_.size() - buffer_begin_;
    if (have > 0 && !out.empty()) {
      std::size_t n = std::min(have, out.size());
      std::memcpy(out.data(), buffer_.data() + buffer_begin_, n);
      buffer_begin_ += n;
      if (buffer_begin_ == buffer_.size()) {
        buffer_.clear();
        buffer_begin_ = 0;
      }
      consumed_ += static_cast<std::uint32_t>(n);
      grant_window();
      co_return n;
    }
    if (reset_) co_return Err(make_error_code(Errc::stream_reset));
    if (remote_fin_) co_return Err(make_error_code(asio::error::eof));
    if (session_->is_closed()) co_return Err(session_->close_reason());
    // Reader and writer share this one notifier, so a wake-up may be meant for the other side; the
    // loop therefore checks everything again.
    co_await notifier_.wait();
  }
}

// Splits `data` into frames: 150 KiB with full windows and the default frame size leaves as 64, 64
// and 22 KiB. An error may come after earlier chunks were queued, so failure does not mean that
// nothing was sent.
Awaitable<error_code> Stream::write(BytesView data) {
  while (!data.empty()) {
    if (reset_) co_return make_error_code(Errc::stream_reset);
    if (session_->is_closed()) co_return session_->close_reason();
    if (local_fin_) co_return make_error_code(asio::error::broken_pipe);
    if (send_window_ == 0 || session_->queue_full()) {
      // Marks only writers held up by the queue, which `write_loop` wakes once there is room. A
      // writer short of window is woken by the peer's window update instead.
      waiting_for_queue_ = session_->queue_full();
      co_await notifier_.wait();
      continue;
    }
    std::size_t chunk = std::min<std::uint64_t>({data.size(), send_window_, session_->config_.max_data_frame});
    // `enqueue` copies the chunk into its own frame, so the caller's buffer need not outlive this
    // call.
    session_->enqueue({FrameType::Data, 0, id_, static_cast<std::uint32_t>(chunk)}, data.first(chunk));
    send_window_ -= chunk;
    data = data.subspan(chunk);
  }
  co_return error_code{};
}

// The FIN takes its place behind data already queued and does not wait for queue space. Closing
// twice succeeds without a second FIN. Reading goes on until the peer finishes too.
Awaitable<error_code> Stream::close_write() {
  if (reset_) co_return make_error_code(Errc::stream_reset);
  if (local_fin_) co_return error_code{};
  if (session_->is_closed()) co_return session_->close_reason();
  local_fin_ = true;
  session_->enqueue({FrameType::WindowUpdate, flag::kFin, id_, 0});
  if (finished()) session_->forget(*this);
  co_return error_code{};
}

// The RST is queued before `reset_` is set, and the destructor then sees a finished stream and
// sends no second one. `wake` lets a suspended reader or writer notice the reset.
void Stream::abort() {
  if (finished()) return;
  if (!session_->is_closed()) session_->enqueue({FrameType::WindowUpdate, flag::kRst, id_, 0});
  reset_ = true;
  session_->forget(*this);
  wake();
}

// --- Session --------------------------------------------------------------

std::shared_ptr<Session> Session::start(std::unique_ptr<transport::ByteStream> channel, Role role, Config config) {
  auto session = std::make_shared<Session>(std::move(channel), role, config);
  // Each loop receives the session as an argument that lives in its coroutine frame; this keeps
  // the session alive until both loops have returned.
  asio::co_spawn(session->executor_, session->read_loop(session), asio::detached);
  asio::co_spawn(session->executor_, session->write_loop(session), asio::detached);
  return session;
}

// Members are initialised in declaration order: `channel_` must precede `executor_`, which is read
// from it, and `executor_` must precede the notifiers and the timer.
Session::Session(std::unique_ptr<transport::ByteStream> channel, Role role, Config config)
    : channel_(std::move(channel)),
      executor_(channel_->get_executor()),
      role_(role),
      config_(with_window_floor(config)),
      next_id_(role == Role::Client ? 1 : 2),
      accept_notifier_(executor_),
      write_notifier_(executor_),
      drained_notifier_(executor_),
      closed_notifier_(executor_),
      linger_timer_(executor_),
      ping_notifier_(executor_) {}

IoResult<std::shared_ptr<Stream>> Session::open_stream() {
  if (is_closed() || remote_go_away_) return Err(is_closed() ? reason_ : make_error_code(Errc::session_closed));
  if (streams_.size() >= config_.max_streams) return Err(make_error_code(Errc::too_many_streams));
  // Ids are not reused on our side. A client's last id is 0xfffffffd; the next, 0xffffffff, is
  // refused here, before adding 2 could wrap it round to 1.
  if (next_id_ > 0xfffffffdu) return Err(make_error_code(Errc::session_closed));
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  streams_.emplace(id, stream.get());
  // The SYN is a window update whose length is the credit beyond the initial window. The stream is
  // usable without waiting for the peer's ACK.
  enqueue({FrameType::WindowUpdate, flag::kSyn, id, stream->widen()});
  return stream;
}

// Streams already in the backlog are handed out first, even while the session is closing; `finish`
// empties the backlog.
Awaitable<IoResult<std::shared_ptr<Stream>>> Session::accept_stream() {
  for (;;) {
    if (!backlog_.empty()) {
      auto stream = std::move(backlog_.front());
      backlog_.pop_front();
      co_return stream;
    }
    if (is_closed()) co_return Err(reason_);
    co_await accept_notifier_.wait();
  }
}

// Each call waits for its own value in `pings_`, so several pings may overlap. The time measured
// includes what the ping frame spends in our queue.
Awaitable<IoResult<std::chrono::steady_clock::duration>> Session::ping() {
  if (is_closed()) co_return Err(reason_);
  std::uint32_t value = next_ping_++;
  auto started = std::chrono::steady_clock::now();
  pings_[value] = false;
  enqueue({FrameType::Ping, flag::kSyn, 0, value});
  for (;;) {
    auto it = pings_.find(value);
    if (it != pings_.end() && it->second) {
      pings_.erase(it);
      co_return std::chrono::steady_clock::now() - started;
    }
    if (is_closed()) {
      pings_.erase(value);
      co_return Err(reason_);
    }
    co_await ping_notifier_.wait();
  }
}

// From here on `on_stream_frame` answers a new inbound SYN with a reset, while `open_stream` still
// works on our side.
void Session::go_away() {
  if (local_go_away_ || is_closed()) return;
  local_go_away_ = true;
  enqueue({FrameType::GoAway, 0, 0, go_away::kNormal});
}

void Session::close() { fail(make_error_code(Errc::session_closed), go_away::kNormal); }

Awaitable<void> Session::wait_closed() {
  while (!closed_) co_await closed_notifier_.wait();
}

// Neither waits nor checks the limit: stream writers test `queue_full` first, whereas control
// frames go in regardless. The count includes headers.
void Session::enqueue(const Header& header, BytesView payload) {
  auto head = encode(header);
  Bytes frame;
  frame.reserve(kHeaderSize + payload.size());
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  write_notifier_.notify();
}

void Session::forget(const Stream& stream) {
  // A finished stream's id may be opened again by the peer; the slot is
  // given up only by the stream that holds it.
  const auto it = streams_.find(stream.id_);
  if (it != streams_.end() && it->second == &stream) streams_.erase(it);
}

void Session::wake_streams(bool only_queue_waiters) {
  for (auto& [id, stream] : streams_) {
    if (only_queue_waiters && !stream->waiting_for_queue_) continue;
    stream->waiting_for_queue_ = false;
    stream->wake();
  }
}

// Only the first call counts, so the first reason is the one streams report. `closing_` makes
// `write_loop` call `finish` once the queue has run empty.
void Session::fail(error_code ec, std::uint32_t code) {
  if (closed_ || closing_) return;
  reason_ = ec;
  closing_ = true;
  // A peer that broke the rules gets nothing but the go-away; on a normal
  // close what was written goes out first.
  if (code != go_away::kNormal) {
    // Must happen before the go-away is queued, or that would be thrown away as well.
    queue_.clear();
    queued_bytes_ = 0;
  }
  enqueue({FrameType::GoAway, 0, 0, code});
  wake_streams(false);
  accept_notifier_.notify();
  ping_notifier_.notify();
  drained_notifier_.notify();
  // A peer that does not read must not keep the session for ever.
  linger_timer_.expires_after(config_.linger);
  // The handler holds the session alive until it runs. When `finish` cancels the timer in time,
  // the handler gets an error and does nothing.
  linger_timer_.async_wait([self = shared_from_this()](error_code timer_ec) {
    if (!timer_ec) self->finish(self->reason_);
  });
}

void Session::finish(error_code ec) {
  if (closed_) return;
  // Set before the backlog is released: the destructors of those streams then see a closed session
  // and queue no RST.
  closed_ = true;
  // Keeps the reason `fail` recorded; `ec` is used when a write error leads here directly.
  if (!reason_) reason_ = ec;
  linger_timer_.cancel();
  channel_->abort();
  queue_.clear();
  queued_bytes_ = 0;
  // Inbound streams nobody accepted go with the session; their destructors
  // touch `streams_`, so they go before the wake-up walk.
  std::deque<std::shared_ptr<Stream>> unaccepted;
  unaccepted.swap(backlog_);
  unaccepted.clear();
  wake_streams(false);
  accept_notifier_.notify();
  ping_notifier_.notify();
  write_notifier_.notify();
  drained_notifier_.notify();
  closed_notifier_.notify();
}

Awaitable<void> Session::write_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::vector<Bytes> batch;
  std::vector<BytesView> parts;
  while (!closed_) {
    if (queue_.empty()) {
      if (closing_) {
        // Reached only with an empty queue, so after `fail` the frames still queued, the go-away
        // last, have been written before the channel is aborted.
        finish(reason_);
        break;
      }
      co_await write_notifier_.wait();
      continue;
    }
    batch.clear();
    parts.clear();
    std::size_t bytes = 0;
    // Many small frames in one write; the secure channel packs them into
    // few Noise frames.
    while (!queue_.empty() && bytes < 256 * 1024) {
      // The size is tested before a frame is added, so a batch may pass 256 KiB by part of one
      // frame.
      bytes += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& frame : batch) parts.emplace_back(frame);
    // `parts` only views the frames, so `batch` must keep them until the write completes.
    auto ec = co_await channel_->write_many(parts);
    // Bytes being written stay counted until now. `fail` or `finish` may have zeroed the count
    // during the write, and without the `min` the subtraction would wrap.
    queued_bytes_ -= std::min(queued_bytes_, bytes);
    drained_notifier_.notify();
    if (ec) {
      finish(ec);
      break;
    }
    if (!queue_full()) wake_streams(true);
  }
}

Awaitable<void> Session::read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::array<std::uint8_t, kHeaderSize> raw{};
  while (!closed_) {
    // A peer that floods us with pings or stream openings but does not read
    // our answers would grow the queue without end.
    while (queued_bytes_ >= 2 * config_.write_queue_limit && !closed_ && !closing_) {
      // Stream writers stop at the limit, overshooting by at most one frame, so it takes control
      // frames to reach twice the limit.
      co_await drained_notifier_.wait();
    }
    if (closed_ || closing_) break;
    if (auto ec = co_await transport::read_exact(*channel_, raw)) {
      // The peer hanging up is the normal end of a session.
      fail(ec == asio::error::eof ? make_error_code(Errc::session_closed) : ec, go_away::kNormal);
      // There is nothing left to read, so the session ends now instead of waiting for the linger
      // timer.
      finish(reason_);
      break;
    }
    if (closed_ || closing_) break;
    auto header = decode(raw);
    error_code ec;
    if (!header) {
      ec = header.error();
    } else {
      switch (header->type) {
        case FrameType::Data:
        case FrameType::WindowUpdate: ec = co_await on_stream_frame(*header); break;
        case FrameType::Ping: ec = on_ping(*header); break;
        // Only bars `open_stream` from now on; streams already open carry on, and the code in the
        // frame is not looked at.
        case FrameType::GoAway: remote_go_away_ = true; break;
      }
    }
    if (ec) {
      // An error of our own category leaves `write_loop` time to send the go-away; with one from
      // elsewhere, such as a socket error, the session finishes at once.
      bool io = ec.category() != transport::category();
      fail(ec, go_away::kProtocolError);
      if (io) finish(ec);
      break;
    }
  }
}

// The reply echoes the value from the length field, by which the sender finds its ping. An ACK for
// a value not in `pings_` is ignored.
error_code Session::on_ping(const Header& header) {
  if (header.flags & flag::kSyn) {
    enqueue({FrameType::Ping, flag::kAck, 0, header.length});
  } else if (header.flags & flag::kAck) {
    auto it = pings_.find(header.length);
    if (it != pings_.end()) {
      it->second = true;
      ping_notifier_.notify();
    }
  }
  return {};
}

// The bytes have to be consumed, or the next header would be read from the middle of this payload.
// A length of 10000 is read as 4096, 4096 and 1808.
Awaitable<error_code> Session::drain(std::uint32_t length) {
  std::array<std::uint8_t, 4096> sink{};
  while (length > 0) {
    std::size_t n = std::min<std::size_t>(length, sink.size());
    if (auto ec = co_await transport::read_exact(*channel_, std::span(sink.data(), n))) co_return ec;
    length -= static_cast<std::uint32_t>(n);
  }
  co_return error_code{};
}

// Any error returned here ends the whole session, whereas a refused stream only gets an RST. A SYN
// frame goes on to the common part below, since it may carry data, credit or a FIN too.
Awaitable<error_code> Session::on_stream_frame(const Header& header) {
  const std::uint32_t id = header.stream_id;
  const bool data = header.type == FrameType::Data;
  if (id == 0) co_return make_error_code(Errc::protocol_violation);

  if (header.flags & flag::kSyn) {
    if (!inbound_id(id) || streams_.contains(id)) co_return make_error_code(Errc::protocol_violation);
    if (local_go_away_ || streams_.size() >= config_.max_streams || backlog_.size() >= config_.accept_backlog) {
      // Refused: its data is read past like that of any unknown stream.
      enqueue({FrameType::WindowUpdate, flag::kRst, id, 0});
    } else {
      auto stream = std::make_shared<Stream>(shared_from_this(), id);
      streams_.emplace(id, stream.get());
      enqueue({FrameType::WindowUpdate, flag::kAck, id, stream->widen()});
      // The backlog is the stream's only owner until `accept_stream` hands it out.
      backlog_.push_back(std::move(stream));
      accept_notifier_.notify();
    }
  }

  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Closed, refused or never opened: ignored. No stream was ever granted
    // more than the configured window, so a longer frame is a lie; a
    // shorter one is read past in pieces, never held whole.
    if (!data) co_return error_code{};
    if (header.length > config_.receive_window) co_return make_error_code(Errc::message_too_large);
    co_return co_await drain(header.length);
  }
  Bytes payload;
  if (data) {
    // The peer may spend the stream's whole window in one frame.
    if (header.length > it->second->receive_window_) co_return make_error_code(Errc::window_exceeded);
    it->second->receive_window_ -= header.length;
    payload.resize(header.length);
    if (auto ec = co_await transport::read_exact(*channel_, payload)) co_return ec;
    // The stream may have gone while we waited for its bytes.
    it = streams_.find(id);
    if (it == streams_.end()) co_return error_code{};
  }
  Stream& stream = *it->second;
  if (!data) {
    // The sum is 64 bits wide, so two 32-bit values cannot wrap before the check.
    stream.send_window_ += header.length;
    if (stream.send_window_ > kMaxSendWindow) co_return make_error_code(Errc::protocol_violation);
  } else if (!stream.reset_ && !stream.remote_fin_ && !payload.empty()) {
    // Read bytes are cut off only once they make up half the buffer: with 100 KiB held, 60 KiB
    // read are removed and 40 KiB stay. This saves moving the rest for every frame.
    if (stream.buffer_begin_ > 0 && stream.buffer_begin_ >= stream.buffer_.size() / 2) {
      stream.buffer_.erase(stream.buffer_.begin(), stream.buffer_.begin() + stream.buffer_begin_);
      stream.buffer_begin_ = 0;
    }
    stream.buffer_.insert(stream.buffer_.end(), payload.begin(), payload.end());
  }
  // Flags are applied after the payload, so data in the same frame as a FIN is still buffered and
  // read before eof.
  if (header.flags & flag::kRst) {
    stream.reset_ = true;
  } else if (header.flags & flag::kFin) {
    stream.remote_fin_ = true;
  }
  stream.wake();
  // Gives the place under `max_streams` back at once; the object itself lives on with its holder,
  // who may still read the buffer.
  if (stream.finished()) forget(stream);
  co_return error_code{};
}

}  // namespace libp2p::yamux
