// The keeper connection against js-libp2p as the keeper
// (libp2p/interop/swarm_peer.mjs), both in a namespace of their own: what
// `send_request` gives, and which lines it prints, for every way a keeper
// can answer or fail to; and requests held by the keeper and answered
// last-first.
#include <gtest/gtest.h>

#include <future>

#include "libp2p/tests/swarm/js_swarm_peer.h"
#include "protocol/src/client/connection/event_loop.h"
#include "protocol/tests/client/connection/connection_site.h"
#include "protocol/tests/p2p/rr_node.h"

namespace zarnu_protocol::client::connection::testing {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::JsSwarmPeer;
using p2p::testing::error_response;
using p2p::testing::pass_request;
using zarnu::testing::Namespace;
using zarnu::testing::Topology;

// Registered during static initialisation, so that the environment is set up before the first test
// runs. The variable exists to make the call happen.
const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);
const bool coloured = force_colours();

// The contents are fixed, so the bytes given to the js peer and the response expected from the
// connection are the same when built separately.
p2p::Response pull_response() {
  p2p::Response response;
  auto* event = response.mutable_pull()->add_events();
  event->set_sender("sender");
  event->set_content("sealed");
  event->set_timestamp(1700000001);
  return response;
}

// Whether `lines` holds every one of `expected`, whole and in this order.
::testing::AssertionResult in_order(const std::string& lines, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = lines.find(line, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing " << line << "in\n" << lines;
    // The search goes on behind the match, so a line expected twice must be printed twice. Other
    // lines may stand in between.
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

using ConnectionInterop = InOwnNamespace;

// Each case gets a js process and a connection of its own, so a keeper that closed or stayed
// silent cannot affect the next case.
TEST_F(ConnectionInterop, WhatEachKindOfKeeperGives) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // What the caller gets: a response, or an Error whose desc begins so.
    std::optional<p2p::Response> answer;
    std::string desc;
    // After "Send request - ": the answer's line, then the alarm, if any.
    bool received;
    // An empty alarm also means that no red text may appear at all.
    std::string alarm;
  };
  const auto bytes = libp2p::to_hex(p2p::encode(pull_response()));
  // The size case sends 1048576 + 1 = 1048577 bytes, one over the limit. The empty and the unknown
  // message do arrive, so they print the received line and then an alarm, while the failed
  // exchanges print the alarm alone.
  const Case cases[] = {
      {"answers", {"--answer", bytes}, pull_response(), "", true, ""},
      {"silent", {"--mode", "silent"}, std::nullopt, "Timeout while waiting for a response", false, "Response failure"},
      {"closes",
       {"--mode", "close"},
       std::nullopt,
       "Connection was closed before a response was received",
       false,
       "Response failure"},
      {"lacks the protocol",
       {"--mode", "none"},
       std::nullopt,
       "The remote supports none of the requested protocols",
       false,
       "Response failure"},
      {"answers over 1 MiB",
       {"--mode", "big", "--size", std::to_string(p2p::kMaxMessageSize + 1)},
       std::nullopt,
       "The exchange failed: Received data size (1048577 bytes) exceeds maximum (1048576 bytes)",
       false,
       "Response failure"},
      {"answers an empty message", {"--mode", "empty"}, std::nullopt, kUnexpectedResponse, true, "Unexpected response"},
      {"answers a kind we do not know",
       {"--mode", "unknown"},
       std::nullopt,
       kUnexpectedResponse,
       true,
       "Unexpected response"},
  };
  for (const auto& c : cases) {
    JsSwarmPeer js(c.args, host->command({}));
    ASSERT_FALSE(js.address.empty()) << c.what;
    // The short timeout set below keeps the silent case to about a second and a half.
    Settings settings = quick();
    // Only the silent keeper waits for it.
    settings.behaviour.zarnu.request_timeout = 1500ms;
    Connection connection(settings);
    const auto secret = fresh_secret();
    ASSERT_TRUE(site->open(connection, secret, record(js.address.to_string(), js.peer)).ok()) << c.what;

    ::testing::internal::CaptureStdout();
    // The capture begins after `open`, so the lines that opening prints are not part of the
    // comparison.
    auto answer = site->send(connection, pass_request(c.what));
    const auto lines = ::testing::internal::GetCapturedStdout();
    // A failed exchange still gives an ok result: the failure is told in a response that holds an
    // Error.
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().text();
    if (c.answer) {
      // Protobuf messages have no equality operator, so their encoded bytes are compared.
      EXPECT_EQ(p2p::encode(*answer), p2p::encode(*c.answer)) << c.what;
    } else {
      // The description has to match as a whole.
      EXPECT_EQ(answer->error().desc(), c.desc) << c.what;
    }
    const auto local = peer_of(secret);
    // The request line names the local peer first. The received line and the alarm name the keeper
    // first.
    std::vector<std::string> expected = {expected_line("Send request - " + exchange_text(local, js.peer))};
    if (c.received) expected.push_back(expected_line("Response received - " + exchange_text(js.peer, local)));
    if (!c.alarm.empty()) expected.push_back(expected_alarm(c.alarm + " - " + exchange_text(js.peer, local)));
    EXPECT_TRUE(in_order(lines, expected)) << c.what;
    if (c.alarm.empty()) {
      EXPECT_EQ(lines.find("\x1b[1m\x1b[38;2;128;000;000m"), std::string::npos) << lines;
    }
  }
}

