// yamux: many streams over one secured connection, each with its own flow
// control window. The connection's dialer is the client and opens odd
// stream ids, the listener even ones.
//
// Threading: a session and its streams live on the executor of the channel
// they run over (a strand or a one-thread io_context); every member is
// called from there, including the destruction of a stream. Nothing
// throws; failures are error codes.
//
// Memory: each stream buffers at most its receive window
// (`Config::receive_window`, 256 KiB unless set); the session holds whole
// only the one Data frame on its way in, which is no longer than its
// stream's window, and reads past one for a stream it does not hold in
// small pieces. A session holds at
// most `max_streams` streams, and it queues at most about
// `write_queue_limit` bytes of outgoing frames before stream writers wait.
// A peer that breaks the rules (bad header, unknown type, wrong stream
// parity, data beyond the window) ends its own session only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/notifier.h"
#include "libp2p/src/transport/yamux_frame.h"

namespace libp2p::yamux {

struct Config {
  // Streams open at once, both directions; inbound ones beyond it are reset.
  std::size_t max_streams = 256;
  // Inbound streams waiting for accept_stream; beyond it they are reset.
  std::size_t accept_backlog = 128;
  // Payload of one Data frame we send.
  std::size_t max_data_frame = 64 * 1024;
  // Outgoing bytes queued before stream writers wait.
  std::size_t write_queue_limit = 1024 * 1024;
  // How long a failing session tries to get its go-away out.
  std::chrono::milliseconds linger{1000};
  // Credit each stream gives its peer, at least the 256 KiB every stream
  // starts with; more is announced with the stream's first frame. A stream
  // buffers at most this much, so memory grows with it; a window that
  // covers the time the window update takes to travel lets the sender go
  // on while the receiver decrypts.
  std::uint32_t receive_window = kInitialWindow;
};

class Session;

class Stream final : public transport::ByteStream {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id);
  // A stream dropped before both sides closed it is reset.
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return id_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  boost::asio::any_io_executor get_executor() override;
  // eof once the peer closed its side and the buffer is drained;
  // stream_reset after a reset; the session's error once it ended.
  transport::Awaitable<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  // Waits for send window and queue space; returns once all of `data` is queued.
  transport::Awaitable<transport::error_code> write(BytesView data) override;
  transport::Awaitable<transport::error_code> close_write() override;
  // Resets the stream (RST): both directions end at once.
  void abort() override;

  bool is_reset() const { return reset_; }

 private:
  friend class Session;
  bool finished() const { return reset_ || (local_fin_ && remote_fin_); }
  void wake() { notifier_.notify(); }
  // Raises the window to the configured one; returns the credit added.
  std::uint32_t widen();
  void grant_window();

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  transport::Notifier notifier_;
  Bytes buffer_;
  std::size_t buffer_begin_ = 0;
  std::uint32_t receive_window_ = kInitialWindow;  // credit the peer still has
  std::uint32_t consumed_ = 0;                     // read by us, not yet granted back
  std::uint64_t send_window_ = kInitialWindow;
  bool local_fin_ = false;
  bool remote_fin_ = false;
  bool reset_ = false;
  bool waiting_for_queue_ = false;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { Client, Server };

  // Starts the reading and writing tasks on the channel's executor. The
  // session keeps itself alive until it has ended; `close` ends it.
  static std::shared_ptr<Session> start(std::unique_ptr<transport::ByteStream> channel, Role role, Config config = {});

  Session(std::unique_ptr<transport::ByteStream> channel, Role role, Config config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::any_io_executor get_executor() { return executor_; }
  Role role() const { return role_; }

  // A new outbound stream; its SYN is queued at once and data may follow.
  // session_closed after a go-away from the peer or once the session
  // ended; too_many_streams at the limit.
  transport::IoResult<std::shared_ptr<Stream>> open_stream();
  // The next inbound stream (already acknowledged to the peer), or the
  // session's error once it ended.
  transport::Awaitable<transport::IoResult<std::shared_ptr<Stream>>> accept_stream();
  // Round trip of one ping.
  transport::Awaitable<transport::IoResult<std::chrono::steady_clock::duration>> ping();

  // Tells the peer no further streams will be accepted (go-away, normal);
  // existing streams go on.
  void go_away();
  // Ends the session: what streams already wrote and a go-away go out
  // if they can within `linger`; every stream fails with session_closed.
  void close();
  bool is_closed() const { return closed_ || closing_; }
  transport::error_code close_reason() const { return reason_; }
  // Waits until the session has ended.
  transport::Awaitable<void> wait_closed();

  // Bytes of frames waiting to go out.
  std::size_t queued_bytes() const { return queued_bytes_; }

 private:
  friend class Stream;

  transport::Awaitable<void> read_loop(std::shared_ptr<Session> self);
  transport::Awaitable<void> write_loop(std::shared_ptr<Session> self);
  transport::Awaitable<transport::error_code> on_stream_frame(const Header& header);
  transport::Awaitable<transport::error_code> drain(std::uint32_t length);
  transport::error_code on_ping(const Header& header);

  void enqueue(const Header& header, BytesView payload = {});
  bool queue_full() const { return queued_bytes_ >= config_.write_queue_limit; }
  bool inbound_id(std::uint32_t id) const { return (id % 2 == 1) == (role_ == Role::Server); }
  void forget(const Stream& stream);
  // Ends the session after telling the peer why (go-away with `code`).
  void fail(transport::error_code ec, std::uint32_t code);
  void finish(transport::error_code ec);
  void wake_streams(bool only_queue_waiters);

  std::unique_ptr<transport::ByteStream> channel_;
  boost::asio::any_io_executor executor_;
  Role role_;
  Config config_;
  std::uint32_t next_id_;
  std::unordered_map<std::uint32_t, Stream*> streams_;
  std::deque<std::shared_ptr<Stream>> backlog_;
  transport::Notifier accept_notifier_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  transport::Notifier write_notifier_;
  transport::Notifier drained_notifier_;
  transport::Notifier closed_notifier_;
  boost::asio::steady_timer linger_timer_;
  std::uint32_t next_ping_ = 1;
  std::map<std::uint32_t, bool> pings_;  // value -> answered
  transport::Notifier ping_notifier_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool closing_ = false;  // failing: only what is queued still goes out
  bool closed_ = false;
  transport::error_code reason_;
};

}  // namespace libp2p::yamux
