/*
 * Keeps reservations at relays, dials peers through them and accepts the circuits they bring.
 * listen_circuit starts one run_listener coroutine per call, and the Listener records it shares
 * with listeners_ decide whether serve_stop accepts a circuit. Outgoing and incoming circuits end
 * alike: the stream to the relay is wrapped in a CircuitStream, upgraded to a connection and given
 * to the swarm with a keep-alive on the relay's connection. Outcomes are also emitted as events.
 * Clients are made with create, which registers them with the swarm.
 */
#include "libp2p/src/relay/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/record/envelope.h"
#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using transport::Awaitable;
using transport::error_code;
using transport::IoResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Waits made with this return their error as a value. A cancelled timer therefore resumes its
// coroutine normally, and in a `||` wait it counts as finished instead of failed.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

const char* describe(int value) {
  switch (static_cast<Errc>(value)) {
    case Errc::refused: return "the relay refused the circuit";
    case Errc::malformed: return "the relay's answer is malformed";
    case Errc::bad_address: return "not a circuit address";
    case Errc::relayed_relay: return "the connection to the relay is itself relayed";
  }
  return nullptr;
}

// Reservation expiry is in Unix seconds, so this needs the system clock; the steady clock has no
// such epoch.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string text(BytesView b) { return std::string(b.begin(), b.end()); }

// Why the relay could not be used, from relay_connection's error.
std::string link_failure(const error_code& ec) {
  // relayed_relay comes from this client's own check after a dial that succeeded, so it gets no
  // "dial: " prefix.
  return ec == make_error_code(Errc::relayed_relay) ? ec.message() : "dial: " + ec.message();
}

std::optional<swarm::ConnectionLimit> to_swarm(const std::optional<Limit>& limit) {
  if (!limit) return std::nullopt;
  return swarm::ConnectionLimit{limit->duration, limit->data};
}

// RELAY/p2p/R/p2p-circuit[/p2p/T] split into the relay's address (with
// /p2p/R) and the target.
struct CircuitAddress {
  Multiaddr relay;
  PeerId relay_peer;
  std::optional<PeerId> target;
};
// For /ip4/.../tcp/4001/p2p/R/p2p-circuit/p2p/T, the relay is the first three components and the
// target is T. The cut is at the first p2p-circuit, and at most one /p2p component may follow, so
// an address through two relays is refused.
std::optional<CircuitAddress> split(const Multiaddr& address) {
  const auto& parts = address.components();
  auto at = std::ranges::find_if(parts, [](const Component& c) { return c.protocol() == Protocol::P2pCircuit; });
  if (at == parts.end() || at == parts.begin()) return std::nullopt;
  Multiaddr relay(std::vector<Component>(parts.begin(), at));
  auto relay_peer = relay.peer_id();
  // The relay part needs something to dial besides its id: a bare /p2p/R/p2p-circuit is refused.
  if (!relay_peer || relay.components().size() < 2) return std::nullopt;
  std::vector<Component> rest(at + 1, parts.end());
  std::optional<PeerId> target;
  if (rest.size() == 1 && rest[0].protocol() == Protocol::P2p) {
    target = rest[0].peer_id();
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return CircuitAddress{std::move(relay), std::move(*relay_peer), std::move(target)};
}

// A hop or stop stream as the raw stream of a relayed connection.
class CircuitStream final : public transport::ByteStream {
 public:
  explicit CircuitStream(std::shared_ptr<yamux::Stream> stream) : stream_(std::move(stream)) {}
  asio::any_io_executor get_executor() override { return stream_->get_executor(); }
  Awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override { return stream_->read_some(out); }
  Awaitable<error_code> write(BytesView data) override { return stream_->write(data); }
  Awaitable<error_code> write_many(std::span<const BytesView> parts) override { return stream_->write_many(parts); }
  Awaitable<error_code> close_write() override { return stream_->close_write(); }
  void abort() override { stream_->abort(); }

 private:
  // Shared ownership keeps the stream alive inside the upgraded connection after the coroutine
  // that opened or received it has ended.
  std::shared_ptr<yamux::Stream> stream_;
};

std::string limit_text(const std::optional<Limit>& limit) { return debug_form(limit); }

}  // namespace

const boost::system::error_category& category() {
  static const transport::TextCategory instance("libp2p.relay", describe, "unknown relay error");
  return instance;
}

