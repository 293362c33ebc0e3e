// "/zarnu/0.1.0" against js-libp2p (libp2p/interop/swarm_peer.mjs, which
// treats messages as opaque length-prefixed bytes): a request and its
// response in both directions, byte for byte; the four outbound failure
// texts; an idle connection closed and dialled again for the next request.
#include <gtest/gtest.h>

#include "libp2p/tests/swarm/js_swarm_peer.h"
#include "protocol/tests/p2p/rr_node.h"

namespace zarnu_protocol::p2p::testing {
namespace {

using namespace std::chrono_literals;
using libp2p::Multiaddr;
using libp2p::PeerId;
using nlohmann::json;

std::string hex(const Bytes& bytes) { return libp2p::to_hex(bytes); }

// Built afresh from fixed values on each call, so a test can send one copy and later encode
// another to compare the bytes that arrived.
Request pull_request() {
  Request request;
  auto* pull = request.mutable_pull();
  pull->mutable_permissions()->set_share("share");
  pull->mutable_permissions()->set_presentation("presentation");
  pull->set_timestamp(1700000000);
  pull->set_batch(2);
  return request;
}

// The answer the js peer is given as hex at its start, and the one ours sends back when js asks.
// One event is enough to give the message nested fields.
Response pull_response() {
  Response response;
  auto* event = response.mutable_pull()->add_events();
  event->set_sender("sender");
  event->set_content("sealed");
  event->set_timestamp(1700000001);
  return response;
}

using JsPeer = libp2p::testing::JsSwarmPeer;

// js is handed its answer before it starts, so it needs no knowledge of the message format. The
// test compares what js read with our encoding, then what ours decoded, encoded again, with the
// answer js was given.
TEST(RequestResponseInterop, OursAsksJs) {
  JsPeer js({"--mode", "answer", "--answer", hex(encode(pull_response()))});
  ASSERT_FALSE(js.address.empty());
  RrNode ours;
  ours.add_address(js.peer, js.address);
  auto id = ours.send(js.peer, pull_request());
  auto request = js.next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["request"], hex(encode(pull_request())));
  // Events of other kinds are skipped, so a failed exchange shows here as an empty result once the
  // wait runs out.
  auto out = ours.next<ResponseReceived>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, id);
  EXPECT_EQ(encode(out->response), encode(pull_response()));
}

// js only dials here. The request goes to it as hex in a JSON command, and the answer comes back
// as a JSON line.
TEST(RequestResponseInterop, JsAsksOurs) {
  JsPeer js({"--mode", "none"});
  ASSERT_FALSE(js.address.empty());
  RrNode ours;
  // The command carries no separate peer id, so the address has to end in ours.
  auto address = ours.listen().with(libp2p::Component::p2p(ours.peer()));
  json command = {{"cmd", "request"}, {"addr", address.to_string()}, {"hex", hex(encode(pull_request()))}};
  ASSERT_TRUE(js.process.send_line(command.dump()));
  auto in = ours.next<InboundRequest>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, js.peer);
  EXPECT_EQ(encode(in->request), encode(pull_request()));
  EXPECT_TRUE(ours.answer(in->channel, pull_response()));
  auto response = js.next("response");
  ASSERT_TRUE(response) << "no answer reached js";
  EXPECT_EQ((*response)["response"], hex(encode(pull_response())));
  EXPECT_TRUE(ours.next<ResponseSent>());
}

TEST(RequestResponseInterop, FailureTexts) {
  struct Case {
    const char* mode;
    const char* text;
    // Short only where the limit is what the case waits for.
    std::chrono::milliseconds limit;
  };
  // Only "silent" should reach its limit. The 60s of the others is longer than the 30s that next
  // waits by default, so a stalled exchange fails the assertion and cannot pass as a timeout.
  const Case cases[] = {
      {"silent", "Timeout while waiting for a response", 1500ms},
      {"close", "Connection was closed before a response was received", 60s},
      {"none", "The remote supports none of the requested protocols", 60s},
  };
  for (const auto& c : cases) {
    // A new pair for each case, so no connection or known address carries over from the one
    // before.
    JsPeer js({"--mode", c.mode});
    ASSERT_FALSE(js.address.empty());
    RrNode ours(RequestResponseConfig{.request_timeout = c.limit});
    ours.add_address(js.peer, js.address);
    ours.send(js.peer, pull_request());
    auto failure = ours.next<OutboundFailure>();
    ASSERT_TRUE(failure) << c.mode;
    EXPECT_EQ(failure->text, c.text) << c.mode;
  }

  // A js peer that has ended refuses the dial.
  PeerId gone_peer = PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
  Multiaddr gone;
  {
    // The inner scope ends this peer before ours dials, so its id and address are copied out
    // first.
    JsPeer js;
    gone_peer = js.peer;
    gone = js.address;
  }
  RrNode ours;
  ours.add_address(gone_peer, gone);
  ours.send(gone_peer, pull_request());
  auto failure = ours.next<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Failed to dial the requested peer");
}

TEST(RequestResponseInterop, IdleConnectionClosesAndTheNextRequestDialsAgain) {
  JsPeer js({"--answer", hex(encode(pull_response()))});
  ASSERT_FALSE(js.address.empty());
  libp2p::swarm::SwarmConfig swarm;
  // Short, so that each round soon sees its connection close.
  swarm.idle_timeout = 200ms;
  RrNode ours({}, swarm);
  // Added once: the second round has to dial from the address still known after the first
  // connection closed.
  ours.add_address(js.peer, js.address);

  for (int round = 0; round < 2; ++round) {
    ours.send(js.peer, pull_request());
    ASSERT_TRUE(ours.next<ResponseReceived>()) << round;
    // Waiting for the close before the next round ensures that the second request finds no open
    // connection to reuse. An empty cause tells an idle close from a broken connection.
    auto closed = ours.next_event<libp2p::swarm::ConnectionClosed>();
    ASSERT_TRUE(closed) << round;
    EXPECT_FALSE(closed->cause) << closed->cause.message();
  }
  // js saw two connections, one after the other.
  int opened = 0;
  while (auto line = js.process.poll_line()) opened += line->value("connection", "") == "open";
  // Waits only for what the drain above did not yet find: with one "open" counted, it reads one
  // more connection line; with two, none. A third "open" already drained would skip the loop and
  // fail the count below.
  for (int more = opened; more < 2; ++more) {
    auto line = js.next("connection");
    ASSERT_TRUE(line);
    opened += (*line)["connection"] == "open";
  }
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
