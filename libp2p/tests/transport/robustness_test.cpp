// What a misbehaving peer costs: each malformed input drops its own
// connection at once and the listener goes on serving others; a peer that
// stalls mid-negotiation is cut off when the negotiation time runs out, in
// either direction.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/src/transport/multistream.h"
#include "libp2p/src/transport/secure_channel.h"
#include "libp2p/tests/test_util.h"
#include "libp2p/tests/transport/echo_peer.h"

namespace libp2p::testing {
namespace {

namespace asio = boost::asio;
using transport::Awaitable;

// How far the scripted peer gets honestly before it sends its bytes.
enum class Stage {
  Raw,      // nothing: the bytes are the first on the TCP connection
  Noise,    // "/noise" agreed; the bytes are handshake frames
  Secured,  // handshake done; the bytes go raw on TCP, outside the channel
  Muxed,    // "/yamux/1.0.0" agreed inside the channel; the bytes go through it
};

struct Attack {
  const char* name;
  Stage stage;
  std::string hex;
};

asio::ip::tcp::endpoint endpoint_of(const Multiaddr& address) {
  const auto& parts = address.components();
  return {asio::ip::make_address(parts[0].value_text()), *parts[1].port()};
}

// Until the other side closes: "closed", or "still open" after `limit`.
Awaitable<std::string> closed_within(transport::ByteStream& stream, std::chrono::milliseconds limit) {
  transport::Deadline deadline(stream, limit);
  std::vector<std::uint8_t> sink(4096);
  for (;;) {
    auto n = co_await stream.read_some(sink);
    if (!n) break;
  }
  co_return deadline.expired() ? "still open" : "closed";
}

Awaitable<std::string> attack(Multiaddr target, Stage stage, Bytes bytes) {
  auto executor = co_await asio::this_coro::executor;
  auto raw = std::make_unique<transport::TcpStream>(asio::ip::tcp::socket(executor));
  auto [ec] = co_await raw->socket().async_connect(endpoint_of(target), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "connect: " + ec.message();
  const auto limit = std::chrono::milliseconds(3000);
  if (stage == Stage::Raw) {
    if (co_await raw->write(bytes)) co_return "write failed";
    co_return co_await closed_within(*raw, limit);
  }
  const std::string noise_proposal[] = {"/noise"};
  if (!co_await multistream::select(*raw, noise_proposal)) co_return "no /noise";
  if (stage == Stage::Noise) {
    if (co_await raw->write(bytes)) co_return "write failed";
    co_return co_await closed_within(*raw, limit);
  }
  auto key = Ed25519PrivateKey::generate();
  const std::span<const std::string> no_muxers;
  const std::optional<PeerId> anyone;
  auto secured = co_await noise::handshake(*raw, noise::Role::Initiator, key, no_muxers, anyone);
  if (!secured) co_return "handshake: " + secured.error().message();
  if (stage == Stage::Secured) {
    if (co_await raw->write(bytes)) co_return "write failed";
    co_return co_await closed_within(*raw, limit);
  }
  noise::SecureChannel channel(std::move(raw), secured->send, secured->receive);
  const std::string yamux_proposal[] = {"/yamux/1.0.0"};
  if (!co_await multistream::select(channel, yamux_proposal)) co_return "no /yamux/1.0.0";
  if (co_await channel.write(bytes)) co_return "write failed";
  co_return co_await closed_within(channel, limit);
}

TEST(Robustness, MalformedInputDropsThatConnectionOnly) {
  const std::string header = "132f6d756c746973747265616d2f312e302e300a";
  // A real ephemeral key, so that the first handshake message is sound.
  const std::string msg1 = "0020 358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254";
  const Attack cases[] = {
      {"multistream line without newline", Stage::Raw, header + "05 68656c6c6f"},
      {"multistream message over 1024 bytes", Stage::Raw, header + "ff7f"},
      {"no multistream header", Stage::Raw, "07 2f6e6f6973650a"},
      {"empty multistream message", Stage::Raw, header + "00"},
      {"third Noise message of garbage", Stage::Noise, msg1 + "0060" + std::string(192, 'a')},
      {"short first Noise message", Stage::Noise, "0004 01020304"},
      {"Noise frame that does not decrypt", Stage::Secured, "0020" + std::string(64, '7')},
      {"Noise frame shorter than its tag", Stage::Secured, "0004 01020304"},
      {"oversize yamux data frame", Stage::Muxed, "00 00 0001 00000001 00100000"},
      {"unknown yamux frame type", Stage::Muxed, "00 07 0000 00000001 00000000"},
      {"yamux version 1", Stage::Muxed, "01 00 0001 00000001 00000000"},
      {"stream id of the wrong parity", Stage::Muxed, "00 01 0001 00000002 00000000"},
      {"ping on a stream", Stage::Muxed, "00 02 0001 00000005 00000000"},
      {"unknown yamux flag", Stage::Muxed, "00 01 0011 00000001 00000000"},
  };
  EchoPeer ours;
  auto address = ours.listen();
  for (const auto& c : cases) {
    auto bytes = H(c.hex);
    auto outcome = ours.call([&]() -> Awaitable<std::string> { co_return co_await attack(address, c.stage, bytes); });
    EXPECT_EQ(outcome, "closed") << c.name;
  }
  // The listener is unharmed: a sound peer still gets its echo.
  EchoPeer client;
  auto result = client.call([&]() -> Awaitable<std::string> {
    auto connection = co_await client.transport()->dial(address);
    if (!connection) co_return "dial: " + connection.error().message();
    co_return co_await echo_over(*connection, pattern(70000, 3));
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(ours.accepted().size(), 6u + 1u);  // the yamux cases got as far as a connection, and the sound peer
}

transport::TransportConfig short_negotiation() {
  transport::TransportConfig config;
  config.upgrade.negotiation_timeout = std::chrono::milliseconds(300);
  return config;
}

// A peer that stops mid-way through multistream-select or the handshake is
// cut off once the negotiation time is up.
TEST(Robustness, StalledInboundNegotiationIsCutOff) {
  EchoPeer ours(short_negotiation());
  auto address = ours.listen();
  const std::string header = "132f6d756c746973747265616d2f312e302e300a";
  const Attack cases[] = {
      {"silent", Stage::Raw, ""},
      {"multistream header only", Stage::Raw, header},
      {"half a multistream message", Stage::Raw, header + "07 2f6e6f"},
      {"first Noise message only", Stage::Noise,
       "0020 358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254"},
      {"half a Noise frame", Stage::Noise, "0020 3580"},
  };
  for (const auto& c : cases) {
    auto bytes = H(c.hex);
    auto started = std::chrono::steady_clock::now();
    auto outcome = ours.call([&]() -> Awaitable<std::string> { co_return co_await attack(address, c.stage, bytes); });
    EXPECT_EQ(outcome, "closed") << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250)) << c.name;
  }
}

// Our dial to a listener that accepts and never speaks fails with a
// timeout instead of waiting for ever.
TEST(Robustness, StalledOutboundNegotiationFails) {
  EchoPeer ours(short_negotiation());
  auto error = ours.call([&]() -> Awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent(executor, {asio::ip::address_v4::loopback(), 0});
    auto target = transport::to_multiaddr(silent.local_endpoint());
    auto connection = co_await ours.transport()->dial(target);
    co_return connection ? std::string("connected") : connection.error().message();
  });
  EXPECT_EQ(error, "negotiation timed out");
}

// `count` TCP connections from `source` to `target` that never say a word.
std::vector<asio::ip::tcp::socket> idle_connections(asio::io_context& context, const Multiaddr& target,
                                                    std::string_view source, std::size_t count) {
  std::vector<asio::ip::tcp::socket> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    asio::ip::tcp::socket socket(context, asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect(endpoint_of(target));
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

// One host holding inbound upgrades open does not lock others out of the
// listener: past its own share it alone is turned away, and past the total
// a newcomer waits for a free place instead of being closed.
TEST(Robustness, IdleConnectionsFromOneHostDoNotLockOutOthers) {
  struct Case {
    const char* name;
    std::size_t max_pending;
    std::size_t idle;
    std::chrono::milliseconds negotiation;
  };
  const Case cases[] = {
      {"one host opens as many as the total", 64, 64, std::chrono::milliseconds(10000)},
      {"the total is taken until the idle ones time out", 4, 4, std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    transport::TransportConfig config;
    config.max_pending_inbound = c.max_pending;
    config.upgrade.negotiation_timeout = c.negotiation;
    EchoPeer ours(config);
    auto address = ours.listen();
    asio::io_context context;
    auto idle = idle_connections(context, address, "127.0.0.2", c.idle);
    EchoPeer client;
    auto result = client.call([&]() -> Awaitable<std::string> {
      auto connection = co_await client.transport()->dial(address);
      if (!connection) co_return "dial: " + connection.error().message();
      co_return co_await echo_over(*connection, pattern(1000, 5));
    });
    EXPECT_EQ(result, "ok") << c.name;
  }
}

}  // namespace
}  // namespace libp2p::testing
