// make_relay_tcp_transport: its error when the resolver configuration is
// unreadable, and a node built by it that listens through a relay and is
// dialled through it (circuit addresses take the relay client).
#include "protocol/src/p2p/transport.h"

#include <gtest/gtest.h>

#include "libp2p/tests/relay/relay_nodes.h"
#include "tests/support/temp_dir.h"

namespace zarnu_protocol::p2p {
namespace {

using libp2p::testing::ClientNode;
using libp2p::testing::RelayNode;

TEST(Transport, ErrorTexts) {
  zarnu::testing::TempDir dir;
  boost::asio::io_context context;
  auto key = libp2p::Ed25519PrivateKey::generate();
  auto missing = make_relay_tcp_transport(context.get_executor(), key, {}, {}, dir.path() / "resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "[E31000] No such file or directory (os error 2)");
  EXPECT_EQ(error::Error::noise("bad key").text(), "[E31001] bad key");
  EXPECT_EQ(error::Error::discovery(boost::system::error_code(EADDRINUSE, boost::system::system_category())).text(),
            "[E31002] Address already in use (os error 98)");
}

TEST(Transport, CircuitAddressesGoThroughTheRelay) {
  RelayNode relay;
  auto relay_address = relay.start();
  // The node under test, on a context of its own.
  libp2p::testing::SwarmNode host;
  auto built = host.call([&]() -> libp2p::transport::Awaitable<std::optional<RelayTcpTransport>> {
    auto made = make_relay_tcp_transport(host.context().get_executor(), libp2p::Ed25519PrivateKey::generate());
    if (!made) co_return std::nullopt;
    auto listening = made->swarm->listen(relay_address.with(libp2p::Component::p2p_circuit()));
    EXPECT_TRUE(listening);
    co_return std::move(*made);
  });
  ASSERT_TRUE(built);
  ASSERT_TRUE(libp2p::testing::eventually_reserved(relay));

  ClientNode dialer;
  auto peer = built->swarm->local_peer();
  auto connection = dialer.dial(libp2p::testing::circuit(relay_address, peer));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ((*connection)->remote_peer(), peer);
  host.call([&]() -> libp2p::transport::Awaitable<bool> {
    built->relay->close();
    built->swarm->close();
    co_return true;
  });
}

}  // namespace
}  // namespace zarnu_protocol::p2p
