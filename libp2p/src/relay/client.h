// The client side of circuit relay v2, for a swarm that sits behind a NAT
// or wants to reach one that does:
// - listening: `listen_circuit` (through `Swarm::listen` of
//   RELAY/p2p/ID/p2p-circuit) reserves a slot on the relay, holds the
//   connection to the relay open and renews the reservation before it
//   expires. A reservation that lapses (renewal refused, relay connection
//   lost) is made again, after 1 s, doubling up to 60 s, for as long as the
//   listener lives; every try ends in a `ReservationAccepted` or
//   `ReservationFailed` event. A voucher in the reservation, when present,
//   must be signed by the relay and name us.
// - dialling: `dial_circuit` (through `Swarm::dial`) asks the relay to
//   CONNECT us to the target and upgrades the hop stream like a TCP
//   connection (we are the dialer); the target's Noise-proven id must be the
//   one dialled.
// - being dialled: the relay's stop stream (CONNECT from a peer) is
//   answered for relays we hold a reservation with; the stream is upgraded
//   with us as listener, and the dialer must prove the id the relay named.
// Relayed connections join the swarm with the relay's limit and hold the
// connection to the relay open while they live.
//
// Every exchange is bounded: each message within `message_timeout` (10 s),
// a CONNECT within `connect_timeout` (30 s); a failure always ends in an
// event that says why.
//
// Threading: lives on its swarm's executor; create and use it from there.
// Nothing throws.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/src/relay/messages.h"
#include "libp2p/src/swarm/event_queue.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::relay {

struct ClientConfig {
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration retry_first = std::chrono::seconds(1);
  std::chrono::steady_clock::duration retry_max = std::chrono::seconds(60);
};

// Errors of relayed dials and reservations, beside the transport's.
enum class Errc {
  refused = 1,    // the relay answered with a status other than OK
  malformed,      // the relay's answer breaks the protocol
  bad_address,    // not RELAY/p2p/ID/p2p-circuit[/p2p/ID]
  relayed_relay,  // the way to the relay is itself relayed
};
const boost::system::error_category& category();
inline transport::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

struct Reservation {
  PeerId relay;
  std::uint64_t expire = 0;  // Unix seconds
  // The relay's addresses, each ending in /p2p/ and the relay's id.
  std::vector<Multiaddr> addresses;
  std::optional<Limit> limit;
  bool voucher = false;  // one came, and it checked out
};

struct ReservationAccepted {
  PeerId relay;
  bool renewal;  // an earlier reservation was still live
  std::uint64_t expire;
  std::optional<Limit> limit;
};
struct ReservationFailed {
  PeerId relay;
  std::string reason;
  // When the listener tries again (zero for a one-off reserve).
  std::chrono::milliseconds retry_in;
};
struct InboundCircuit {
  PeerId relay;
  PeerId peer;
  std::optional<Limit> limit;
};
struct OutboundCircuit {
  PeerId relay;
  PeerId peer;
  std::optional<Limit> limit;
};
struct CircuitDenied {
  PeerId relay;
  std::optional<PeerId> peer;
  transport::Direction direction;
  std::string reason;
};
using Event = std::variant<ReservationAccepted, ReservationFailed, InboundCircuit, OutboundCircuit, CircuitDenied>;

// "ReservationReqAccepted { relay_peer_id: ..., renewal: false, limit: ... }" and so on.
std::string debug_form(const Event& event);

// The relay's answer to RESERVE, checked: STATUS OK with a reservation
// whose expiry is after `now` (Unix seconds), addresses that parse, and a
// voucher, if any, signed by `relay` for `local`.
Result<Reservation, std::string> read_reservation(const HopMessage& reply, const PeerId& relay, const PeerId& local,
                                                  std::uint64_t now);

// The relay's CONNECT on a stop stream, as the target reads it.
struct StopRequest {
  PeerId peer;
  std::optional<Limit> limit;
};
// Reads the relay's CONNECT and answers it: OK when `accept`, otherwise
// PERMISSION_DENIED; MALFORMED_MESSAGE or UNEXPECTED_MESSAGE for what is no
// valid CONNECT. The reason when it is not taken.
transport::Awaitable<Result<StopRequest, std::string>> answer_stop(transport::ByteStream& stream, bool accept);

class Client final : public swarm::CircuitTransport, public std::enable_shared_from_this<Client> {
 public:
  // Serves the stop protocol on `swarm` and dials and listens on its
  // circuit addresses from now on.
  static std::shared_ptr<Client> create(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config = {});
  Client(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config);

  // The swarm it serves.
  const std::shared_ptr<swarm::Swarm>& swarm() const { return swarm_; }

  // One reservation on the relay at `relay` (ending in /p2p/ID), without
  // renewal; its event comes up too.
  transport::Awaitable<Result<Reservation, std::string>> reserve(const Multiaddr& relay);

  transport::Awaitable<transport::IoResult<std::shared_ptr<transport::Connection>>> dial_circuit(
      const Multiaddr& address) override;
  transport::IoResult<Multiaddr> listen_circuit(const Multiaddr& address) override;
  std::vector<Multiaddr> circuit_addresses() const override;

  // Ends every listener (their reservations are no longer renewed).
  void close();

  boost::asio::awaitable<Event> next_event() { return events_.next(); }
  std::optional<Event> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

 private:
  struct Listener;

  static transport::Awaitable<void> serve_stop(std::weak_ptr<Client> weak,
                                               std::shared_ptr<transport::Connection> connection,
                                               std::shared_ptr<yamux::Stream> stream);
  transport::Awaitable<Result<Reservation, std::string>> reserve_on(transport::Connection& connection);
  // The connection to the relay at `relay`; the swarm's dial error where
  // it cannot be reached, relayed_relay where the way to it is relayed.
  transport::Awaitable<transport::IoResult<std::shared_ptr<transport::Connection>>> relay_connection(
      const Multiaddr& relay);
  transport::Awaitable<void> run_listener(std::shared_ptr<Client> self, std::shared_ptr<Listener> listener);
  void lapse(Listener& listener);
  bool reserved_with(const PeerId& relay) const;
  void emit(Event event) { events_.push(std::move(event)); }

  std::shared_ptr<swarm::Swarm> swarm_;
  ClientConfig config_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  swarm::EventQueue<Event> events_;
  bool closed_ = false;
};

}  // namespace libp2p::relay

template <>
struct boost::system::is_error_code_enum<libp2p::relay::Errc> : std::true_type {};
