// The swarm between two of our own nodes on loopback: identify in both
// roles with every field, pushes merged and checked, idle connections
// closed and dialled again from the address book, dial failures.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/swarm/swarm_node.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;

swarm::SwarmConfig quick(std::chrono::milliseconds idle = 10s) {
  swarm::SwarmConfig config;
  config.idle_timeout = idle;
  return config;
}

std::shared_ptr<transport::Connection> dial(SwarmNode& from, const Multiaddr& address) {
  return from.call([&]() -> transport::Awaitable<std::shared_ptr<transport::Connection>> {
    auto c = co_await from.swarm()->dial(address);
    EXPECT_TRUE(c) << c.error().message();
    co_return c ? *c : nullptr;
  });
}

TEST(Swarm, IdentifyInBothRolesWithEveryField) {
  SwarmNode a(quick()), b(quick());
  a.call([&]() -> transport::Awaitable<bool> {
    a.swarm()->set_handler("/test/1.0.0", [](auto, auto, auto) -> transport::Awaitable<void> { co_return; });
    a.swarm()->add_external_address(Multiaddr::parse("/ip4/203.0.113.7/tcp/4001").value());
    co_return true;
  });
  auto a_address = a.listen();
  auto connection = dial(b, a_address.with(Component::p2p(a.peer())));
  ASSERT_TRUE(connection);

  // b asked a.
  auto from_a = b.next_event<swarm::Identified>();
  ASSERT_TRUE(from_a);
  EXPECT_EQ(from_a->peer, a.peer());
  EXPECT_FALSE(from_a->pushed);
  const auto& info = from_a->info;
  ASSERT_TRUE(info.public_key);
  EXPECT_EQ(PeerId::from_public_key(*info.public_key), a.peer());
  EXPECT_EQ(info.protocol_version, "/ipfs/id/1.0.0");
  EXPECT_EQ(info.agent_version, "libp2p-subset/0.1.0");
  EXPECT_EQ(info.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/test/1.0.0"}));
  EXPECT_EQ(info.listen_addrs,
            (std::vector<Multiaddr>{a_address, Multiaddr::parse("/ip4/203.0.113.7/tcp/4001").value()}));
  // The address under which a sees b is b's end of the connection.
  EXPECT_EQ(info.observed_addr, connection->local_address());

  // a asked b; b listens nowhere.
  auto from_b = a.next_event<swarm::Identified>();
  ASSERT_TRUE(from_b);
  EXPECT_EQ(from_b->peer, b.peer());
  EXPECT_TRUE(from_b->info.listen_addrs.empty());
  EXPECT_EQ(from_b->info.observed_addr, a_address);

  // What a announced is in b's address book for later dials.
  auto known = b.call([&]() -> transport::Awaitable<std::vector<Multiaddr>> {
    co_return b.swarm()->address_book().addresses(a.peer());
  });
  EXPECT_EQ(known.front(), a_address);
  EXPECT_NE(std::ranges::find(known, Multiaddr::parse("/ip4/203.0.113.7/tcp/4001").value()), known.end());
}

// Sends `info` to the peer of `connection` on the push protocol.
transport::Awaitable<bool> push(std::shared_ptr<transport::Connection> connection, identify::Info info) {
  auto opened = co_await connection->open_stream(std::string(identify::kPushProtocol));
  if (!opened) co_return false;
  if (co_await identify::write(*opened->stream, info)) co_return false;
  // Until the receiver closes too, so that the stream ends without a reset.
  std::array<std::uint8_t, 16> sink{};
  while (co_await opened->stream->read_some(sink)) {
  }
  co_return true;
}

TEST(Swarm, IdentifyIsRepeatedAtItsInterval) {
  auto config = quick();
  config.identify_interval = 100ms;
  SwarmNode a(quick()), b(config);
  ASSERT_TRUE(dial(b, a.listen().with(Component::p2p(a.peer()))));
  for (int round = 0; round < 3; ++round) {
    auto again = b.next_event<swarm::Identified>();
    ASSERT_TRUE(again) << round;
    EXPECT_EQ(again->peer, a.peer());
  }
}

TEST(Swarm, PushesAreMergedAndAForeignKeyIsRefused) {
  SwarmNode a(quick()), b(quick());
  auto a_address = a.listen();
  auto connection = dial(b, a_address.with(Component::p2p(a.peer())));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(a.next_event<swarm::Identified>());

  // b pushes new protocols and an address; what it leaves out stays.
  identify::Info update;
  update.protocols = {"/new/1.0.0"};
  update.listen_addrs = {Multiaddr::parse("/ip4/198.51.100.1/tcp/9").value()};
  ASSERT_TRUE(b.call([&] { return push(connection, update); }));
  auto pushed = a.next_event<swarm::Identified>();
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->pushed);
  EXPECT_EQ(pushed->info.protocols, update.protocols);
  EXPECT_EQ(pushed->info.listen_addrs, update.listen_addrs);
  EXPECT_EQ(pushed->info.agent_version, "libp2p-subset/0.1.0");
  EXPECT_EQ(pushed->info.observed_addr, a_address);
  auto known = a.call([&]() -> transport::Awaitable<std::vector<Multiaddr>> {
    co_return a.swarm()->address_book().addresses(b.peer());
  });
  EXPECT_EQ(known, update.listen_addrs);

  // A push that carries someone else's key says nothing about b.
  identify::Info forged;
  forged.public_key = Ed25519PrivateKey::generate().public_key();
  forged.protocols = {"/forged/1.0.0"};
  ASSERT_TRUE(b.call([&] { return push(connection, forged); }));
  auto refused = a.next_event<swarm::IdentifyFailure>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, transport::Errc::peer_id_mismatch);
  // The swarm is read on its own thread only.
  EXPECT_EQ(a.call([&]() -> transport::Awaitable<std::vector<std::string>> {
    co_return a.swarm()->identified(b.peer())->protocols;
  }),
            update.protocols);
}