std::string debug_form(const Event& event) {
  struct Visitor {
    std::string operator()(const ReservationAccepted& e) const {
      return "ReservationReqAccepted { relay_peer_id: " + e.relay.to_base58() +
             ", renewal: " + (e.renewal ? "true" : "false") + ", expire: " + std::to_string(e.expire) +
             ", limit: " + limit_text(e.limit) + " }";
    }
    std::string operator()(const ReservationFailed& e) const {
      return "ReservationReqFailed { relay_peer_id: " + e.relay.to_base58() + ", error: " + e.reason +
             ", retry_in_ms: " + std::to_string(e.retry_in.count()) + " }";
    }
    std::string operator()(const InboundCircuit& e) const {
      return "InboundCircuitEstablished { relay_peer_id: " + e.relay.to_base58() +
             ", src_peer_id: " + e.peer.to_base58() + ", limit: " + limit_text(e.limit) + " }";
    }
    std::string operator()(const OutboundCircuit& e) const {
      return "OutboundCircuitEstablished { relay_peer_id: " + e.relay.to_base58() +
             ", dst_peer_id: " + e.peer.to_base58() + ", limit: " + limit_text(e.limit) + " }";
    }
    std::string operator()(const CircuitDenied& e) const {
      return std::string(e.direction == transport::Direction::Inbound ? "InboundCircuitDenied"
                                                                      : "OutboundCircuitDenied") +
             " { relay_peer_id: " + e.relay.to_base58() + ", peer_id: " + (e.peer ? e.peer->to_base58() : "None") +
             ", error: " + e.reason + " }";
    }
  };
  // The visitor needs an overload for each alternative of Event; a new event type without one does
  // not compile.
  return std::visit(Visitor{}, event);
}

// Checks a relay's answer to RESERVE and gathers what the client needs from it. The time is passed
// in, so the result depends on the arguments alone. Any error text returned here ends up as the
// reason of a ReservationFailed event.
Result<Reservation, std::string> read_reservation(const HopMessage& reply, const PeerId& relay, const PeerId& local,
                                                  std::uint64_t now) {
  if (!reply.has_type() || reply.type() != HopMessage::STATUS) return Err(std::string("unexpected message type"));
  if (!reply.has_status()) return Err(std::string("no status"));
  if (reply.status() != pb::relay::OK) return Err(std::string(status_name(reply.status())));
  if (!reply.has_reservation()) return Err(std::string("no reservation"));
  const auto& r = reply.reservation();
  // An expiry equal to `now` already counts as expired.
  if (!r.has_expire() || r.expire() <= now) return Err(std::string("reservation expired"));
  Reservation out{relay, r.expire(), {}, limit_of(reply), false};
  for (const auto& raw : r.addrs()) {
    auto a = Multiaddr::from_bytes(as_bytes(raw));
    if (!a) continue;  // a form we do not know
    // run_listener appends p2p-circuit to what is kept here; an address that already has one would
    // then go through two relays, which split refuses.
    if (a->has(Protocol::P2pCircuit)) continue;
    // An address given without the relay's id gets it appended, because a circuit address must
    // name its relay just before p2p-circuit.
    if (a->peer_id() != relay) a->push(Component::p2p(relay));
    out.addresses.push_back(std::move(*a));
  }
  // The voucher is optional: without one the reservation stands and `voucher` stays false. One
  // that is present but invalid, or made out for another relay or peer, fails the whole
  // reservation.
  if (r.has_voucher()) {
    auto voucher = record::open_voucher(as_bytes(r.voucher()));
    if (!voucher) return Err("malformed voucher: " + std::string(record::message(voucher.error())));
    if (voucher->relay != relay) return Err(std::string("malformed voucher: another relay"));
    if (voucher->peer != local) return Err(std::string("malformed voucher: another peer"));
    out.voucher = true;
  }
  return out;
}

