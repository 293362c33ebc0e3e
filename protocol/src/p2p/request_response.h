// The "/zarnu/0.1.0" request-response behaviour over a libp2p swarm: one
// `Request` and one `Response` per substream, framed by `Codec`.
//
// Outbound: `send_request` returns a fresh request id at once; the swarm
// dials the peer from its address book when no connection is open, and the
// exchange ends in exactly one event for that id, a `ResponseReceived` or an
// `OutboundFailure` whose text is one of:
//   "Failed to dial the requested peer"
//   "Timeout while waiting for a response" (no answer within
//     `request_timeout`, counted from the opening of the substream)
//   "Connection was closed before a response was received"
//   "The remote supports none of the requested protocols"
//   "The exchange failed: " and the codec's or the stream's fault: at once
//     for a request too large to send or an answer that does not decode;
//     for a substream the peer reset, once the request's time is up with
//     the connection still open (a peer that drops its connection resets
//     its substreams first, and that is reported as the connection's end
//     as soon as the end comes).
// Any number of requests may be in flight, to one peer or several.
//
// Inbound: a request comes up as an `InboundRequest` event holding a
// `ResponseChannel`; `send` on it answers. Dropping the channel closes the
// substream without an answer; after `request_timeout`, or once the
// connection has gone, the substream is dropped, an `InboundFailure` says
// so and `send` returns false. An answer larger than the codec's limit
// goes out as a `Response` `Error` carrying the codec's text, so the
// requester learns why instead of reading a frame it must refuse. At most
// `max_inbound_per_connection` inbound exchanges run at once on one
// connection and `max_inbound` on the node, from the opening of the
// substream to the end of the answer (read, queued, or waiting for the
// application); substreams beyond that are reset at once, so peers cannot
// make us hold unbounded requests.
//
// Every exchange holds its connection open (swarm keep-alive) while it runs.
//
// Threading: lives on its swarm's executor; call it, and use the channels,
// only from there. Nothing throws.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/codec.h"

namespace zarnu_protocol::p2p {

using RequestId = std::uint64_t;

struct RequestResponseConfig {
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::size_t max_inbound_per_connection = 64;
  std::size_t max_inbound = 1024;
};

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };

namespace detail {
struct Exchange;
struct Answers;
}  // namespace detail

// The way back to the requester of one inbound request (move-only).
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept;
  ~ResponseChannel() { drop(); }

  // Hands `response` to the exchange; false when it is over (timed out,
  // substream gone) or was answered already.
  bool send(Response response);
  bool is_open() const;

 private:
  void drop();
  std::shared_ptr<detail::Exchange> exchange_;
};

struct InboundRequest {
  libp2p::PeerId peer;
  RequestId id;
  Request request;
  ResponseChannel channel;
};
struct ResponseReceived {
  libp2p::PeerId peer;
  RequestId id;
  Response response;
};
struct OutboundFailure {
  libp2p::PeerId peer;
  RequestId id;
  OutboundFailureKind kind;
  // The failure's text (see the top of this file).
  std::string text;
};
struct InboundFailure {
  libp2p::PeerId peer;
  RequestId id;
  std::string text;
};
struct ResponseSent {
  libp2p::PeerId peer;
  RequestId id;
};
using RequestResponseEvent =
    std::variant<InboundRequest, ResponseReceived, OutboundFailure, InboundFailure, ResponseSent>;

// "InboundRequest { peer: ..., request_id: 3, request: ... }" and so on.
std::string debug_form(const RequestResponseEvent& event);

class RequestResponse final : public std::enable_shared_from_this<RequestResponse> {
 public:
  // Serves "/zarnu/0.1.0" on `swarm` from now on.
  static std::shared_ptr<RequestResponse> create(std::shared_ptr<libp2p::swarm::Swarm> swarm,
                                                 RequestResponseConfig config = {});
  RequestResponse(std::shared_ptr<libp2p::swarm::Swarm> swarm, RequestResponseConfig config);

  const std::shared_ptr<libp2p::swarm::Swarm>& swarm() const { return swarm_; }

  RequestId send_request(const libp2p::PeerId& peer, Request request);

  // Nothing is dropped: every request sent ends in an event here.
  boost::asio::awaitable<RequestResponseEvent> next_event() { return events_.next(); }
  std::optional<RequestResponseEvent> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

  // Waits until every inbound exchange answered so far has ended (its
  // answer written and the substream closed, or failed), so that closing
  // the swarm after it cuts off no answer already given. Each exchange ends
  // within `request_timeout` of its start.
  boost::asio::awaitable<void> answers_delivered();

 private:
  boost::asio::awaitable<void> run_outbound(std::shared_ptr<RequestResponse> self, libp2p::PeerId peer, RequestId id,
                                            Request request);
  boost::asio::awaitable<void> run_inbound(std::shared_ptr<libp2p::transport::Connection> connection,
                                           std::shared_ptr<libp2p::yamux::Stream> stream);
  void emit(RequestResponseEvent event);

  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  RequestResponseConfig config_;
  RequestId next_id_ = 1;
  std::unordered_map<const libp2p::transport::Connection*, std::size_t> inbound_;
  std::size_t inbound_total_ = 0;
  std::shared_ptr<detail::Answers> answers_;
  libp2p::swarm::EventQueue<RequestResponseEvent> events_;
};

// The text of an outbound failure kind (without the detail of Io).
std::string_view failure_text(OutboundFailureKind kind);

}  // namespace zarnu_protocol::p2p
