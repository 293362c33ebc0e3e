// AutoNAT v1 between our own nodes on loopback: the client against a
// scripted server that answers as each case wants, the client's status
// over a run of answers, and the server's table of rules against scripted
// askers (and one behind a relay).
#include <gtest/gtest.h>

#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/autonat/autonat_nodes.h"
#include "libp2p/tests/relay/relay_nodes.h"
#include "tests/support/free_port.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using autonat::Message;
using autonat::Outcome;
using autonat::Reachability;
using transport::Awaitable;
using Reply = ScriptedServer::Reply;

// Turns raw bytes into the string type in which protobuf holds a bytes field, so the two can be
// compared directly.
std::string text(BytesView b) { return std::string(b.begin(), b.end()); }
Multiaddr tcp(std::uint16_t port) { return Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value(); }

// The scripted server only quotes this address in its answer; nothing dials it, so it need not be
// reachable.
const Multiaddr kReached = Multiaddr::parse("/ip4/198.51.100.7/tcp/4001").value();

// Each case gets a fresh server and client, so every probe starts from the Unknown status. The
// garbage case has a correct length prefix (3) before bytes that are no message. The oversized one
// sends a prefix alone: 0x81 0x40 reads as 1 + 64 * 128 = 8193, and no body follows.
TEST(AutoNatClient, EachAnswerOfAServerAndWhatItMakesOfTheStatus) {
  const struct {
    const char* name;
    Reply reply;
    Outcome outcome;
    autonat::NatStatus status;  // after the probe; Unknown: unchanged
    const char* detail;         // the start of the probe's detail
  } cases[] = {
      {"OK", ScriptedServer::answer(Message::OK, kReached), Outcome::Ok, {Reachability::Public, kReached}, "OK"},
      {"E_DIAL_ERROR",
       ScriptedServer::answer(Message::E_DIAL_ERROR),
       Outcome::DialError,
       {Reachability::Private, std::nullopt},
       "E_DIAL_ERROR: scripted"},
      {"E_DIAL_REFUSED",
       ScriptedServer::answer(Message::E_DIAL_REFUSED),
       Outcome::Refused,
       {},
       "E_DIAL_REFUSED: scripted"},
      {"E_BAD_REQUEST", ScriptedServer::answer(Message::E_BAD_REQUEST), Outcome::Refused, {}, "E_BAD_REQUEST"},
      {"E_INTERNAL_ERROR", ScriptedServer::answer(Message::E_INTERNAL_ERROR), Outcome::Refused, {}, "E_INTERNAL_ERROR"},
      {"OK without an address", ScriptedServer::answer(Message::OK), Outcome::NoAnswer, {}, "OK without an address"},
      {"a DIAL for an answer",
       {Reply::Send, pb::encode_length_prefixed(autonat::dial_request(
                         PeerId::from_public_key(Ed25519PrivateKey::generate().public_key()), {}))},
       Outcome::NoAnswer,
       {},
       "unexpected message"},
      {"silence", {Reply::Silence, {}}, Outcome::NoAnswer, {}, "timeout"},
      {"reset", {Reply::Reset, {}}, Outcome::NoAnswer, {}, ""},
      {"garbage", {Reply::Send, {3, 0xff, 0xff, 0xff}}, Outcome::NoAnswer, {}, ""},
      {"an oversized frame", {Reply::Send, {0x81, 0x40}}, Outcome::NoAnswer, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script of one reply never runs out, as the server keeps its last entry.
    ScriptedServer server({c.reply});
    NatClientNode client;
    const auto listening = client.listen();
    // The default interval of an hour leaves room for a single probe, which the count of one
    // request below relies on.
    auto config = quick_client_config();
    // Silence ends at the time limit: a short one keeps the test short
    // (the others keep the full limit, which a loaded machine may need).
    if (c.reply.kind == Reply::Silence) config.request_timeout = 500ms;
    client.start(config, {server.address()});
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->outcome, c.outcome) << autonat::outcome_name(probe.finished->outcome);
    EXPECT_EQ(probe.finished->server, server.peer());
    // Compared as a prefix, so an empty expected detail accepts any text.
    EXPECT_EQ(probe.finished->detail.substr(0, std::string(c.detail).size()), c.detail) << probe.finished->detail;
    EXPECT_EQ(probe.finished->status, c.status);
    EXPECT_EQ(client.status(), c.status);
    // A client that starts Unknown and ends Unknown must not have announced a change. Otherwise
    // exactly one change is due, from the default status to the expected one, and a newly taken
    // status begins with confidence 0.
    if (c.status.reachability == Reachability::Unknown) {
      EXPECT_TRUE(probe.changes.empty());
    } else {
      ASSERT_EQ(probe.changes.size(), 1u);
      EXPECT_EQ(probe.changes[0].old_status, autonat::NatStatus{});
      EXPECT_EQ(probe.changes[0].new_status, c.status);
      EXPECT_EQ(probe.finished->confidence, 0u);
    }
    // The request named us and our address.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& peer = requests[0].dial().peer();
    // The id travels as the raw bytes of the peer id, not as its base58 text.
    EXPECT_EQ(peer.id(), text(client.peer().to_bytes()));
    ASSERT_EQ(peer.addrs_size(), 1);
    // With no external address added, the listen address is the only one the client has to offer.
    EXPECT_EQ(Multiaddr::from_bytes(as_bytes(peer.addrs(0))).value(), listening);
  }
}