// Reads the relay's request to open a circuit and answers it. Refusals send a status and close the
// writing side; after OK the stream stays open, because the same stream then carries the circuit's
// own bytes.
Awaitable<Result<StopRequest, std::string>> answer_stop(transport::ByteStream& stream, bool accept) {
  // The coroutine uses the lambda's captured reference after suspending, so each call must be
  // awaited while `refuse` is in scope. `answer` is a named local so that it outlives the write.
  auto refuse = [&stream](Status status) -> Awaitable<void> {
    const auto answer = stop_status(status);
    auto ec = co_await transport::write_message(stream, answer);
    if (!ec) co_await stream.close_write();
  };
  auto message = co_await read_stop(stream);
  if (!message) {
    const auto& ec = message.error();
    // A status is sent only when a message arrived that could not be accepted. For other read
    // errors there is only the returned error.
    if (ec == transport::Errc::protocol_violation || ec == transport::Errc::message_too_large) {
      co_await refuse(pb::relay::MALFORMED_MESSAGE);
    }
    co_return Err("stop: " + ec.message());
  }
  // A request without a type is taken as CONNECT.
  const auto type = message->has_type() ? message->type() : StopMessage::CONNECT;
  if (type != StopMessage::CONNECT) {
    co_await refuse(pb::relay::UNEXPECTED_MESSAGE);
    co_return Err(std::string("stop: unexpected message"));
  }
  auto peer = message->has_peer() ? peer_of(message->peer()) : std::nullopt;
  if (!peer) {
    co_await refuse(pb::relay::MALFORMED_MESSAGE);
    co_return Err(std::string("stop: no valid peer"));
  }
  // Tested after the request is parsed, so a malformed request is answered as malformed even when
  // there is no reservation.
  if (!accept) {
    co_await refuse(pb::relay::PERMISSION_DENIED);
    co_return Err(std::string("no reservation with this relay"));
  }
  const auto ok = stop_status(pb::relay::OK);
  auto written = co_await transport::write_message(stream, ok);
  if (written) co_return Err("stop: " + written.message());
  co_return StopRequest{std::move(*peer), limit_of(*message)};
}

// The state of one listen_circuit call, owned jointly by listeners_ and its run_listener
// coroutine. `active` means a reservation is held now; `closed` is final and tells the coroutine
// to end.
struct Client::Listener {
  Listener(const asio::any_io_executor& executor, Multiaddr address, PeerId relay_peer)
      : relay_address(std::move(address)), relay(std::move(relay_peer)), timer(executor) {}
  Multiaddr relay_address;  // ends in /p2p/ and the relay's id
  PeerId relay;
  std::vector<Multiaddr> addresses;  // our circuit addresses through it
  bool active = false;
  bool closed = false;
  asio::steady_timer timer;
  swarm::KeepAlive keep;
};

std::shared_ptr<Client> Client::create(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config) {
  auto client = std::make_shared<Client>(swarm, config);
  // The client owns a pointer to the swarm and the swarm stores this handler, so a strong pointer
  // in the handler would tie the two into a cycle.
  std::weak_ptr<Client> weak = client;
  swarm->set_handler(std::string(kStopProtocol),
                     [weak](std::shared_ptr<transport::Connection> connection, std::shared_ptr<yamux::Stream> stream,
                            std::string) { return serve_stop(weak, std::move(connection), std::move(stream)); });
  swarm->set_circuit_transport(client);
  return client;
}

Client::Client(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config)
    : swarm_(std::move(swarm)), config_(config), events_(swarm_->get_executor()) {}

// Only listeners count here. A reservation made through `reserve` leaves no Listener, so
// serve_stop does not accept circuits on its account.
bool Client::reserved_with(const PeerId& relay) const {
  return std::ranges::any_of(listeners_, [&](const auto& l) { return l->active && !l->closed && l->relay == relay; });
}

std::vector<Multiaddr> Client::circuit_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) {
    if (!l->active || l->closed) continue;
    for (const auto& a : l->addresses) out.push_back(a);
  }
  return out;
}

// Withdraws the addresses at once, without waiting for the coroutines. Cancelling a timer wakes a
// coroutine waiting on it; one busy with a relay notices `closed` when that step returns. Each
// still holds its own Listener, so clearing the list leaves it valid.
void Client::close() {
  closed_ = true;
  for (const auto& l : listeners_) {
    l->closed = true;
    l->timer.cancel();
    lapse(*l);
  }
  listeners_.clear();
}

Awaitable<IoResult<std::shared_ptr<transport::Connection>>> Client::relay_connection(const Multiaddr& relay) {
  auto made = co_await swarm_->dial(relay);
  if (!made) co_return Err(made.error());
  if ((*made)->is_relayed()) co_return Err(make_error_code(Errc::relayed_relay));
  co_return std::move(*made);
}

