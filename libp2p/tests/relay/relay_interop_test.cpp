// Circuit relay v2 against js-libp2p (libp2p/interop/relay_peer.mjs): our
// client on a js relay (reservation and renewals, dialled by js, dialling
// js), and js peers meeting through our relay. Each exchange is one
// "/zarnu/0.1.0" message echoed back over the relayed connection.
#include <gtest/gtest.h>

#include "libp2p/src/relay/messages.h"
#include "libp2p/src/varint.h"
#include "libp2p/tests/relay/relay_nodes.h"
#include "libp2p/tests/transport/node_peer.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using transport::Awaitable;
using transport::IoResult;

// Each dialling test starts a relay first, lets a listener reserve a place on it, and only then
// starts the dialer, because a circuit needs a standing reservation at its target. JsRelayPeer
// turns the first JSON line of a js process into the id and address that the next process or node
// is given. serve_zarnu and request are the answering and the asking end on our side. Later lines
// of a process tell what it saw, so a test can check both ends of one exchange.
constexpr std::string_view kZarnu = "/zarnu/0.1.0";
// Hex text, 20 digits for 10 bytes. The js process takes it as an argument as it stands, while
// request() decodes it and sends the 10 bytes behind a one-byte length.
const std::string kMessage = "0a0568656c6c6f1201ff";

// A js peer of relay_peer.mjs and its first line ({"peer", "addrs"}).
struct JsRelayPeer {
  // A constructor cannot use the ASSERT macros, so a failed start is recorded and leaves `peer`
  // empty. Tests must assert `peer` before they use `address`.
  explicit JsRelayPeer(const std::vector<std::string>& args) : process("relay_peer.mjs", args) {
    auto hello = process.next_line(30s);
    if (!hello || !hello->contains("peer")) {
      ADD_FAILURE() << "the js peer did not start";
      return;
    }
    peer = PeerId::from_base58((*hello)["peer"].get<std::string>()).value();
    address = Multiaddr::parse((*hello)["addrs"][0].get<std::string>()).value();
  }
  NodePeer process;
  std::optional<PeerId> peer;
  Multiaddr address;  // ends in /p2p/ and its id
};

// One framed message each way on kZarnu: ours echoes.
void serve_zarnu(SwarmNode& node) {
  // The handler is set on the node's own thread, and call returns once it is in place, so a peer
  // that dials afterwards finds it.
  node.call([&node]() -> Awaitable<bool> {
    node.swarm()->set_handler(std::string(kZarnu),
                              [](auto, std::shared_ptr<yamux::Stream> stream, auto) -> Awaitable<void> {
                                auto request = co_await transport::read_frame(*stream, 2048);
                                if (!request) co_return;
                                // read_frame hands back the body without its length prefix, so the
                                // prefix is made anew to give the reply the same framing.
                                Bytes reply = varint::encode(request->size());
                                reply.insert(reply.end(), request->begin(), request->end());
                                auto ec = co_await stream->write(reply);
                                if (!ec) co_await stream->close_write();
                              });
    co_return true;
  });
}

// Takes and returns hex. A failed dial is recorded with its message; a later failure shows only as
// nullopt, which then differs from the expected text.
std::optional<std::string> request(ClientNode& node, const Multiaddr& address, const std::string& hex) {
  auto connection = node.dial(address);
  if (!connection) {
    ADD_FAILURE() << connection.error().message();
    return std::nullopt;
  }
  return node.call([&]() -> Awaitable<std::optional<std::string>> {
    auto opened = co_await (*connection)->open_stream(std::string(kZarnu));
    if (!opened) co_return std::nullopt;
    auto body = from_hex(hex).value();
    Bytes framed = varint::encode(body.size());
    framed.insert(framed.end(), body.begin(), body.end());
    auto ec = co_await opened->stream->write(framed);
    if (ec) co_return std::nullopt;
    auto reply = co_await transport::read_frame(*opened->stream, 2048);
    if (!reply) co_return std::nullopt;
    co_return to_hex(*reply);
  });
}

TEST(RelayInterop, OurClientOnAJsRelayRenewsItsReservation) {
  // The --ttl value keeps the reservation short enough for two renewals to arrive, each within the
  // 30 s that next_relay_event waits.
  JsRelayPeer relay({"relay", "--ttl", "4000"});
  ASSERT_TRUE(relay.peer);
  ClientNode listener;
  ASSERT_TRUE(listener.listen_via(relay.address));
  auto first = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->renewal);
  EXPECT_EQ(first->relay, *relay.peer);
  // js writes the duration in milliseconds where the protocol says seconds:
  // we take the number as it comes.
  EXPECT_EQ(first->limit, (relay::Limit{120000, 128 * 1024}));
  // Two rounds, since a second renewal shows that the first one scheduled another.
  for (int renewal = 0; renewal < 2; ++renewal) {
    auto next = listener.next_relay_event<relay::ReservationAccepted>();
    ASSERT_TRUE(next) << renewal;
    EXPECT_TRUE(next->renewal) << renewal;
  }
}

TEST(RelayInterop, JsDialsUsThroughAJsRelay) {
  JsRelayPeer relay({"relay"});
  ASSERT_TRUE(relay.peer);
  ClientNode listener;
  // Set before listening, so that no circuit can arrive ahead of its handler.
  serve_zarnu(listener);
  ASSERT_TRUE(listener.listen_via(relay.address));
  ASSERT_TRUE(listener.next_relay_event<relay::ReservationAccepted>());
  NodePeer dialer("relay_peer.mjs", {"dial", circuit(relay.address, listener.peer()).to_string(), kMessage});
  auto line = dialer.next_line(30s);
  ASSERT_TRUE(line);
  // If the key is missing, the whole line is compared instead and so appears in the failure
  // output.
  EXPECT_EQ(line->value("response", line->dump()), kMessage);
  // The default is false, so a line without the field fails too.
  EXPECT_EQ(line->value("limited", false), true);
  auto in = listener.next_relay_event<relay::InboundCircuit>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->relay, *relay.peer);
}

TEST(RelayInterop, WeDialAJsListenerThroughAJsRelay) {
  JsRelayPeer relay({"relay"});
  ASSERT_TRUE(relay.peer);
  JsRelayPeer listener({"listen", relay.address.to_string()});
  ASSERT_TRUE(listener.peer);
  EXPECT_EQ(listener.address, circuit(relay.address, *listener.peer));
  ClientNode dialer;
  EXPECT_EQ(request(dialer, listener.address, kMessage), kMessage);
  // The listener's second line; the constructor has taken the first.
  auto seen = listener.process.next_line(30s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value("request", seen->dump()), kMessage);
  auto out = dialer.next_relay_event<relay::OutboundCircuit>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->peer, *listener.peer);
}

TEST(RelayInterop, JsListenerAndDialerMeetThroughOurRelay) {
  RelayNode relay;
  auto relay_address = relay.start();
  JsRelayPeer listener({"listen", relay_address.to_string()});
  ASSERT_TRUE(listener.peer);
  EXPECT_EQ(listener.address, circuit(relay_address, *listener.peer));
  // No wait is needed: the listener has already printed its circuit address, which it has through
  // the reservation.
  EXPECT_EQ(relay.reservations(), 1u);
  NodePeer dialer("relay_peer.mjs", {"dial", listener.address.to_string(), kMessage});
  auto line = dialer.next_line(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("response", line->dump()), kMessage);
  auto seen = listener.process.next_line(30s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value("request", seen->dump()), kMessage);
}

}  // namespace
}  // namespace libp2p::testing