TEST(Swarm, IdleConnectionClosesAndIsDialledAgainFromTheAddressBook) {
  // Only b's idle time is short: b is the one that closes.
  SwarmNode a(quick()), b(quick(150ms));
  auto a_address = a.listen();
  b.call([&]() -> transport::Awaitable<bool> {
    b.swarm()->add_address(a.peer(), a_address);
    co_return true;
  });

  // A keep-alive, taken with the dial so that no idle time passes between
  // them, holds the connection open past the idle time.
  std::shared_ptr<transport::Connection> first;
  auto guard = b.call([&]() -> transport::Awaitable<std::shared_ptr<swarm::KeepAlive>> {
    auto c = co_await b.swarm()->dial(a.peer());
    if (!c) co_return nullptr;
    first = *c;
    co_return std::make_shared<swarm::KeepAlive>(b.swarm()->keep_alive(*first));
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(guard);
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(b.call([&]() -> transport::Awaitable<bool> { co_return b.swarm()->is_connected(a.peer()); }));
  b.call([&]() -> transport::Awaitable<bool> {
    guard.reset();
    co_return true;
  });

  auto closed = b.next_event<swarm::ConnectionClosed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->peer, a.peer());
  EXPECT_FALSE(closed->cause) << closed->cause.message();
  EXPECT_TRUE(a.next_event<swarm::ConnectionClosed>());

  auto second = b.call([&]() -> transport::Awaitable<std::shared_ptr<transport::Connection>> {
    auto c = co_await b.swarm()->dial(a.peer());
    co_return c ? *c : nullptr;
  });
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(b.call([&]() -> transport::Awaitable<bool> { co_return second->is_closed(); }));
}

transport::Awaitable<std::shared_ptr<transport::Connection>> dial_peer(swarm::Swarm& swarm, PeerId peer) {
  auto c = co_await swarm.dial(peer);
  co_return c ? *c : nullptr;
}

TEST(Swarm, ConcurrentDialsShareOneConnection) {
  SwarmNode a(quick()), b(quick());
  auto a_address = a.listen();
  auto same = b.call([&]() -> transport::Awaitable<bool> {
    b.swarm()->add_address(a.peer(), a_address);
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = dial_peer(*b.swarm(), a.peer());
    auto two = dial_peer(*b.swarm(), a.peer());
    auto [first, second] = co_await (std::move(one) && std::move(two));
    co_return first&& second&& first == second;
  });
  EXPECT_TRUE(same);
  EXPECT_EQ(b.call([&]() -> transport::Awaitable<std::size_t> { co_return b.swarm()->connection_count(); }), 1u);
}

TEST(Swarm, DialFailures) {
  SwarmNode a(quick()), b(quick());
  auto stranger = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  auto none = b.call([&]() -> transport::Awaitable<transport::error_code> {
    auto c = co_await b.swarm()->dial(stranger);
    co_return c ? transport::error_code() : c.error();
  });
  EXPECT_EQ(none, swarm::Errc::no_addresses);
  auto failure = b.next_event<swarm::DialFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->peer, stranger);

  // A port where nobody listens: the address was taken from a listener
  // that is gone.
  Multiaddr gone;
  {
    SwarmNode c(quick());
    gone = c.listen();
  }
  auto refused = b.call([&]() -> transport::Awaitable<transport::error_code> {
    b.swarm()->add_address(stranger, gone);
    auto c = co_await b.swarm()->dial(stranger);
    co_return c ? transport::error_code() : c.error();
  });
  EXPECT_EQ(refused, boost::asio::error::connection_refused);
}

