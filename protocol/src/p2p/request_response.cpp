/*
 * Runs request-response exchanges over a swarm's substreams and reports their outcomes on one
 * event queue. An outbound request is a detached coroutine that dials, opens a substream, writes,
 * reads and drains. An inbound one runs in the handler that create() registers: it reads the
 * request, emits it with a ResponseChannel and sleeps until that channel answers or is dropped,
 * time runs out or the connection ends. Channel and coroutine meet in a shared Exchange, and
 * Answers counts the answers still being delivered. This state has no lock, so calls must not run
 * in parallel with the swarm's executor.
 */
#include "protocol/src/p2p/request_response.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"
#include "protocol/src/p2p/substream.h"

namespace zarnu_protocol::p2p {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using libp2p::transport::Errc;

namespace detail {

// The inbound exchanges that have an answer and have not ended yet.
struct Answers {
  explicit Answers(const asio::any_io_executor& executor) : ended(executor) {}
  // Raised by ResponseChannel::send() and lowered when run_inbound leaves the exchange, whether or
  // not the write succeeded.
  std::size_t pending = 0;
  libp2p::transport::Notifier ended;
};

// One inbound exchange between the reading of its request and its answer.
struct Exchange {
  Exchange(const asio::any_io_executor& executor, std::shared_ptr<Answers> a) : wake(executor), answers(std::move(a)) {}
  asio::steady_timer wake;  // runs to the deadline; cancelled by an answer or a drop
  std::optional<Response> response;
  bool dropped = false;
  // Set once run_inbound has stopped waiting; a later send() then returns false instead of storing
  // an answer that would not be written.
  bool over = false;
  std::shared_ptr<Answers> answers;
};

}  // namespace detail

namespace {

// Reads what is left of a substream whose message was taken, so that both
// sides have closed when it is dropped and it ends without a reset.
asio::awaitable<void> drain(Substream& substream) {
  std::array<std::uint8_t, 256> sink{};
  for (;;) {
    auto n = co_await substream.read_some(sink);
    // A fault ends the loop just like the end of the stream: the message has been taken already,
    // so nothing depends on these bytes.
    if (!n.ok() || *n == 0) co_return;
  }
}

// Two signs are checked because the session may have ended before the connection object knows of
// it.
bool connection_gone(const libp2p::transport::Connection& connection, const boost::system::error_code& error) {
  return connection.is_closed() || error == Errc::session_closed;
}

asio::awaitable<void> wait_closed_until(libp2p::transport::Connection& connection, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(connection.get_executor(), until);
  auto session = connection.session();
  // The first of the two waits to finish cancels the other; a time already past returns at once.
  co_await (session->wait_closed() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

// The Io text ends in a colon and a space because run_outbound appends the fault's own text to it;
// the other kinds are used without a detail.
std::string_view failure_text(OutboundFailureKind kind) {
  switch (kind) {
    case OutboundFailureKind::DialFailure: return "Failed to dial the requested peer";
    case OutboundFailureKind::Timeout: return "Timeout while waiting for a response";
    case OutboundFailureKind::ConnectionClosed: return "Connection was closed before a response was received";
    case OutboundFailureKind::UnsupportedProtocols: return "The remote supports none of the requested protocols";
    case OutboundFailureKind::Io: return "The exchange failed: ";
  }
  return "";
}

// The exchange held so far is dropped first, so its requester gets an empty substream now instead
// of waiting for the deadline. Without the self-check, assigning a channel to itself would drop
// its own exchange.
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    drop();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

bool ResponseChannel::is_open() const {
  return exchange_ && !exchange_->over && !exchange_->dropped && !exchange_->response;
}

// Takes the answer at most once and returns false when the exchange was answered, dropped or is
// over. True means that the answer was handed over, not that it was written.
bool ResponseChannel::send(Response response) {
  if (!is_open()) return false;
  exchange_->response = std::move(response);
  // Counted here and not when the coroutine wakes, so answers_delivered() called right after
  // send() already waits for this answer.
  ++exchange_->answers->pending;
  // Only wakes run_inbound; what ends its loop is the stored response.
  exchange_->wake.cancel();
  exchange_.reset();
  return true;
}

// Harmless to repeat, and without effect after send(), which has already let go of the exchange.
void ResponseChannel::drop() {
  if (!exchange_) return;
  if (is_open()) {
    exchange_->dropped = true;
    exchange_->wake.cancel();
  }
  exchange_.reset();
}

std::shared_ptr<RequestResponse> RequestResponse::create(std::shared_ptr<libp2p::swarm::Swarm> swarm,
                                                         RequestResponseConfig config) {
  auto made = std::make_shared<RequestResponse>(swarm, config);
  // The object owns the swarm and the swarm keeps this handler, so a shared pointer here would
  // form a cycle that is never freed.
  std::weak_ptr<RequestResponse> weak = made;
  swarm->set_handler(std::string(kProtocolName),
                     [weak](std::shared_ptr<libp2p::transport::Connection> connection,
                            std::shared_ptr<libp2p::yamux::Stream> stream, std::string) -> asio::awaitable<void> {
                       // Locked for the length of the exchange: `self` lives in the handler's
                       // coroutine frame, so run_inbound can use the members throughout.
                       auto self = weak.lock();
                       if (!self) co_return;
                       co_await self->run_inbound(std::move(connection), std::move(stream));
                     });
  return made;
}

// The parameter has been moved from when the later members are built, so they read swarm_, which
// must therefore be declared before them.
RequestResponse::RequestResponse(std::shared_ptr<libp2p::swarm::Swarm> swarm, RequestResponseConfig config)
    : swarm_(std::move(swarm)),
      config_(config),
      answers_(std::make_shared<detail::Answers>(swarm_->get_executor())),
      events_(swarm_->get_executor()) {}

asio::awaitable<void> RequestResponse::answers_delivered() {
  // The local copy keeps the counter alive if the object goes away during the wait. The count is
  // tested again after each wake: with two answers pending, the first to end leaves one.
  auto answers = answers_;
  while (answers->pending > 0) co_await answers->ended.wait();
}

RequestId RequestResponse::send_request(const libp2p::PeerId& peer, Request request) {
  // Inbound exchanges draw from the same counter, so an id is not shared between the two
  // directions.
  RequestId id = next_id_++;
  // shared_from_this() needs an object held by a shared pointer, as create() makes it; the pointer
  // passed along keeps the object alive until the coroutine ends.
  asio::co_spawn(swarm_->get_executor(), run_outbound(shared_from_this(), peer, id, std::move(request)),
                 asio::detached);
  return id;
}

void RequestResponse::emit(RequestResponseEvent event) { events_.push(std::move(event)); }

// Each way of returning emits one event for the id: ResponseReceived or an OutboundFailure.
asio::awaitable<void> RequestResponse::run_outbound(std::shared_ptr<RequestResponse> /*alive*/, libp2p::PeerId peer,
                                                    RequestId id, Request request) {
  auto fail = [&](OutboundFailureKind kind, const std::string& detail = {}) {
    emit(OutboundFailure{peer, id, kind, std::string(failure_text(kind)) + detail});
  };

  auto connection = co_await swarm_->dial(peer);
  if (!connection) {
    fail(OutboundFailureKind::DialFailure);
    co_return;
  }
  auto keep_alive = swarm_->keep_alive(**connection);
  // The substream's negotiation has the transport's own limit.
  auto opened = co_await (*connection)->open_stream(std::string(kProtocolName));
  if (!opened && connection_gone(**connection, opened.error())) {
    // The connection had ended (the peer went away or restarted) before the
    // request left: the peer has seen nothing of it, so one new connection
    // is tried, which tells an unreachable peer (a dial failure) from one
    // back at its address. The session may have ended before the
    // connection learnt it: closed here, it is not handed out again.
    (*connection)->close();
    connection = co_await swarm_->dial(peer);
    if (!connection) {
      fail(OutboundFailureKind::DialFailure);
      co_return;
    }
    // The first guard belonged to the connection just closed; the new one needs its own.
    keep_alive = swarm_->keep_alive(**connection);
    opened = co_await (*connection)->open_stream(std::string(kProtocolName));
  }
  // Bound only now, since a second dial may have replaced the connection.
  auto& link = **connection;
  if (!opened) {
    const auto& error = opened.error();
    if (error == Errc::protocol_not_supported) {
      fail(OutboundFailureKind::UnsupportedProtocols);
    } else if (connection_gone(link, error)) {
      // Tested before the timeout, so an attempt that timed out on a dead connection counts as
      // closed.
      fail(OutboundFailureKind::ConnectionClosed);
    } else if (error == Errc::timeout) {
      fail(OutboundFailureKind::Timeout);
    } else {
      fail(OutboundFailureKind::Io, error.message());
    }
    co_return;
  }

  Substream substream(opened->stream);
  // The request's time starts here: dialling and opening the substream do not use it up. `until`
  // and the deadline span the same period.
  const auto until = Clock::now() + config_.request_timeout;
  libp2p::transport::Deadline deadline(substream.stream(), config_.request_timeout);
  Codec codec;
  auto written = co_await codec.write_request(substream, request);
  std::optional<CodecError> fault;
  std::optional<Response> response;
  if (!written.ok()) {
    fault = std::move(written).error();
  } else {
    // The answer is read only after the request was written and the sending half closed, which
    // tells the peer that the request is complete.
    auto read = co_await codec.read_response(substream);
    if (read.ok()) {
      response = std::move(*read);
    } else {
      fault = std::move(read).error();
    }
  }

  if (fault) {
    // Asked first, so that a fault met after the time ran out is reported as a timeout and not by
    // its own text.
    if (deadline.expired()) {
      fail(OutboundFailureKind::Timeout);
      co_return;
    }
    // InvalidData is a verdict on bytes that did arrive, so waiting for the connection to end
    // would not explain it.
    if (fault->kind != CodecError::Kind::InvalidData && !connection_gone(link, substream.last_error())) {
      // A peer that drops its connection resets the substreams first: the
      // fault is the connection's end when that end follows within the
      // request's time.
      co_await wait_closed_until(link, until);
    }
    if (link.is_closed()) {
      fail(OutboundFailureKind::ConnectionClosed);
    } else {
      fail(OutboundFailureKind::Io, fault->text);
    }
    co_return;
  }
  // The answer is whole: it goes to the requester now, and the rest of the
  // substream is read after, within the request's time.
  emit(ResponseReceived{peer, id, std::move(*response)});
  co_await drain(substream);
}

// Serves one inbound substream from admission to the end of the answer. `connection` is held by
// value, which keeps the raw pointer used as map key valid throughout.
asio::awaitable<void> RequestResponse::run_inbound(std::shared_ptr<libp2p::transport::Connection> connection,
                                                   std::shared_ptr<libp2p::yamux::Stream> stream) {
  const libp2p::PeerId peer = connection->remote_peer();
  const RequestId id = next_id_++;
  const auto* key = connection.get();
  const char* too_many = nullptr;
  if (inbound_total_ >= config_.max_inbound) too_many = "too many requests in flight";
  // Looking the key up creates an entry with count zero. When both limits are reached, this text
  // replaces the one above.
  if (inbound_[key] >= config_.max_inbound_per_connection) too_many = "too many requests in flight on one connection";
  if (too_many != nullptr) {
    // Removes the entry that the lookup may just have created, so a refused substream leaves
    // nothing in the map.
    if (inbound_[key] == 0) inbound_.erase(key);
    stream->abort();
    emit(InboundFailure{peer, id, too_many});
    co_return;
  }
  ++inbound_[key];
  ++inbound_total_;
  // Gives the slot back on every way out of the coroutine. The entry goes at zero because a later
  // connection may be allocated at the same address.
  struct Release {
    RequestResponse& self;
    const libp2p::transport::Connection* key;
    ~Release() {
      --self.inbound_total_;
      if (--self.inbound_[key] == 0) self.inbound_.erase(key);
    }
  } release{*this, key};

  auto keep_alive = swarm_->keep_alive(*connection);
  const auto until = Clock::now() + config_.request_timeout;
  Substream substream(stream);
  libp2p::transport::Deadline deadline(*stream, config_.request_timeout);
  Codec codec;

  auto request = co_await codec.read_request(substream);
  if (!request.ok()) {
    emit(InboundFailure{peer, id, deadline.expired() ? std::string("timeout") : request.error().text});
    co_return;
  }

  auto exchange = std::make_shared<detail::Exchange>(stream->get_executor(), answers_);
  exchange->wake.expires_at(until);
  emit(InboundRequest{peer, id, std::move(*request), ResponseChannel(exchange)});
  {
    using namespace asio::experimental::awaitable_operators;
    auto session = connection->session();
    // The conditions are tested before each wait, so an answer given before the timer is waited on
    // is not missed, although its cancel() had nothing to wake. They are tested again after it,
    // since an answer, a drop and the deadline all end the same wait.
    while (!exchange->response && !exchange->dropped && Clock::now() < until && !stream->is_reset() &&
           !connection->is_closed()) {
      // as_tuple makes the cancelled timer return its error as a value; otherwise each answer
      // would arrive as an exception.
      co_await (exchange->wake.async_wait(asio::as_tuple(asio::use_awaitable)) || session->wait_closed());
    }
  }
  exchange->over = true;

  // A stored answer comes first: it is still written if the deadline passed or the connection
  // closed in the meantime.
  if (!exchange->response) {
    if (exchange->dropped) {
      // No answer: the requester reads an empty substream.
      (void)co_await substream.close_write();
      co_await drain(substream);
    } else {
      emit(InboundFailure{peer, id, Clock::now() < until ? "connection closed" : "timeout"});
    }
    co_return;
  }

  // From here on the exchange counts among the answers not yet delivered
  // (send() counted it) until it ends, whichever way.
  struct Delivered {
    detail::Answers& answers;
    ~Delivered() {
      // Lowered before the notification, so that a waiter which tests the count again sees the new
      // value.
      --answers.pending;
      answers.ended.notify();
    }
  } delivered{*exchange->answers};
  auto written = co_await codec.write_response(substream, *exchange->response);
  // encode_frame refuses an oversized message before a byte is written, so the substream can still
  // take another frame.
  if (!written.ok() && written.error().kind == CodecError::Kind::InvalidData) {
    // Too large for the requester to read: tell it so instead.
    Response refusal;
    refusal.mutable_error()->set_desc(written.error().text);
    written = co_await codec.write_response(substream, refusal);
  }
  // Covers both attempts: `written` holds the result of the refusal when one was sent.
  if (!written.ok()) {
    emit(InboundFailure{peer, id, deadline.expired() ? std::string("timeout") : written.error().text});
    co_return;
  }
  co_await drain(substream);
  // drain() reports no faults, so this event says that the answer was written and the sending half
  // closed, not that the requester has read it.
  emit(ResponseSent{peer, id});
}

std::string debug_form(const RequestResponseEvent& event) {
  struct Visitor {
    std::string operator()(const InboundRequest& e) const {
      return "Message { peer: " + e.peer.to_base58() + ", message: Request { request_id: " + std::to_string(e.id) +
             ", request: " + p2p::debug_form(e.request) + " } }";
    }
    std::string operator()(const ResponseReceived& e) const {
      return "Message { peer: " + e.peer.to_base58() + ", message: Response { request_id: " + std::to_string(e.id) +
             ", response: " + p2p::debug_form(e.response) + " } }";
    }
    std::string operator()(const OutboundFailure& e) const {
      return "OutboundFailure { peer: " + e.peer.to_base58() + ", request_id: " + std::to_string(e.id) +
             ", error: " + e.text + " }";
    }
    std::string operator()(const InboundFailure& e) const {
      return "InboundFailure { peer: " + e.peer.to_base58() + ", request_id: " + std::to_string(e.id) +
             ", error: " + e.text + " }";
    }
    std::string operator()(const ResponseSent& e) const {
      return "ResponseSent { peer: " + e.peer.to_base58() + ", request_id: " + std::to_string(e.id) + " }";
    }
  };
  // std::visit needs an overload for each alternative, so a new event type does not compile until
  // the Visitor handles it.
  return std::visit(Visitor{}, event);
}

}  // namespace zarnu_protocol::p2p
