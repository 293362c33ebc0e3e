// Circuit relay v2 between our own nodes on loopback: our hop server with
// our client, and scripted peers where a real one would not misbehave.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/record/envelope.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/relay/relay_nodes.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using transport::Awaitable;
using transport::IoResult;

// Each test builds fresh nodes on loopback, starts a relay, usually lets a listener reserve on it
// and then dials the listener's circuit address. Results are read from three places: the replies
// themselves, the events of the swarm and of the relay client, and the counters of the hop server.
// raw_hop speaks to the relay without our client, so that exact status codes and broken input can
// be tested, while serve_echo and echo push data through finished circuits. Nodes run on their own
// threads, so swarm work goes through call, and state that changes without an event is polled with
// eventually.
constexpr std::string_view kEcho = "/echo/1.0.0";

// Protobuf keeps its bytes fields in std::string, so ids and vouchers are copied byte for byte
// between the two types, with no encoding.
std::string text(BytesView b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Whole seconds of the system clock, the unit of the expire fields. The fraction is cut off, so
// comparisons with a relay's time need some slack.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

relay::HopMessage reserve_message() {
  relay::HopMessage m;
  m.set_type(relay::HopMessage::RESERVE);
  return m;
}

relay::HopMessage connect_message(const PeerId& target) {
  relay::HopMessage m;
  m.set_type(relay::HopMessage::CONNECT);
  // The field takes the id in its binary form, not as base58 text.
  m.mutable_peer()->set_id(text(target.to_bytes()));
  return m;
}

// What a scripted peer got back on a hop stream of its own.
struct HopReply {
  // Exactly one of `message` and `error` is set when raw_hop returns. `connection` is set as soon
  // as the dial has worked, even if a later step fails.
  std::optional<relay::HopMessage> message;
  transport::error_code error;
  // The connection to the relay, kept so that a reservation lives on.
  std::shared_ptr<transport::Connection> connection;
};

// `node` (no relay client) sends `raw` on a new hop stream to the relay at
// `relay` and reads one message back.
HopReply raw_hop(SwarmNode& node, const Multiaddr& relay, Bytes raw) {
  // Blocks the test thread until the exchange on the node's thread is over. The address and the
  // bytes are captured by value.
  return node.call([&node, relay, raw]() -> Awaitable<HopReply> {
    HopReply reply;
    auto made = co_await node.swarm()->dial(relay);
    if (!made) {
      reply.error = made.error();
      co_return reply;
    }
    // Kept before the stream is opened, so the caller holds the connection whatever happens next.
    reply.connection = *made;
    auto opened = co_await (*made)->open_stream(std::string(relay::kHopProtocol));
    if (!opened) {
      reply.error = opened.error();
      co_return reply;
    }
    auto stream = opened->stream;
    // Empty input writes nothing and goes straight to reading; that is how a test plays a peer
    // that opens a stream and stays silent.
    if (!raw.empty()) {
      if (auto ec = co_await stream->write(raw)) {
        reply.error = ec;
        co_return reply;
      }
    }
    auto message = co_await relay::read_hop(*stream);
    if (message) {
      reply.message = std::move(*message);
    } else {
      reply.error = message.error();
    }
    co_return reply;
  });
}

// Adds the length prefix to a well-formed message. Tests of broken framing pass their bytes to the
// other overload directly.
HopReply raw_hop(SwarmNode& node, const Multiaddr& relay, const relay::HopMessage& message) {
  return raw_hop(node, relay, pb::encode_length_prefixed(message));
}

// UNUSED stands for no reply at all as well as for a reply without a status, so one comparison
// covers both.
relay::Status status_of(const HopReply& reply) {
  return reply.message && reply.message->has_status() ? reply.message->status() : pb::relay::UNUSED;
}

// The reason of the next denied circuit on `node`.
std::string denied(ClientNode& node) {
  // A missing event becomes a text of its own, so the caller's comparison fails with a readable
  // value.
  auto event = node.next_relay_event<relay::CircuitDenied>();
  return event ? event->reason : "no event";
}

// Serves kEcho on `node`: whatever comes back until the end.
void serve_echo(SwarmNode& node) {
  node.call([&node]() -> Awaitable<bool> {
    node.swarm()->set_handler(std::string(kEcho),
                              [](auto, std::shared_ptr<yamux::Stream> stream, auto) -> Awaitable<void> {
                                std::array<std::uint8_t, 4096> buffer{};
                                for (;;) {
                                  auto n = co_await stream->read_some(buffer);
                                  // The end of the input and a reset both leave the loop here.
                                  if (!n) break;
                                  // Only the `n` bytes just read go back; the rest of the buffer
                                  // may hold older data.
                                  auto ec = co_await stream->write(BytesView(buffer.data(), *n));
                                  if (ec) co_return;
                                }
                                // Ends our direction. Without it echo() would wait for an end of
                                // stream that never comes.
                                co_await stream->close_write();
                              });
    co_return true;
  });
}

// Sends `data` on a new kEcho stream of `connection` and reads it back.
Awaitable<IoResult<Bytes>> echo(std::shared_ptr<transport::Connection> connection, Bytes data) {
  // Writes everything, closes its sending side and only then reads. Nothing is read while `data`
  // is being written, so `data` must stay small enough for the echo to fit the flow control window
  // of the stream.
  auto opened = co_await connection->open_stream(std::string(kEcho));
  if (!opened) co_return Err(opened.error());
  auto& stream = *opened->stream;
  if (auto ec = co_await stream.write(data)) co_return Err(ec);
  co_await stream.close_write();
  Bytes back;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      // Only an orderly end counts as success. A reset is passed on as an error, so a circuit cut
      // by its limit cannot look like a short reply.
      if (n.error() == boost::asio::error::eof) break;
      co_return Err(n.error());
    }
    back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

// Gives 7, 38, 69 and so on, wrapping at 256: index 8 gives 255 and index 9 gives 286 - 256 = 30.
// As 31 is odd, 256 neighbouring bytes are all different, so a lost or doubled byte shows.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

TEST(Relay, CircuitCarriesAnExchangeBothWays) {
  RelayNode relay;
  auto relay_address = relay.start();
  ClientNode listener, dialer;
  // The handler goes in before the listener can be reached through the relay.
  serve_echo(listener);
  ASSERT_TRUE(listener.listen_via(relay_address));
  auto accepted = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->renewal);
  // The relay runs on its default configuration here, so this also pins the defaults: 120 seconds
  // and 131072 bytes.
  EXPECT_EQ(accepted->limit, (relay::Limit{120, 128 * 1024}));
  auto announced = listener.next_event<swarm::NewListenAddress>();
  ASSERT_TRUE(announced);
  // The announced address stops at /p2p-circuit. circuit() adds the listener's id, which a dialer
  // needs.
  EXPECT_EQ(announced->address, relay_address.with(Component::p2p_circuit()));

  auto connection = dialer.dial(circuit(relay_address, listener.peer()));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ((*connection)->remote_peer(), listener.peer());
  auto out = dialer.next_relay_event<relay::OutboundCircuit>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->peer, listener.peer());
  auto in = listener.next_relay_event<relay::InboundCircuit>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, dialer.peer());
  auto joined = listener.next_event<swarm::ConnectionEstablished>();
  ASSERT_TRUE(joined);
  // The first is the connection to the relay.
  if (!joined->relayed) joined = listener.next_event<swarm::ConnectionEstablished>();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->relayed);
  EXPECT_EQ(joined->limit, (swarm::ConnectionLimit{120, 128 * 1024}));
  // Seen from the listener, the remote address is the relay's with the dialer's id behind it, not
  // a socket address of the dialer.
  EXPECT_EQ(joined->remote_address, circuit(relay_address, dialer.peer()));

  // 20000 bytes need at least five reads of 4096, so the echo loops run several times. Both
  // directions together make 40000 bytes, well under the limit of 131072.
  auto data = pattern(20000);
  // The optional is there because call needs a result type with a default value. The coroutine
  // always fills it, so it can be dereferenced at once.
  auto back =
      *dialer.call([&]() -> Awaitable<std::optional<IoResult<Bytes>>> { co_return co_await echo(*connection, data); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  EXPECT_EQ(relay.circuits(), 1u);
}

// Once a direct connection exists, new exchanges take it, although the
// relayed connection is newer.
TEST(Relay, ADirectConnectionGoesBeforeANewerRelayedOne) {
  RelayNode relay;
  auto relay_address = relay.start();
  ClientNode listener, dialer;
  // The listener gets a direct address as well as the relayed one, so the same peer can be reached
  // in two ways.
  auto direct_address = listener.listen().with(Component::p2p(listener.peer()));
  ASSERT_TRUE(listener.listen_via(relay_address));
  ASSERT_TRUE(listener.next_relay_event<relay::ReservationAccepted>());
  auto direct = dialer.dial(direct_address);
  ASSERT_TRUE(direct) << direct.error().message();
  auto relayed = dialer.dial(circuit(relay_address, listener.peer()));
  ASSERT_TRUE(relayed) << relayed.error().message();
  EXPECT_TRUE((*relayed)->is_relayed());
  auto chosen = dialer.call([&]() -> Awaitable<std::shared_ptr<transport::Connection>> {
    co_return dialer.swarm()->connection(listener.peer());
  });
  // Compares pointers, because both connections lead to the same peer and its id would not tell
  // them apart.
  EXPECT_EQ(chosen, *direct);
  // Without the direct one, the relayed one serves.
  dialer.call([&]() -> Awaitable<bool> {
    (*direct)->close();
    // Waits for the session to end, as the lookup below must no longer find the direct connection.
    co_await (*direct)->session()->wait_closed();
    co_return true;
  });
  chosen = dialer.call([&]() -> Awaitable<std::shared_ptr<transport::Connection>> {
    co_return dialer.swarm()->connection(listener.peer());
  });
  EXPECT_EQ(chosen, *relayed);
}

TEST(Relay, ReservationHasItsFieldsAndAVoucherThatOurClientChecks) {
  relay::HopConfig config;
  // Set explicitly, so that the expiry checked below does not hang on a default.
  config.reservation_ttl = 3600s;
  RelayNode relay(config);
  auto relay_address = relay.start();
  // A plain swarm node has no relay client, so the test sees the relay's message before any code
  // of ours has judged it.
  SwarmNode scripted;
  auto reply = raw_hop(scripted, relay_address, reserve_message());
  ASSERT_TRUE(reply.message) << reply.error.message();
  const auto& m = *reply.message;
  EXPECT_EQ(m.type(), relay::HopMessage::STATUS);
  EXPECT_EQ(m.status(), pb::relay::OK);
  ASSERT_TRUE(m.has_reservation());
  const auto& r = m.reservation();
  // unix_now() runs after the relay has set the expiry and cuts off fractions, hence the 5 seconds
  // of slack around 3600.
  EXPECT_NEAR(static_cast<double>(r.expire()), static_cast<double>(unix_now() + 3600), 5.0);
  ASSERT_EQ(r.addrs_size(), 1);
  // The relay sends its own address with its id but without /p2p-circuit.
  EXPECT_EQ(Multiaddr::from_bytes(bytes(r.addrs(0))).value(), relay_address);
  auto voucher = record::open_voucher(bytes(r.voucher()));
  ASSERT_TRUE(voucher);
  EXPECT_EQ(voucher->relay, relay.peer());
  EXPECT_EQ(voucher->peer, scripted.peer());
  // The signed expiry must equal the plain one in the reservation; only the signed one is covered
  // by the relay's key.
  EXPECT_EQ(voucher->expiration, r.expire());
  EXPECT_EQ(relay::limit_of(m), (relay::Limit{120, 128 * 1024}));
  EXPECT_EQ(relay.reservations(), 1u);

  ClientNode client;
  auto reservation = client.reserve(relay_address);
  ASSERT_TRUE(reservation) << reservation.error();
  EXPECT_TRUE(reservation->voucher);
  ASSERT_EQ(reservation->addresses.size(), 1u);
  EXPECT_EQ(reservation->addresses[0].to_string(), relay_address.to_string());
  // `reply` still holds the scripted peer's connection, so its reservation counts beside the
  // client's.
  EXPECT_EQ(relay.reservations(), 2u);
}

// Works on read_reservation alone, with no nodes. Each bad voucher is wrong in one respect, so its
// error text shows which check refused it.
TEST(Relay, AVoucherForAnotherPeerOrFromAnotherKeyIsRefused) {
  auto relay_key = Ed25519PrivateKey::generate();
  auto relay = PeerId::from_public_key(relay_key.public_key());
  auto local = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  auto stranger = Ed25519PrivateKey::generate();
  const auto expire = unix_now() + 60;
  // The voucher's values are relay, peer and expiration. "another relay" names `local` as relay
  // but is signed by the relay's key, so signer and name disagree. "signed by a stranger" agrees
  // with itself and fails only against the relay we asked. An empty `error` means that the voucher
  // must pass.
  struct Case {
    const char* name;
    Bytes voucher;
    std::string error;
  } cases[] = {
      {"good", record::seal_voucher(relay_key, {relay, local, expire}), ""},
      {"another peer", record::seal_voucher(relay_key, {relay, relay, expire}), "malformed voucher: another peer"},
      {"another relay", record::seal_voucher(relay_key, {local, local, expire}),
       "malformed voucher: voucher not signed by its relay"},
      {"signed by a stranger",
       record::seal_voucher(stranger, {PeerId::from_public_key(stranger.public_key()), local, expire}),
       "malformed voucher: another relay"},
      {"no envelope", {1, 2, 3}, "malformed voucher: voucher envelope invalid"},
  };
  for (const auto& c : cases) {
    // A reply as a relay would send it, with the same expiry as in the voucher, so that the
    // voucher decides the result.
    auto reply = relay::hop_status(pb::relay::OK);
    reply.mutable_reservation()->set_expire(expire);
    reply.mutable_reservation()->set_voucher(text(c.voucher));
    auto read = relay::read_reservation(reply, relay, local, unix_now());
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // A signature over another domain does not open as a voucher.
  auto other = record::seal(relay_key, record::kPeerRecordDomain, record::kVoucherType, {});
  // Key and payload type are those of a real voucher; the domain is what differs.
  EXPECT_FALSE(record::open(other, record::kVoucherDomain, record::kVoucherType));
}

TEST(Relay, ListenerRenewsBeforeExpiryAndKeepsOneReservation) {
  relay::HopConfig config;
  // With a lifetime of 2 seconds the renewal falls well inside the wait for the second event.
  config.reservation_ttl = 2s;
  RelayNode relay(config);
  auto relay_address = relay.start();
  ClientNode listener;
  ASSERT_TRUE(listener.listen_via(relay_address));
  auto first = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->renewal);
  auto second = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->renewal);
  // Expiries are whole seconds, so a renewal within the same second may carry an equal value.
  EXPECT_GE(second->expire, first->expire);
  // The renewal takes the place of the first entry instead of adding one.
  EXPECT_EQ(relay.reservations(), 1u);
}