// One client meets thirteen answers in a row. Repeated agreement raises the confidence from 0 to
// 3, where it stays; a refusal changes nothing; each dial error takes one off, and only the error
// that arrives at 0 turns the status to Private. A single OK turns Private back to Public, and an
// OK with a different address replaces the old one and starts again at 0.
TEST(AutoNatClient, StatusFollowsTheObservationsWithConfidence) {
  // Both addresses appear only inside scripted answers, so nobody has to listen on these ports.
  const Multiaddr a = tcp(4001), b = tcp(4002);
  using R = Reachability;
  const struct {
    Reply reply;
    autonat::NatStatus status;
    std::size_t confidence;
    bool changed;
  } steps[] = {
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 0, true},
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 1, false},
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 2, false},
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 3, false},
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 3, false},
      {ScriptedServer::answer(Message::E_DIAL_REFUSED), {R::Public, a}, 3, false},
      {ScriptedServer::answer(Message::E_DIAL_ERROR), {R::Public, a}, 2, false},
      {ScriptedServer::answer(Message::E_DIAL_ERROR), {R::Public, a}, 1, false},
      {ScriptedServer::answer(Message::E_DIAL_ERROR), {R::Public, a}, 0, false},
      {ScriptedServer::answer(Message::E_DIAL_ERROR), {R::Private, std::nullopt}, 0, true},
      {ScriptedServer::answer(Message::E_DIAL_ERROR), {R::Private, std::nullopt}, 1, false},
      // Being reached once outweighs any confidence in not being reached.
      {ScriptedServer::answer(Message::OK, b), {R::Public, b}, 0, true},
      {ScriptedServer::answer(Message::OK, a), {R::Public, a}, 0, true},
  };
  std::vector<Reply> script;
  // Replies are used up in order, one for each request, so step i matches probe i only while every
  // probe sends exactly one request. Probes after the last step get the last reply again, which
  // does no harm.
  for (const auto& s : steps) script.push_back(s.reply);
  ScriptedServer server(script);
  NatClientNode client;
  client.listen();
  // The short interval applies to both the retry and the refresh setting, because the steps pass
  // through Public and Private statuses. The throttle is zero since the same lone server has to be
  // asked every time.
  auto config = quick_client_config(10ms);
  config.throttle_server_period = 0ms;
  client.start(config, {server.address()});
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // Collects events up to the end of this probe, so a status change is counted for the step that
    // caused it.
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->status, steps[i].status) << autonat::debug_form(probe.finished->status);
    EXPECT_EQ(probe.finished->confidence, steps[i].confidence);
    EXPECT_EQ(probe.changes.size(), steps[i].changed ? 1u : 0u);
  }
}