// Asks for a reservation on a fresh hop stream of an existing connection. Once the deadline has
// expired, a failed write or read is reported as "timeout", whatever error the stream itself gave.
Awaitable<Result<Reservation, std::string>> Client::reserve_on(transport::Connection& connection) {
  auto opened = co_await connection.open_stream(std::string(kHopProtocol));
  if (!opened) co_return Err("hop: " + opened.error().message());
  auto& stream = *opened->stream;
  transport::Deadline deadline(stream, config_.message_timeout);
  HopMessage request;
  request.set_type(HopMessage::RESERVE);
  if (auto ec = co_await transport::write_message(stream, request)) {
    co_return Err(deadline.expired() ? std::string("timeout") : "hop: " + ec.message());
  }
  auto reply = co_await read_hop(stream);
  if (!reply) co_return Err(deadline.expired() ? std::string("timeout") : "hop: " + reply.error().message());
  co_await stream.close_write();
  co_return read_reservation(*reply, connection.remote_peer(), swarm_->local_peer(), unix_now());
}

// A single attempt without retry or renewal, so the events say renewal false and a retry time of
// 0.
Awaitable<Result<Reservation, std::string>> Client::reserve(const Multiaddr& relay) {
  auto relay_peer = relay.peer_id();
  if (!relay_peer) co_return Err(make_error_code(Errc::bad_address).message());
  auto connection = co_await relay_connection(relay);
  Result<Reservation, std::string> result = Err(std::string());
  if (connection) {
    result = co_await reserve_on(**connection);
  } else {
    result = Err(link_failure(connection.error()));
  }
  if (result) {
    emit(ReservationAccepted{*relay_peer, false, result->expire, result->limit});
  } else {
    emit(ReservationFailed{*relay_peer, result.error(), milliseconds(0)});
  }
  co_return result;
}

// Returns before any relay has been contacted: success means only that the address is well formed
// and the loop has started. An address with a target is for dialling and is refused.
IoResult<Multiaddr> Client::listen_circuit(const Multiaddr& address) {
  auto parts = split(address);
  if (!parts || parts->target) return Err(make_error_code(Errc::bad_address));
  if (closed_) return Err(make_error_code(swarm::Errc::closed));
  auto listener = std::make_shared<Listener>(swarm_->get_executor(), parts->relay, parts->relay_peer);
  listeners_.push_back(listener);
  // The coroutine holds the client through shared_from_this, so the client lives until the loop
  // ends, which takes close() or the swarm's closing.
  asio::co_spawn(swarm_->get_executor(), run_listener(shared_from_this(), listener), asio::detached);
  return address;
}

// Can be called repeatedly or before any reservation: with the address list empty, nothing is
// expired a second time. close() and the end of run_listener both rely on this.
void Client::lapse(Listener& listener) {
  listener.active = false;
  listener.keep = swarm::KeepAlive();
  for (const auto& a : listener.addresses) swarm_->expire_listen_address(a);
  listener.addresses.clear();
}