TEST(Relay, ReservationGoesWithItsConnection) {
  RelayNode relay;
  auto relay_address = relay.start();
  SwarmNode scripted;
  auto reply = raw_hop(scripted, relay_address, reserve_message());
  ASSERT_EQ(status_of(reply), pb::relay::OK);
  ASSERT_EQ(relay.reservations(), 1u);
  scripted.call([&]() -> Awaitable<bool> {
    reply.connection->close();
    co_return true;
  });
  // The relay learns of the close on its own thread and some time later, so the count is polled.
  ASSERT_TRUE(eventually([&] { return relay.reservations() == 0; }));

  ClientNode dialer;
  auto refused = dialer.dial(circuit(relay_address, scripted.peer()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), relay::make_error_code(relay::Errc::refused)) << refused.error().message();
  // The error code only says that the circuit was refused; the event carries the name of the
  // relay's status.
  EXPECT_EQ(denied(dialer), "NO_RESERVATION");
}

// A circuit through a relay that cannot be reached was refused by nobody:
// it fails with the dial's own error, and the denial says so.
TEST(Relay, ACircuitThroughAnUnreachableRelayFailsWithTheDialsError) {
  std::optional<Multiaddr> gone_address;
  {
    // The inner block destroys the relay at its end and so leaves an address where nobody listens.
    RelayNode gone;
    gone_address = gone.start();
  }
  // Only the id of this node is used; it never listens.
  SwarmNode target;
  ClientNode dialer;
  // A plain dial to the same address supplies the error to compare with, so the test does not name
  // a particular one.
  auto direct = dialer.dial(*gone_address);
  ASSERT_FALSE(direct);
  auto failed = dialer.dial(circuit(*gone_address, target.peer()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), relay::make_error_code(relay::Errc::refused));
  EXPECT_EQ(failed.error(), direct.error()) << failed.error().message() << " / " << direct.error().message();
  EXPECT_EQ(denied(dialer), "dial: " + direct.error().message());
}