// With 1 external address the request holds that one and then the listen address. With 20 it holds
// the first 16 externals, and the listen address no longer fits.
TEST(AutoNatClient, RequestListsExternalThenListenAddressesWithoutCircuitsAtMostSixteen) {
  // Both rounds share this server, so its request list grows; the check below therefore takes the
  // last entry.
  ScriptedServer server({ScriptedServer::answer(Message::E_DIAL_REFUSED)});
  const auto circuit = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + server.peer().to_base58() + "/p2p-circuit");
  for (std::size_t externals : {1u, 20u}) {
    SCOPED_TRACE(std::to_string(externals) + " external addresses");
    NatClientNode client;
    const auto listening = client.listen();
    std::vector<Multiaddr> expected;
    client.call([&]() -> Awaitable<bool> {
      // The circuit goes in first: if it were not filtered out, it would head the list and take
      // one of the sixteen places. All externals are added before the client starts, because its
      // first probe leaves without delay.
      client.swarm()->add_external_address(circuit.value());
      for (std::size_t i = 0; i < externals; ++i) {
        auto a = Multiaddr::parse("/ip4/203.0.113.5/tcp/" + std::to_string(5000 + i)).value();
        client.swarm()->add_external_address(a);
        if (expected.size() < 16) expected.push_back(a);
      }
      co_return true;
    });
    if (expected.size() < 16) expected.push_back(listening);
    client.start(quick_client_config(), {server.address()});
    ASSERT_TRUE(client.next_probe().finished);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    std::vector<Multiaddr> sent;
    for (const auto& raw : requests.back().dial().peer().addrs())
      sent.push_back(Multiaddr::from_bytes(as_bytes(raw)).value());
    // Compares the order as well as the contents, so externals must come before the listen
    // address.
    EXPECT_EQ(sent, expected);
  }
}

// Each block stops the probe at a different point, and each must still produce a ProbeFinished.
// The outcome, with the prefix of the detail where one is checked, tells how far the probe got.
TEST(AutoNatClient, NoServerAndNoAnswerEndTheProbeToo) {
  // Nobody to ask.
  {
    NatClientNode client;
    client.listen();
    client.start(quick_client_config());
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->outcome, Outcome::NoServer);
    EXPECT_FALSE(probe.finished->server);
  }
  // A server that does not speak AutoNAT.
  {
    // A plain node accepts the connection but has no handler for the AutoNAT protocol, so the
    // failure comes when the stream is opened and not when dialling.
    SwarmNode mute;
    const auto address = mute.listen().with(Component::p2p(mute.peer()));
    NatClientNode client;
    client.listen();
    client.start(quick_client_config(), {address});
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->outcome, Outcome::NoAnswer);
    EXPECT_EQ(probe.finished->detail.rfind("stream: ", 0), 0u) << probe.finished->detail;
  }
  // A server that cannot be dialled.
  {
    NatClientNode client;
    client.listen();
    // Nobody listens on the port and the peer id is freshly made, so the probe fails before there
    // is any stream to open.
    const auto nobody = tcp(zarnu::testing::free_port())
                            .with(Component::p2p(PeerId::from_public_key(Ed25519PrivateKey::generate().public_key())));
    client.start(quick_client_config(), {nobody});
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->outcome, Outcome::NoAnswer);
    EXPECT_EQ(probe.finished->detail.rfind("dial: ", 0), 0u) << probe.finished->detail;
  }
  // Nothing to ask about: we listen nowhere.
  {
    // The server has an OK ready, so asking it would give a different outcome; its empty request
    // list shows that the client stopped before contacting it.
    ScriptedServer server({ScriptedServer::answer(Message::OK, kReached)});
    NatClientNode client;
    client.start(quick_client_config(), {server.address()});
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->outcome, Outcome::NoAddresses);
    EXPECT_TRUE(server.requests().empty());
  }
}

// A server of ours on its own swarm.
class NatServerNode : public ClientNode {
 public:
  // Takes the swarm settings apart from the AutoNAT ones so that a test can shorten the idle
  // limit. The server is created through call(), like everything else here that touches a swarm.
  explicit NatServerNode(autonat::ServerConfig config, swarm::SwarmConfig swarm_config = {})
      : ClientNode({}, std::move(swarm_config)) {
    server_ = call([this, config]() -> Awaitable<std::shared_ptr<autonat::Server>> {
      co_return autonat::Server::create(swarm(), config);
    });
  }

 private:
  // Keeps the server object alive as long as the node. Being a member of the derived class, this
  // reference is dropped before the ClientNode base is destroyed.
  std::shared_ptr<autonat::Server> server_;
};

// On loopback each asker has a non-global address, so tests that want a real dial-back pass true.
// The other settings keep their defaults.
autonat::ServerConfig private_dialback(bool allow) {
  autonat::ServerConfig config;
  config.allow_private_dialback = allow;
  return config;
}