// Each round reserves, publishes the addresses and sleeps until renewal is due or the relay's
// connection closes. A failed round withdraws everything and waits before trying again.
Awaitable<void> Client::run_listener(std::shared_ptr<Client> /*alive*/, std::shared_ptr<Listener> listener) {
  auto backoff = config_.retry_first;
  auto gone = [&] { return listener->closed || closed_ || swarm_->is_closed(); };
  while (!gone()) {
    std::shared_ptr<transport::Connection> connection;
    Result<Reservation, std::string> made = Err(std::string());
    if (auto c = co_await relay_connection(listener->relay_address)) {
      connection = *c;
      made = co_await reserve_on(*connection);
    } else {
      made = Err(link_failure(c.error()));
    }
    // close() may have run during the awaits above. Without this test a closed listener would
    // become active again and announce addresses that nothing withdraws until its next wait ends.
    if (gone()) break;
    if (!made) {
      // This covers a failed renewal too: the addresses go at once, not when the earlier
      // reservation would have expired.
      lapse(*listener);
      emit(ReservationFailed{listener->relay, made.error(), std::chrono::duration_cast<milliseconds>(backoff)});
      listener->timer.expires_after(backoff);
      co_await listener->timer.async_wait(kNoThrow);
      // The wait doubles up to the maximum: a first wait of 10 s with a maximum of 60 s gives 10,
      // 20, 40, 60, 60. A success sets it back to the first value.
      backoff = std::min<Clock::duration>(backoff * 2, config_.retry_max);
      continue;
    }
    backoff = config_.retry_first;
    // Must be read before `active` is set on the next line, or first reservations would be
    // reported as renewals.
    const bool renewal = listener->active;
    listener->active = true;
    listener->keep = swarm_->keep_alive(*connection);
    std::vector<Multiaddr> addresses;
    for (const auto& a : made->addresses) addresses.push_back(a.with(Component::p2p_circuit()));
    // Only differences reach the swarm: going from addresses A, B to B, C expires A, announces C
    // and leaves B undisturbed.
    for (const auto& a : listener->addresses) {
      if (std::ranges::find(addresses, a) == addresses.end()) swarm_->expire_listen_address(a);
    }
    for (const auto& a : addresses) {
      if (std::ranges::find(listener->addresses, a) == listener->addresses.end()) swarm_->announce_listen_address(a);
    }
    listener->addresses = std::move(addresses);
    emit(ReservationAccepted{listener->relay, renewal, made->expire, made->limit});

    // Renew halfway through a short reservation, two minutes before the
    // end of a long one.
    const auto now = unix_now();
    // The comparison guards an unsigned subtraction, which would wrap to a huge wait if the expiry
    // passed meanwhile.
    const auto left = milliseconds(made->expire > now ? (made->expire - now) * 1000 : 0);
    // One hour left gives a wait of 58 minutes, three minutes left gives 90 seconds. At four
    // minutes both rules give two, so the wait has no jump there.
    const auto wait = left > std::chrono::minutes(4) ? left - std::chrono::minutes(2) : left / 2;
    listener->timer.expires_after(wait);
    auto session = connection->session();
    // The wait needs only the session, so this coroutine does not hold the connection object for
    // its whole length.
    connection.reset();
    // Whichever finishes first cancels the other. After the timer alone the listener is still
    // active and the next round is a renewal; after a closed session it lapses, and the next round
    // starts at once as a new reservation.
    co_await (listener->timer.async_wait(kNoThrow) || session->wait_closed());
    if (session->is_closed()) lapse(*listener);
  }
  lapse(*listener);
}

// Asks the relay to connect to the target, then runs the upgrade with the target over the same
// stream. Each failure after the address check emits CircuitDenied as well as returning its error.
Awaitable<IoResult<std::shared_ptr<transport::Connection>>> Client::dial_circuit(const Multiaddr& address) {
  auto parts = split(address);
  if (!parts || !parts->target) co_return Err(make_error_code(Errc::bad_address));
  const PeerId relay = parts->relay_peer;
  const PeerId target = *parts->target;
  auto deny = [&](std::string reason) { emit(CircuitDenied{relay, target, transport::Direction::Outbound, reason}); };

  auto connection = co_await relay_connection(parts->relay);
  if (!connection) {
    // A relay that cannot be reached refused nothing: the dial's own error
    // says what happened.
    deny(link_failure(connection.error()));
    co_return Err(connection.error());
  }
  auto relay_link = std::move(*connection);
  auto opened = co_await relay_link->open_stream(std::string(kHopProtocol));
  if (!opened) {
    deny("hop: " + opened.error().message());
    co_return Err(opened.error());
  }
  auto stream = std::move(opened->stream);
  std::optional<Limit> limit;
  {
    // The block limits this deadline to the exchange with the relay; left in scope, it would also
    // run during the upgrade and the steps after it.
    transport::Deadline deadline(*stream, config_.connect_timeout);
    HopMessage request;
    request.set_type(HopMessage::CONNECT);
    request.mutable_peer()->set_id(text(target.to_bytes()));
    error_code ec = co_await transport::write_message(*stream, request);
    // Starting from the write's error lets one test below handle both a failed write and a failed
    // read. After a good write the value is replaced at once.
    IoResult<HopMessage> reply = Err(ec);
    if (!ec) reply = co_await read_hop(*stream);
    if (!reply) {
      stream->abort();
      deny(deadline.expired() ? std::string("timeout") : "hop: " + reply.error().message());
      co_return Err(deadline.expired() ? make_error_code(transport::Errc::timeout) : reply.error());
    }
    if (!reply->has_type() || reply->type() != HopMessage::STATUS || !reply->has_status()) {
      stream->abort();
      deny("unexpected message");
      co_return Err(make_error_code(Errc::malformed));
    }
    if (reply->status() != pb::relay::OK) {
      stream->abort();
      deny(std::string(status_name(reply->status())));
      co_return Err(make_error_code(Errc::refused));
    }
    limit = limit_of(*reply);
  }
  // Nothing past the STATUS was read: the target's first bytes wait in
  // the stream for the upgrade.
  auto remote = parts->relay.with(Component::p2p_circuit()).with(Component::p2p(target));
  transport::UpgradeRequest request{transport::Direction::Outbound,
                                    transport::Role::Initiator,
                                    swarm_->identity(),
                                    target,
                                    parts->relay.with(Component::p2p_circuit()),
                                    remote};
  auto upgraded =
      co_await transport::upgrade(std::make_unique<CircuitStream>(stream), request, swarm_->config().transport.upgrade);
  if (!upgraded) {
    deny("upgrade: " + upgraded.error().message());
    co_return Err(upgraded.error());
  }
  auto circuit = std::move(*upgraded);
  // The keep-alive goes with the circuit because relay_link ends with this function, while the
  // circuit's bytes still travel over the relay's connection.
  if (auto refused = swarm_->add_relayed_connection(circuit, to_swarm(limit), swarm_->keep_alive(*relay_link))) {
    deny(refused.message());
    co_return Err(refused);
  }
  emit(OutboundCircuit{relay, target, limit});
  co_return circuit;
}