// A reservation or a circuit beyond one of the relay's caps.
TEST(Relay, CapsAnswerWithTheirCodes) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. Each
    // sets a single cap to 1 and leaves the others at their defaults.
    void (*tweak)(relay::HopConfig&);
    bool circuits;  // the second circuit, not the second reservation
    relay::Status expected;
  } cases[] = {
      {"reservations", [](relay::HopConfig& c) { c.max_reservations = 1; }, false, pb::relay::RESERVATION_REFUSED},
      {"reservations per IP", [](relay::HopConfig& c) { c.max_reservations_per_ip = 1; }, false,
       pb::relay::RESERVATION_REFUSED},
      {"circuits", [](relay::HopConfig& c) { c.max_circuits = 1; }, true, pb::relay::RESOURCE_LIMIT_EXCEEDED},
      {"circuits per peer", [](relay::HopConfig& c) { c.max_circuits_per_peer = 1; }, true,
       pb::relay::RESOURCE_LIMIT_EXCEEDED},
  };
  for (const auto& c : cases) {
    relay::HopConfig config;
    c.tweak(config);
    RelayNode relay(config);
    auto relay_address = relay.start();
    ClientNode first;
    serve_echo(first);
    ASSERT_TRUE(first.listen_via(relay_address)) << c.name;
    ASSERT_TRUE(first.next_relay_event<relay::ReservationAccepted>()) << c.name;
    SwarmNode second;
    if (!c.circuits) {
      EXPECT_EQ(status_of(raw_hop(second, relay_address, reserve_message())), c.expected) << c.name;
      continue;
    }
    ClientNode dialer;
    // The first circuit takes the only place.
    ASSERT_TRUE(dialer.dial(circuit(relay_address, first.peer()))) << c.name;
    // The two dialers are different peers, so under the cap per peer it is `first`, the target of
    // both circuits, that has reached its limit.
    EXPECT_EQ(status_of(raw_hop(second, relay_address, connect_message(first.peer()))), c.expected) << c.name;
  }
}