// No server is handed to the client here: it has to find one among its connected peers. The two
// rounds differ only in only_global_ips, so that setting alone decides whether the loopback peer
// is asked.
TEST(AutoNatClient, ConnectedPeersServeWhenTheirAddressMayTell) {
  for (bool only_global : {true, false}) {
    SCOPED_TRACE(only_global ? "only global" : "any address");
    NatServerNode server(private_dialback(true));
    const auto server_address = server.listen().with(Component::p2p(server.peer()));
    NatClientNode client;
    const auto listening = client.listen();
    // Connected and identified before the first probe: the server serves AutoNAT.
    client.call([&]() -> Awaitable<bool> { co_return bool(co_await client.swarm()->dial(server_address)); });
    // Waits until the peer has been identified, since a connection alone does not tell the client
    // which protocols the other side serves. A probe started earlier could find no server in
    // either round.
    auto identified = client.next_event<swarm::Identified>();
    ASSERT_TRUE(identified);
    auto config = quick_client_config();
    config.only_global_ips = only_global;
    client.start(config);
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    if (only_global) {
      // A loopback peer is no witness of how others see us.
      EXPECT_EQ(probe.finished->outcome, Outcome::NoServer);
    } else {
      EXPECT_EQ(probe.finished->outcome, Outcome::Ok) << probe.finished->detail;
      EXPECT_EQ(probe.finished->server, server.peer());
      // The dial-back went to the listed port at the observed IP, which on loopback gives the
      // listen address again.
      EXPECT_EQ(probe.finished->status, (autonat::NatStatus{Reachability::Public, listening}));
    }
  }
}

// What a scripted asker got back.
struct Asked {
  // Exactly one of the two is meaningful: error is set on every path that leaves reply empty, and
  // stays at its default when a message was read.
  std::optional<Message> reply;
  transport::error_code error;
};

// `asker` sends `raw` on a new AutoNAT stream to `server` (a direct or a
// circuit address) and reads one message back.
Asked ask(ClientNode& asker, const Multiaddr& server, const Bytes& raw) {
  // The bytes are written as given, with no framing added, so a caller can send malformed input
  // and must supply the length prefix itself. A failure at any stage ends the exchange and is
  // returned as the error.
  return asker.call([&]() -> Awaitable<Asked> {
    Asked asked;
    auto made = co_await asker.swarm()->dial(server);
    if (!made) {
      asked.error = made.error();
      co_return asked;
    }
    auto opened = co_await (*made)->open_stream(std::string(autonat::kProtocol));
    if (!opened) {
      asked.error = opened.error();
      co_return asked;
    }
    auto stream = opened->stream;
    auto ec = co_await stream->write(raw);
    if (ec) {
      asked.error = ec;
      co_return asked;
    }
    auto reply = co_await autonat::read_message(*stream);
    if (reply) {
      asked.reply = std::move(*reply);
    } else {
      asked.error = reply.error();
    }
    // Closed only after the read, and the result is ignored because the answer or error is already
    // recorded.
    co_await stream->close_write();
    co_return asked;
  });
}

// Only builds the request bytes, length prefix included; nothing is dialled. The peer is the id
// the request claims, which may differ from that of the node sending it.
Bytes dial(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  return pb::encode_length_prefixed(autonat::dial_request(peer, addresses));
}

// The asker of the server table: our node with its listen address, a
// second node at another port, and ports where nobody listens.
struct AskerWorld {
  // Members are initialised in the order of their declaration, so each node must stay declared
  // above the address obtained from its listen().
  AskerWorld() : listening(asker.listen()), other_address(other.listen()) {
    while (closed.size() < 16) {
      auto port = zarnu::testing::free_port();
      // A free port can be offered twice, as nothing holds it in between. The sixteen must differ:
      // the server merges equal addresses, and a duplicate would let the seventeenth move up into
      // the part that is dialled.
      if (std::ranges::find(closed, tcp(port)) == closed.end()) closed.push_back(tcp(port));
    }
  }
  ClientNode asker;
  Multiaddr listening;
  SwarmNode other;
  Multiaddr other_address;
  std::vector<Multiaddr> closed;
};