// The swarm's streams give 1 MiB of credit: a writer gets that far ahead
// of a reader that has not read yet, and no further.
TEST(Swarm, StreamsGiveTheirPeerAMebibyteOfCredit) {
  SwarmNode a(quick()), b(quick());
  std::shared_ptr<yamux::Stream> unread;
  a.call([&]() -> transport::Awaitable<bool> {
    a.swarm()->set_handler("/sink/1.0.0", [&](auto, auto stream, auto) -> transport::Awaitable<void> {
      unread = stream;  // held, never read
      co_return;
    });
    co_return true;
  });
  auto connection = dial(b, a.listen().with(Component::p2p(a.peer())));
  ASSERT_TRUE(connection);
  auto [queued, more] = b.call([&]() -> transport::Awaitable<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto opened = co_await connection->open_stream(std::string("/sink/1.0.0"));
    if (!opened) co_return std::pair(false, false);
    auto& stream = *opened->stream;
    // (less the few bytes the protocol's negotiation took)
    Bytes mebibyte(1024 * 1024 - 1024, 1);
    bool all = !(co_await stream.write(mebibyte));
    // A little more waits for credit that never comes.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    Bytes one(2048, 2);
    auto raced = co_await (stream.write(one) || timer.async_wait(boost::asio::use_awaitable));
    co_return std::pair(all, raced.index() == 0);
  });
  EXPECT_TRUE(queued);
  EXPECT_FALSE(more);
  a.call([&]() -> transport::Awaitable<bool> {
    unread.reset();
    co_return true;
  });
}

}  // namespace
}  // namespace libp2p::testing

namespace libp2p::testing {
namespace {

// A connection beyond a limit is closed at once: a dial fails, an inbound
// one comes up as refused.
TEST(Swarm, ConnectionLimitsPerPeerPerIpAndInAll) {
  struct Case {
    const char* name;
    void (*tweak)(swarm::SwarmConfig&);
    bool second_from_another_peer;
  } cases[] = {
      {"per peer", [](swarm::SwarmConfig& c) { c.max_connections_per_peer = 1; }, false},
      {"per IP", [](swarm::SwarmConfig& c) { c.max_connections_per_ip = 1; }, true},
      {"in all", [](swarm::SwarmConfig& c) { c.max_connections = 1; }, true},
  };
  for (const auto& c : cases) {
    auto config = quick();
    c.tweak(config);
    SwarmNode a(config), b(quick()), other(quick());
    auto a_address = a.listen().with(Component::p2p(a.peer()));
    ASSERT_TRUE(dial(b, a_address)) << c.name;
    ASSERT_TRUE(a.next_event<swarm::ConnectionEstablished>()) << c.name;
    auto& second = c.second_from_another_peer ? other : b;
    second.call([&]() -> transport::Awaitable<bool> { co_return bool(co_await second.swarm()->dial(a_address)); });
    auto refused = a.next_event<swarm::ConnectionRefused>();
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->peer, second.peer()) << c.name;
    // Our own dial beyond the limit fails with its error.
    auto again = a.call([&]() -> transport::Awaitable<transport::error_code> {
      auto made = co_await a.swarm()->dial(b.listen().with(Component::p2p(b.peer())));
      co_return made ? transport::error_code() : made.error();
    });
    EXPECT_EQ(again, swarm::Errc::connection_limit) << c.name;
  }
}

// Gates are asked in their order after the limits: the first reason
// refuses, an inbound connection as `ConnectionRefused` with that reason,
// our own dial with `refused`.
TEST(Swarm, ConnectionGatesRefuseBothWays) {
  SwarmNode a(quick()), b(quick()), c(quick());
  const auto refused_peer = b.peer();
  std::vector<std::string> asked;
  a.call([&]() -> transport::Awaitable<bool> {
    a.swarm()->add_connection_gate([&](const transport::Connection&) -> std::optional<std::string> {
      asked.push_back("first");
      return std::nullopt;
    });
    a.swarm()->add_connection_gate([&](const transport::Connection& connection) -> std::optional<std::string> {
      asked.push_back("second");
      if (connection.remote_peer() == refused_peer) return "not this peer";
      return std::nullopt;
    });
    co_return true;
  });
  auto a_address = a.listen().with(Component::p2p(a.peer()));
  b.call([&]() -> transport::Awaitable<bool> { co_return bool(co_await b.swarm()->dial(a_address)); });
  auto refused = a.next_event<swarm::ConnectionRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->peer, b.peer());
  EXPECT_EQ(refused->reason, "not this peer");
  auto again = a.call([&]() -> transport::Awaitable<transport::error_code> {
    auto made = co_await a.swarm()->dial(b.listen().with(Component::p2p(b.peer())));
    co_return made ? transport::error_code() : made.error();
  });
  EXPECT_EQ(again, swarm::Errc::refused);
  // Everyone else gets in.
  ASSERT_TRUE(dial(c, a_address));
  auto joined = a.next_event<swarm::ConnectionEstablished>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->peer, c.peer());
  const auto order = a.call([&]() -> transport::Awaitable<std::vector<std::string>> { co_return asked; });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second", "first", "second"}));
}

}  // namespace
}  // namespace libp2p::testing