// The relayed connection under a limit of the relay: it ends (both
// streams reset) once the data or the time is used up.
TEST(Relay, DataAndDurationLimitsResetTheCircuit) {
  struct Case {
    const char* name;
    // Seconds first, then bytes. A 0 leaves that bound out: in the duration case the upgrade still
    // passes with a data limit of 0.
    relay::Limit limit;
    std::size_t bytes;  // sent through the circuit
  } cases[] = {
      {"data", {0, 8 * 1024}, 64 * 1024},
      {"duration", {1, 0}, 0},
  };
  for (const auto& c : cases) {
    relay::HopConfig config;
    config.circuit_limit = c.limit;
    RelayNode relay(config);
    auto relay_address = relay.start();
    ClientNode listener, dialer;
    serve_echo(listener);
    ASSERT_TRUE(listener.listen_via(relay_address));
    ASSERT_TRUE(listener.next_relay_event<relay::ReservationAccepted>());
    auto connection = dialer.dial(circuit(relay_address, listener.peer()));
    ASSERT_TRUE(connection) << c.name;
    auto out = dialer.next_relay_event<relay::OutboundCircuit>();
    ASSERT_TRUE(out);
    // The dialer learns the limit from the relay's answer, so it must match the relay's
    // configuration.
    EXPECT_EQ(out->limit, c.limit) << c.name;
    // The data case sends 65536 bytes against a limit of 8192, so the echo cannot finish. The
    // duration case sends nothing and just lets its second run out.
    if (c.bytes > 0) {
      auto back = *dialer.call([&]() -> Awaitable<std::optional<IoResult<Bytes>>> {
        co_return co_await echo(*connection, pattern(c.bytes));
      });
      EXPECT_FALSE(back) << c.name;
    }
    // The relayed connection ends; the relay's circuit is gone.
    for (;;) {
      // Closings of other connections, such as the one to the relay, are passed over. If the
      // expected one never comes, the wait runs out and the assertion ends the loop.
      auto closed = dialer.next_event<swarm::ConnectionClosed>();
      ASSERT_TRUE(closed) << c.name;
      if (closed->peer == listener.peer()) break;
    }
    EXPECT_TRUE(eventually([&] { return relay.circuits() == 0; })) << c.name;
  }
}

