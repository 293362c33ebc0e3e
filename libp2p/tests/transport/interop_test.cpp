// Our transport against js-libp2p (libp2p/interop/peer.mjs) in both
// directions: echo over Noise + yamux, 1 MiB through one stream across many
// window updates, 50 streams at once, and js peers with RSA and secp256k1
// identities.
#include <gtest/gtest.h>

#include <cstring>

#include "libp2p/tests/transport/echo_peer.h"
#include "libp2p/tests/transport/node_peer.h"

namespace libp2p::testing {
namespace {

struct JsListener {
  explicit JsListener(const std::vector<std::string>& extra = {}) : process(args(extra)) {
    auto hello = process.next_line();
    if (!hello) {
      ADD_FAILURE() << "the js peer did not start";
      return;
    }
    peer = (*hello)["peer"].get<std::string>();
    address = (*hello)["addrs"][0].get<std::string>();
  }
  static std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"listen"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  NodePeer process;
  std::string peer;
  std::string address;
};

// We dial the js peer and run `exchanges` echo exchanges of `size` bytes at
// once on one connection.
std::string dial_and_echo(EchoPeer& ours, const JsListener& js, std::size_t size, int exchanges) {
  auto address = Multiaddr::parse(js.address);
  if (!address) return "bad address " + js.address;
  return ours.call([&]() -> transport::Awaitable<std::string> {
    auto connection = co_await ours.transport()->dial(*address);
    if (!connection) co_return "dial: " + connection.error().message();
    if ((*connection)->remote_peer().to_base58() != js.peer) co_return "another peer answered";
    auto pinged = co_await (*connection)->session()->ping();
    if (!pinged) co_return "ping: " + pinged.error().message();
    auto result = co_await echo_many(*connection, size, exchanges);
    (*connection)->close();
    co_return result;
  });
}

TEST(InteropOursDialJs, EchoOneMebibyteAndFiftyStreams) {
  EchoPeer ours;
  JsListener js;
  ASSERT_FALSE(js.address.empty());
  EXPECT_EQ(dial_and_echo(ours, js, 13, 1), "ok");
  EXPECT_EQ(dial_and_echo(ours, js, 1024 * 1024, 1), "ok");
  EXPECT_EQ(dial_and_echo(ours, js, 10000, 50), "ok");
}

// js peers whose identity keys are RSA or secp256k1 (js-libp2p makes no
// peer ids of ECDSA keys); the peer id that the handshake proves must be
// the one js names.
struct KeyCase {
  const char* key;
  const char* id_prefix;  // RSA ids are hashes, secp256k1 ids inline the key
};
const KeyCase kKeyCases[] = {{"rsa", "Qm"}, {"secp256k1", "16Uiu2"}};

TEST(InteropOursDialJs, RsaAndSecp256k1Identities) {
  EchoPeer ours;
  for (const auto& c : kKeyCases) {
    JsListener js({"--key", c.key});
    ASSERT_FALSE(js.address.empty()) << c.key;
    EXPECT_EQ(js.peer.substr(0, std::strlen(c.id_prefix)), c.id_prefix) << c.key;
    EXPECT_EQ(dial_and_echo(ours, js, 5000, 2), "ok") << c.key;
  }
}

// The js peer dials us and runs its test; it prints its verdict and the
// peer id it saw.
struct JsDial {
  JsDial(EchoPeer& ours, const Multiaddr& address, const std::string& test, const std::string& key = "ed25519")
      : process({"dial", address.to_string(), test, "--key", key}) {
    auto line = process.next_line();
    if (!line) {
      ADD_FAILURE() << "no verdict from the js peer";
      return;
    }
    ok = (*line)["ok"].get<bool>();
    if (!(*line)["detail"].is_null()) detail = (*line)["detail"].get<std::string>();
    if (line->contains("remote")) remote = (*line)["remote"].get<std::string>();
    (void)ours;
  }
  NodePeer process;
  bool ok = false;
  std::string detail;
  std::string remote;
};

TEST(InteropJsDialsOurs, EchoOneMebibyteAndFiftyStreams) {
  EchoPeer ours;
  auto address = ours.listen();
  for (const char* test : {"echo", "large", "streams"}) {
    JsDial js(ours, address, test);
    EXPECT_TRUE(js.ok) << test << ": " << js.detail;
    EXPECT_EQ(js.remote, ours.transport()->peer_id().to_base58()) << test;
  }
  EXPECT_EQ(ours.accepted().size(), 3u);
}

TEST(InteropJsDialsOurs, RsaAndSecp256k1Identities) {
  EchoPeer ours;
  auto address = ours.listen();
  for (const auto& c : kKeyCases) {
    JsDial js(ours, address, "echo", c.key);
    EXPECT_TRUE(js.ok) << c.key << ": " << js.detail;
  }
  auto accepted = ours.accepted();
  ASSERT_EQ(accepted.size(), std::size(kKeyCases));
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto text = accepted[i].to_base58();
    EXPECT_EQ(text.substr(0, std::strlen(kKeyCases[i].id_prefix)), kKeyCases[i].id_prefix) << kKeyCases[i].key;
  }
}

// Streams the listener opens on a connection js dialled: our even stream
// ids as the yamux server, and a ping from that side.
TEST(InteropJsDialsOurs, ListenerOpensStreamsOnTheInboundConnection) {
  EchoPeer ours;
  auto address = ours.listen();
  JsDial js(ours, address, "serve");
  ASSERT_TRUE(js.ok) << js.detail;
  auto connections = ours.connections(1);
  ASSERT_EQ(connections.size(), 1u);
  auto result = ours.call([&]() -> transport::Awaitable<std::string> {
    auto pinged = co_await connections[0]->session()->ping();
    if (!pinged) co_return "ping: " + pinged.error().message();
    co_return co_await echo_many(connections[0], 100000, 10);
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace libp2p::testing