TEST(AutoNatServer, RulesOfTheDialBack) {
  AskerWorld world;
  const PeerId& asker = world.asker.peer();
  // Component 1 of /ip4/.../tcp/... is the tcp part, the one that carries the port.
  const auto port = *world.listening.components()[1].port();
  const auto stranger = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  // The only address that would answer sits behind sixteen closed ones, so a dial error proves
  // that the server never got to it.
  std::vector<Multiaddr> seventeen = world.closed;
  seventeen.push_back(world.listening);
  // The text is matched as a prefix, so an empty one accepts anything. A missing address is itself
  // an expectation: the response must then carry none.
  struct Expect {
    Message::ResponseStatus status;
    std::string text;
    std::optional<Multiaddr> address = std::nullopt;
  };
  const struct {
    const char* name;
    bool allow_private;
    Bytes request;
    std::vector<Expect> replies;  // one request each
  } cases[] = {
      {"switch off", false, dial(asker, {world.listening}), {{Message::E_DIAL_REFUSED, "non-global address"}}},
      {"switch on", true, dial(asker, {world.listening}), {{Message::OK, "", world.listening}}},
      {"foreign IP: the observed one is dialled, the port kept",
       true,
       dial(asker, {Multiaddr::parse("/ip4/8.8.8.8/tcp/" + std::to_string(port)).value()}),
       {{Message::OK, "", world.listening}}},
      {"17 addresses: the 17th is not dialled",
       true,
       dial(asker, seventeen),
       {{Message::E_DIAL_ERROR, "dial-back failed: Connection refused"}}},
      {"4th request in a period",
       true,
       dial(asker, {world.listening}),
       {{Message::OK, "", world.listening},
        {Message::OK, "", world.listening},
        {Message::OK, "", world.listening},
        {Message::E_DIAL_REFUSED, "too many requests"}}},
      {"foreign peer.id", true, dial(stranger, {world.listening}), {{Message::E_BAD_REQUEST, "peer id mismatch"}}},
      {"closed port",
       true,
       dial(asker, {world.closed[0]}),
       {{Message::E_DIAL_ERROR, "dial-back failed: Connection refused"}}},
      {"another peer at the port", true, dial(asker, {world.other_address}), {{Message::E_DIAL_ERROR, ""}}},
      {"circuits and other transports are not dialled",
       true,
       dial(asker, {world.listening.with(Component::p2p(stranger)).with(Component::p2p_circuit()),
                    Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1").value(),
                    world.listening.with(Component::p2p(stranger))}),
       {{Message::E_DIAL_REFUSED, "no dialable addresses"}}},
      {"no addresses", true, dial(asker, {}), {{Message::E_DIAL_REFUSED, "no dialable addresses"}}},
      {"a DIAL_RESPONSE for a request",
       true,
       pb::encode_length_prefixed(autonat::dial_response(Message::OK, "")),
       {{Message::E_BAD_REQUEST, "no dial request"}}},
      {"garbage", true, {3, 0xff, 0xff, 0xff}, {{Message::E_BAD_REQUEST, "malformed message"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = private_dialback(c.allow_private);
    // The period outlasts the test: the throttle case does not hang on the clock.
    config.throttle_period = 1h;
    // A new server for every row, so that requests counted against the asker in one row cannot
    // throttle the next.
    NatServerNode server(config);
    const auto server_address = server.listen().with(Component::p2p(server.peer()));
    for (const auto& expect : c.replies) {
      auto asked = ask(world.asker, server_address, c.request);
      // Even garbage and refused requests must get an answer, so a missing reply fails the row
      // whatever status it expects.
      ASSERT_TRUE(asked.reply) << asked.error.message();
      ASSERT_EQ(asked.reply->type(), Message::DIAL_RESPONSE);
      const auto& response = asked.reply->dial_response();
      EXPECT_EQ(response.status(), expect.status) << autonat::status_name(response.status());
      EXPECT_EQ(response.status_text().substr(0, expect.text.size()), expect.text) << response.status_text();
      if (expect.address) {
        EXPECT_EQ(Multiaddr::from_bytes(as_bytes(response.addr())).value(), *expect.address);
        // The dial-back came on a connection of its own, from a port that
        // is not the server's, and left again.
        auto back = world.asker.next_event<swarm::ConnectionEstablished>();
        // The asker serves all rows, and its event queue also holds the outbound connections made
        // by ask(). These are skipped until the inbound one appears; each OK takes one such event,
        // so repeated requests each need a dial-back of their own.
        while (back && back->direction != transport::Direction::Inbound) {
          back = world.asker.next_event<swarm::ConnectionEstablished>();
        }
        ASSERT_TRUE(back);
        // The dial-back arrives under a peer id other than the server's, so the asker does not see
        // it as a second connection from the same peer.
        EXPECT_NE(back->peer, server.peer());
        EXPECT_NE(back->remote_address.components()[1].port(), server_address.components()[1].port());
      } else {
        EXPECT_FALSE(response.has_addr());
      }
    }
  }
}

TEST(AutoNatServer, RefusesOverARelay) {
  RelayNode relay;
  const auto relay_address = relay.start();
  // Private dial-back is allowed and the asker lists an address that can be reached, so the
  // relayed connection is the only reason left to refuse.
  NatServerNode server(private_dialback(true));
  ASSERT_TRUE(server.listen_via(relay_address));
  // The relay has to accept the reservation before anyone can reach the server through it, so the
  // asker dials only after this event.
  ASSERT_TRUE(server.next_relay_event<relay::ReservationAccepted>());
  ClientNode asker;
  const auto listening = asker.listen();
  auto asked = ask(asker, circuit(relay_address, server.peer()), dial(asker.peer(), {listening}));
  ASSERT_TRUE(asked.reply) << asked.error.message();
  EXPECT_EQ(asked.reply->dial_response().status(), Message::E_DIAL_REFUSED);
  EXPECT_EQ(asked.reply->dial_response().status_text(), "relayed connection");
}

// A dial-back that outlasts the server's idle limit (here a listener that
// takes the connection and never speaks): the asker's connection stays
// open for the answer.
TEST(AutoNatServer, HoldsTheAskersConnectionThroughTheDialBack) {
  // The context is never run and nothing calls accept: the system completes the TCP connection
  // from the listen backlog, but no byte is ever sent back. Port 0 lets the system choose a free
  // port.
  boost::asio::io_context silent_context;
  boost::asio::ip::tcp::acceptor silent(silent_context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto config = private_dialback(true);
  // The dial-back is given 2 s against an idle limit of 300 ms, so the limit passes several times
  // over while the asker's connection has nothing to carry.
  config.dial_timeout = 2s;
  swarm::SwarmConfig short_idle;
  short_idle.idle_timeout = 300ms;
  NatServerNode server(config, short_idle);
  const auto server_address = server.listen().with(Component::p2p(server.peer()));
  NatClientNode client;
  client.call([&]() -> Awaitable<bool> {
    // The client doesn't listen, so this external address is the only one in its request and the
    // server's dial-back goes to the silent port.
    client.swarm()->add_external_address(tcp(silent.local_endpoint().port()));
    co_return true;
  });
  client.start(quick_client_config(), {server_address});
  auto probe = client.next_probe();
  ASSERT_TRUE(probe.finished);
  // DialError means that the server's answer arrived. Had the connection been closed for idleness
  // during the wait, the probe would have ended without an answer.
  EXPECT_EQ(probe.finished->outcome, Outcome::DialError) << probe.finished->detail;
}

// Calls the address selection directly, with no nodes or connections, so public addresses can be
// used without anything being dialled.
TEST(AutoNatServer, AddressesAtTheObservedIpAtMostSixteen) {
  const auto asker = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  // The address the request is seen to come from. Its IP replaces the listed ones; its port,
  // 51000, appears in no result.
  const autonat::Requester from{asker, Multiaddr::parse("/ip4/8.8.4.4/tcp/51000").value()};
  std::vector<Multiaddr> listed;
  for (int i = 0; i < 20; ++i) {
    listed.push_back(Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(4000 + i)).value());
  }
  // Put in front, this makes 21 entries, of which two come out as port 4000. Merging them leaves
  // ports 4000 to 4019, and the limit keeps 4000 to 4015. A limit applied before the merging would
  // leave only fifteen.
  listed.insert(listed.begin(), Multiaddr::parse("/dns4/example.com/tcp/4000/p2p/" + asker.to_base58()).value());
  const auto request = autonat::dial_request(asker, listed);
  const autonat::ServerConfig config;
  auto addresses = autonat::dial_back_addresses(request, from, config);
  ASSERT_TRUE(addresses) << addresses.error().text;
  ASSERT_EQ(addresses->size(), 16u);
  // The DNS form and the first plain one name the same port: one dial.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ((*addresses)[i].to_string(), "/ip4/8.8.4.4/tcp/" + std::to_string(4000 + i));
  }
  // A peer id left out is no mismatch; a type left out reads as DIAL.
  auto bare = request;
  // Works on a copy, because the complete request is used again for the refusal below.
  bare.clear_type();
  bare.mutable_dial()->mutable_peer()->clear_id();
  EXPECT_TRUE(autonat::dial_back_addresses(bare, from, config));
  // An asker at a non-global address is refused without the switch.
  const autonat::Requester near{asker, Multiaddr::parse("/ip4/192.168.1.20/tcp/51000").value()};
  auto refused = autonat::dial_back_addresses(request, near, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (autonat::Refusal{Message::E_DIAL_REFUSED, "non-global address"}));
}

}  // namespace
}  // namespace libp2p::testing