TEST(Relay, SilentTargetGivesConnectionFailed) {
  relay::HopConfig config;
  // Far below the 30 s for which the target's handler sleeps, so the relay has to give up first.
  config.stop_timeout = 200ms;
  RelayNode relay(config);
  auto relay_address = relay.start();
  SwarmNode target;
  target.call([&]() -> Awaitable<bool> {
    target.swarm()->set_handler(std::string(relay::kStopProtocol), [](auto, auto stream, auto) -> Awaitable<void> {
      // The coroutine owns the stream while it sleeps, so the stream stays open with no answer on
      // it. as_tuple turns a cancelled wait into a value instead of an exception.
      boost::asio::steady_timer forever(stream->get_executor(), 30s);
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    });
    co_return true;
  });
  // The reply must stay in scope: it holds the connection on which the reservation depends, and
  // without a reservation the relay would give another status.
  auto reserved = raw_hop(target, relay_address, reserve_message());
  ASSERT_EQ(status_of(reserved), pb::relay::OK);
  SwarmNode dialer;
  EXPECT_EQ(status_of(raw_hop(dialer, relay_address, connect_message(target.peer()))), pb::relay::CONNECTION_FAILED);
  // The failed attempt must not go on taking up a place among the circuits.
  EXPECT_EQ(relay.circuits(), 0u);
}