// Answers a stream opened by a relay on behalf of a dialer. The weak pointer is locked once, and
// the strong one then keeps the client alive through every await below.
Awaitable<void> Client::serve_stop(std::weak_ptr<Client> weak, std::shared_ptr<transport::Connection> connection,
                                   std::shared_ptr<yamux::Stream> stream) {
  auto self = weak.lock();
  if (!self) co_return;
  const PeerId relay = connection->remote_peer();
  // Taken from the connection's own peer id, not from the message. A relayed connection is never
  // accepted as a relay, matching the check in relay_connection.
  const bool accept = !connection->is_relayed() && self->reserved_with(relay);
  Result<StopRequest, std::string> request = Err(std::string("timeout"));
  bool expired = false;
  {
    transport::Deadline deadline(*stream, self->config_.message_timeout);
    request = co_await answer_stop(*stream, accept);
    // Read inside the block, while the deadline still exists, so that the event below can say
    // "timeout" in place of the stream's error.
    expired = deadline.expired();
  }
  if (!request) {
    stream->abort();
    // The peer is left empty because a failed request yields no dialer to name.
    self->emit(CircuitDenied{relay, std::nullopt, transport::Direction::Inbound,
                             expired ? std::string("timeout") : request.error()});
    co_return;
  }
  const PeerId peer = request->peer;
  // The relay named the dialer; its Noise handshake must prove that id.
  // (The relay's address may name it already, when we dialled it so.)
  auto local = connection->remote_address().without_peer().with(Component::p2p(relay)).with(Component::p2p_circuit());
  // The roles mirror dial_circuit: the dialer initiates, so this side must respond although it was
  // the relay that opened the stream.
  transport::UpgradeRequest upgrade_request{
      transport::Direction::Inbound,   transport::Role::Responder, self->swarm_->identity(), peer, local,
      local.with(Component::p2p(peer))};
  auto upgraded = co_await transport::upgrade(std::make_unique<CircuitStream>(stream), upgrade_request,
                                              self->swarm_->config().transport.upgrade);
  if (!upgraded) {
    self->emit(CircuitDenied{relay, peer, transport::Direction::Inbound, "upgrade: " + upgraded.error().message()});
    co_return;
  }
  auto circuit = std::move(*upgraded);
  if (auto refused = self->swarm_->add_relayed_connection(circuit, to_swarm(request->limit),
                                                          self->swarm_->keep_alive(*connection))) {
    self->emit(CircuitDenied{relay, peer, transport::Direction::Inbound, refused.message()});
    co_return;
  }
  // Emitted only once the swarm has taken the connection, so an event never announces a circuit
  // the swarm refused.
  self->emit(InboundCircuit{relay, peer, request->limit});
}

}  // namespace libp2p::relay