TEST_F(ConnectionInterop, AKeeperThatIsGoneCannotBeDialled) {
  // Held in an optional so that the process can be ended in the middle of the test. Its peer id
  // and address are copied out before that.
  std::optional<JsSwarmPeer> js;
  js.emplace(std::vector<std::string>{}, host->command({}));
  ASSERT_FALSE(js->address.empty());
  const auto peer = js->peer;
  const auto address = js->address;
  js.reset();

  Connection connection(quick());
  const auto secret = fresh_secret();
  // Opening succeeds with nobody at the address, so the failed dial shows up in the first request
  // instead.
  ASSERT_TRUE(site->open(connection, secret, record(address.to_string(), peer)).ok());
  ::testing::internal::CaptureStdout();
  auto answer = site->send(connection, pass_request("anyone there"));
  const auto lines = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->error().desc(), "Failed to dial the requested peer");
  EXPECT_TRUE(in_order(lines, {expected_alarm("Response failure - " + exchange_text(peer, peer_of(secret)))}));
}

TEST_F(ConnectionInterop, RequestsHeldAndAnsweredLastFirstEachReachTheirCaller) {
  constexpr int kHeld = 8;
  // The number given to the peer must equal the number of requests started below, because the peer
  // holds them until it has that many.
  JsSwarmPeer js({"--mode", "hold", "--hold", std::to_string(kHeld)}, host->command({}));
  ASSERT_FALSE(js.address.empty());
  Connection connection(quick());
  ASSERT_TRUE(site->open(connection, fresh_secret(), record(js.address.to_string(), js.peer)).ok());

  std::vector<p2p::Request> requests;
  std::vector<std::future<std::optional<Answer>>> callers;
  for (int i = 0; i < kHeld; ++i) {
    requests.push_back(pass_request("caller " + std::to_string(i)));
    // The request is copied into the closure. A reference into `requests` would dangle when the
    // vector grows.
    callers.push_back(site->start([&connection, request = requests.back()]() -> boost::asio::awaitable<Answer> {
      co_return co_await connection.send_request(request);
    }));
  }
  for (int i = 0; i < kHeld; ++i) {
    auto answer = *callers[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // js answers each with the hex of the request it got.
    EXPECT_EQ(answer->error().desc(), libp2p::to_hex(p2p::encode(requests[i]))) << i;
  }
}

}  // namespace
}  // namespace zarnu_protocol::client::connection::testing