TEST(Relay, FirstMessagesThatAreNoRequest) {
  relay::HopConfig config;
  // Bounds the silent case, where the relay would otherwise wait for a first message.
  config.first_message_timeout = 200ms;
  RelayNode relay(config);
  auto relay_address = relay.start();
  auto frame = [](const google::protobuf::MessageLite& m) { return pb::encode_length_prefixed(m); };
  relay::HopMessage no_peer;
  no_peer.set_type(relay::HopMessage::CONNECT);
  // The varint's low seven bits are 8 and the next are 39, so the length is 8 + 39 * 128 = 5000.
  Bytes oversize = {0x88, 0x27};  // 5000 announced
  // Only 100 of the announced bytes follow. An answer therefore has to come from the length alone,
  // not after waiting for the body.
  oversize.resize(2 + 100, 0);
  struct Case {
    const char* name;
    // In "malformed" the prefix 0x03 matches the three bytes behind it, so the framing holds and
    // the content is what cannot be parsed.
    Bytes raw;
    relay::Status expected;  // UNUSED: no answer, the stream is reset
  } cases[] = {
      {"malformed", {0x03, 0xff, 0xff, 0xff}, pb::relay::MALFORMED_MESSAGE},
      {"unexpected status", frame(relay::hop_status(pb::relay::OK)), pb::relay::UNEXPECTED_MESSAGE},
      {"connect without peer", frame(no_peer), pb::relay::MALFORMED_MESSAGE},
      {"oversize", oversize, pb::relay::MALFORMED_MESSAGE},
      {"silent", {}, pb::relay::UNUSED},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so that no connection or reset carries over from the one before.
    SwarmNode scripted;
    auto reply = raw_hop(scripted, relay_address, c.raw);
    EXPECT_EQ(status_of(reply), c.expected) << c.name;
    if (c.expected == pb::relay::UNUSED) {
      // Separates a failed read from a reply that merely lacks a status.
      EXPECT_TRUE(reply.error) << c.name;
    }
  }
  EXPECT_EQ(relay.reservations(), 0u);
}

TEST(Relay, ReserveAndConnectOverARelayedConnectionAreRefused) {
  RelayNode first;
  auto first_address = first.start();
  // A second relay, reached only through the first.
  ClientNode second;
  // `server` keeps the hop server alive for the whole test. It is created on the node's thread
  // because it works on that node's swarm.
  auto server = second.call(
      [&]() -> Awaitable<std::shared_ptr<relay::HopServer>> { co_return relay::HopServer::create(second.swarm()); });
  ASSERT_TRUE(second.listen_via(first_address));
  ASSERT_TRUE(second.next_relay_event<relay::ReservationAccepted>());
  ClientNode dialer;
  auto connection = dialer.dial(circuit(first_address, second.peer()));
  ASSERT_TRUE(connection) << connection.error().message();
  // Each request gets a stream of its own on the one relayed connection.
  for (const auto& message : {reserve_message(), connect_message(first.peer())}) {
    auto status = dialer.call([&]() -> Awaitable<relay::Status> {
      auto opened = co_await (*connection)->open_stream(std::string(relay::kHopProtocol));
      // Opening the stream must succeed: the refusal is expected as a status in a reply, not as an
      // unknown protocol.
      if (!opened) {
        // The ASSERT macros return from a void function and so do not fit into a coroutine; the
        // failure is recorded and a status that cannot match is returned.
        ADD_FAILURE() << opened.error().message();
        co_return pb::relay::UNUSED;
      }
      auto ec = co_await transport::write_message(*opened->stream, message);
      if (ec) co_return pb::relay::UNUSED;
      auto reply = co_await relay::read_hop(*opened->stream);
      if (!reply) ADD_FAILURE() << reply.error().message();
      co_return reply ? reply->status() : pb::relay::UNUSED;
    });
    EXPECT_EQ(status, pb::relay::PERMISSION_DENIED);
  }
}

// A scripted relay's stop stream that sends CONNECT and the dialer's first
// upgrade bytes in one write, and takes the target's STATUS off the front
// of what comes back: the target must read exactly one message.
class PipelinedStop final : public transport::ByteStream {
 public:
  // `connect` comes already framed with its length, ready to be put in front of other bytes.
  PipelinedStop(std::shared_ptr<yamux::Stream> stream, Bytes connect)
      : stream_(std::move(stream)), connect_(std::move(connect)) {}
  boost::asio::any_io_executor get_executor() override { return stream_->get_executor(); }
  Awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // The first read takes the STATUS off before passing bytes on, so the upgrade sees only what
    // belongs to it. Any status but OK ends the upgrade with an error.
    if (!status_read_) {
      auto status = co_await relay::read_stop(*stream_);
      if (!status || status->status() != pb::relay::OK)
        co_return Err(make_error_code(transport::Errc::protocol_violation));
      status_read_ = true;
    }
    co_return co_await stream_->read_some(out);
  }
  Awaitable<transport::error_code> write(BytesView data) override {
    // exchange leaves `connect_` empty, so CONNECT goes out once, in the same write as the first
    // upgrade bytes.
    Bytes all = std::exchange(connect_, {});
    all.insert(all.end(), data.begin(), data.end());
    co_return co_await stream_->write(all);
  }
  // Joins the parts and goes through write(), so CONNECT leads whichever of the two the upgrade
  // calls first.
  Awaitable<transport::error_code> write_many(std::span<const BytesView> parts) override {
    Bytes all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    co_return co_await write(all);
  }
  Awaitable<transport::error_code> close_write() override { return stream_->close_write(); }
  void abort() override { stream_->abort(); }

 private:
  std::shared_ptr<yamux::Stream> stream_;
  // Empty once the first write has started.
  Bytes connect_;
  // Set after an OK status; from then on reads go straight to the stream.
  bool status_read_ = false;
};

TEST(Relay, BytesPipelinedAfterTheStopConnectReachTheUpgradeIntact) {
  // The scripted relay grants every reservation.
  SwarmNode scripted;
  scripted.call([&]() -> Awaitable<bool> {
    scripted.swarm()->set_handler(std::string(relay::kHopProtocol), [](auto, auto stream, auto) -> Awaitable<void> {
      // The request is read but not looked at: whatever it asks, the answer is a grant.
      auto request = co_await relay::read_hop_request(*stream);
      if (!request) co_return;
      auto ok = relay::hop_status(pb::relay::OK);
      // The grant carries an expiry and neither voucher nor addresses, and the target's client has
      // to accept it that way.
      ok.mutable_reservation()->set_expire(unix_now() + 3600);
      co_await transport::write_message(*stream, ok);
      co_await stream->close_write();
    });
    co_return true;
  });
  auto relay_address = scripted.listen().with(Component::p2p(scripted.peer()));
  ClientNode target;
  serve_echo(target);
  ASSERT_TRUE(target.listen_via(relay_address));
  ASSERT_TRUE(target.next_relay_event<relay::ReservationAccepted>());

  auto dialer_key = Ed25519PrivateKey::generate();
  auto dialer = PeerId::from_public_key(dialer_key.public_key());
  auto data = pattern(5000);
  auto back = *scripted.call([&]() -> Awaitable<std::optional<IoResult<Bytes>>> {
    // Uses the connection that the target itself opened for its reservation; the lookup gives null
    // if that is gone.
    auto link = scripted.swarm()->connection(target.peer());
    if (!link) co_return Err(make_error_code(transport::Errc::session_closed));
    auto opened = co_await link->open_stream(std::string(relay::kStopProtocol));
    if (!opened) co_return Err(opened.error());
    relay::StopMessage connect;
    connect.set_type(relay::StopMessage::CONNECT);
    // The id must belong to `dialer_key`, with which the upgrade below proves who it is.
    connect.mutable_peer()->set_id(text(dialer.to_bytes()));
    auto raw = std::make_unique<PipelinedStop>(opened->stream, pb::encode_length_prefixed(connect));
    // The scripted node now plays the dialer too: it starts the upgrade with the dialer's key, not
    // with its own.
    transport::UpgradeRequest request{transport::Direction::Outbound,
                                      transport::Role::Initiator,
                                      dialer_key,
                                      target.peer(),
                                      Multiaddr(),
                                      Multiaddr()};
    auto upgraded = co_await transport::upgrade(std::move(raw), request, transport::UpgradeConfig{});
    if (!upgraded) co_return Err(upgraded.error());
    co_return co_await echo(*upgraded, data);
  });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  auto in = target.next_relay_event<relay::InboundCircuit>();
  ASSERT_TRUE(in);
  // The target must report the peer named in CONNECT, not the relay that delivered the stream.
  EXPECT_EQ(in->peer, dialer);
}

TEST(Relay, ReservationKeepsItsConnectionPastTheIdleTimeout) {
  swarm::SwarmConfig quick;
  // Every node of this test gets the short timeout, so none of them holds the connection open
  // merely by its default.
  quick.idle_timeout = 200ms;
  RelayNode relay({}, quick);
  auto relay_address = relay.start();
  ClientNode listener({}, quick), dialer({}, quick);
  serve_echo(listener);
  ASSERT_TRUE(listener.listen_via(relay_address));
  ASSERT_TRUE(listener.next_relay_event<relay::ReservationAccepted>());
  // Several idle timeouts pass without traffic.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay.reservations(), 1u);
  auto connection = dialer.dial(circuit(relay_address, listener.peer()));
  ASSERT_TRUE(connection) << connection.error().message();
  auto back = *dialer.call(
      [&]() -> Awaitable<std::optional<IoResult<Bytes>>> { co_return co_await echo(*connection, pattern(100)); });
  // The circuit has to work as well, since a counted reservation alone would not show that the
  // connection still carries streams.
  EXPECT_TRUE(back);
}

// A relay that takes the hop stream and never answers: every exchange of
// the client ends at its bound, and its event says why.
TEST(Relay, ExchangesWithASilentRelayEndAtTheirBound) {
  SwarmNode silent;
  silent.call([&]() -> Awaitable<bool> {
    silent.swarm()->set_handler(std::string(relay::kHopProtocol), [](auto, auto stream, auto) -> Awaitable<void> {
      boost::asio::steady_timer forever(stream->get_executor(), 30s);
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    });
    co_return true;
  });
  auto relay_address = silent.listen().with(Component::p2p(silent.peer()));
  relay::ClientConfig config;
  // Both bounds lie far below the handler's 30 s, so an exchange that ends in time was ended by
  // the client.
  config.message_timeout = 200ms;
  config.connect_timeout = 300ms;
  ClientNode client(config);
  auto reservation = client.reserve(relay_address);
  ASSERT_FALSE(reservation);
  EXPECT_EQ(reservation.error(), "timeout");
  auto failed = client.next_relay_event<relay::ReservationFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "timeout");

  // An id without any node behind it will do, as the silent relay never reads the request.
  auto target = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  auto dialled = client.dial(circuit(relay_address, target));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), transport::Errc::timeout);
  EXPECT_EQ(denied(client), "timeout");
}

// While the listener lives, a lapsed reservation is made again: after 1 s
// (here 100 ms), doubling up to the maximum, every try an event.
TEST(Relay, LapsedReservationIsMadeAgainWithBackoff) {
  // The relay is made twice from this key and so comes back under the same peer id.
  auto key = Ed25519PrivateKey::generate();
  auto relay = std::make_unique<RelayNode>(relay::HopConfig{}, swarm::SwarmConfig{}, key);
  auto relay_address = relay->start();
  // The address is ip, tcp and p2p in this order, so component 1 holds the port.
  const auto port = *relay_address.components()[1].port();
  relay::ClientConfig config;
  config.retry_first = 100ms;
  config.retry_max = 400ms;
  ClientNode listener(config);
  ASSERT_TRUE(listener.listen_via(relay_address));
  ASSERT_TRUE(listener.next_relay_event<relay::ReservationAccepted>());

  // Destroys the relay with its swarm, which ends the listener's connection and with it the
  // reservation.
  relay.reset();
  auto expired = listener.next_event<swarm::ExpiredListenAddress>();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->address, relay_address.with(Component::p2p_circuit()));
  // The wait doubles from 100 to 200 to 400 ms. The next step would be 800 and is held at
  // `retry_max`, hence 400 twice.
  for (auto retry : {100ms, 200ms, 400ms, 400ms}) {
    auto failed = listener.next_relay_event<relay::ReservationFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->relay, PeerId::from_public_key(key.public_key()));
    EXPECT_EQ(failed->retry_in, retry);
  }
  relay = std::make_unique<RelayNode>(relay::HopConfig{}, swarm::SwarmConfig{}, key);
  // With the old key and the old port the address is the same, so the listener's next try reaches
  // the new relay.
  EXPECT_EQ(relay->start(port), relay_address);
  auto again = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(again);
  // The old reservation had lapsed, so this one counts as new and not as a renewal.
  EXPECT_FALSE(again->renewal);
  EXPECT_EQ(relay->reservations(), 1u);
}

}  // namespace
}  // namespace libp2p::testing
