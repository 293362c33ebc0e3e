// Hole punching between our own nodes on loopback, through our relay:
// a relayed connection becomes direct and the relayed one idles out;
// attempts that cannot succeed end after three, on both sides; streams off
// relayed connections, from the wrong side or over 4 KiB are reset; and of
// what the other side names, only TCP addresses are dialled, at most 8.
// (Through NATs, where both connects must cross: protocol/tests/p2p.)
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "libp2p/src/transport/framing.h"
#include "libp2p/tests/dcutr/dcutr_nodes.h"
#include "tests/support/free_port.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using transport::Awaitable;
using transport::IoResult;

Multiaddr loopback(std::uint16_t port) {
  return Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();
}

// A relay, and a node of ours that listens on loopback and holds a
// reservation there, seen by the relay at its listening port.
struct ReservedKeeper {
  explicit ReservedKeeper(dcutr::DcutrConfig config = {}, swarm::SwarmConfig swarm_config = {},
                          bool confirm_observed = true)
      : keeper(config, std::move(swarm_config), confirm_observed) {
    relay_address = relay.start();
    keeper.listen();
    EXPECT_TRUE(keeper.listen_via(relay_address));
    EXPECT_TRUE(keeper.next_relay_event<relay::ReservationAccepted>());
    if (confirm_observed) {
      EXPECT_TRUE(eventually([&] { return !keeper.external_addresses().empty(); }, 30s));
    }
  }
  Multiaddr circuit_address() const { return circuit(relay_address, keeper.peer()); }

  RelayNode relay;
  Multiaddr relay_address;
  DcutrNode keeper;
};

TEST(Dcutr, RelayedConnectionBecomesDirectAndTheRelayedOneIdlesOut) {
  swarm::SwarmConfig short_idle;
  short_idle.idle_timeout = 2s;
  ReservedKeeper site({}, short_idle);
  DcutrNode client({}, short_idle);
  auto relayed = client.dial(site.circuit_address());
  ASSERT_TRUE(relayed) << relayed.error().message();

  auto begun = client.next_dcutr<dcutr::RemoteInitiatedUpgrade>();
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->peer, site.keeper.peer());
  EXPECT_EQ(begun->relayed_address, (*relayed)->remote_address());
  auto initiated = site.keeper.next_dcutr<dcutr::InitiatedUpgrade>();
  ASSERT_TRUE(initiated);
  EXPECT_EQ(initiated->peer, client.peer());
  EXPECT_EQ(initiated->attempt, 1u);
  auto on_client = client.next_dcutr<dcutr::UpgradeSucceeded>();
  ASSERT_TRUE(on_client);
  EXPECT_FALSE(on_client->address.has(Protocol::P2pCircuit));
  ASSERT_TRUE(site.keeper.next_dcutr<dcutr::UpgradeSucceeded>());

  // New exchanges take the direct connection (both ends hold it here, as
  // an exchange would); the relayed one, held by nothing now, closes once
  // idle.
  auto chosen = client.connection_of(site.keeper.peer());
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->is_relayed());
  auto hold = [](DcutrNode& node, const PeerId& peer) {
    return node.call([&]() -> Awaitable<std::shared_ptr<swarm::KeepAlive>> {
      co_return std::make_shared<swarm::KeepAlive>(node.swarm()->keep_alive(*node.swarm()->connection(peer)));
    });
  };
  auto held_here = hold(client, site.keeper.peer());
  auto held_there = hold(site.keeper, client.peer());
  EXPECT_TRUE(eventually([&] { return (*relayed)->is_closed(); }, 30s));
  EXPECT_FALSE(chosen->is_closed());
  // Each let go on its own node's thread.
  client.call([&]() -> Awaitable<bool> {
    held_here.reset();
    co_return true;
  });
  site.keeper.call([&]() -> Awaitable<bool> {
    held_there.reset();
    co_return true;
  });
}

// Addresses that lead nowhere: every attempt fails, each with its event on
// both sides, and after the third the inbound side gives up.
TEST(Dcutr, ThreeAttemptsThenItStops) {
  ReservedKeeper site(quick_dcutr(1s), {}, false);
  DcutrNode client(quick_dcutr(1s), {}, false);
  site.keeper.add_external_address(loopback(zarnu::testing::free_port()));
  client.add_external_address(loopback(zarnu::testing::free_port()));
  ASSERT_TRUE(client.dial(site.circuit_address()));

  auto failed_third = [](const dcutr::Event& e) {
    auto* f = std::get_if<dcutr::UpgradeFailed>(&e);
    return f && f->attempt == 3;
  };
  auto events = site.keeper.dcutr_events(failed_third);
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (auto* i = std::get_if<dcutr::InitiatedUpgrade>(&e)) seen.push_back("begun " + std::to_string(i->attempt));
    if (auto* f = std::get_if<dcutr::UpgradeFailed>(&e)) seen.push_back("failed " + std::to_string(f->attempt));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"begun 1", "failed 1", "begun 2", "failed 2", "begun 3", "failed 3"}));
  for (const auto& e : events) {
    if (auto* f = std::get_if<dcutr::UpgradeFailed>(&e)) {
      EXPECT_EQ(f->reason, "dial: Connection refused");
    }
  }
  // The other side answered each attempt and saw each fail.
  std::size_t answered = 0, failed = 0;
  client.dcutr_events([&](const dcutr::Event& e) {
    answered += std::holds_alternative<dcutr::RemoteInitiatedUpgrade>(e);
    failed += std::holds_alternative<dcutr::UpgradeFailed>(e);
    return answered == 3 && failed == 3;
  });
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(failed, 3u);
  // No fourth attempt: the next the keeper's DCUtR would say is nothing.
  EXPECT_FALSE(site.keeper.next_dcutr<dcutr::InitiatedUpgrade>(3s));
}

// A scripted peer's DCUtR stream on `connection`: writes `raw`, then
// reads one message back; the error when there is none.
transport::error_code send_on_dcutr(ClientNode& node, std::shared_ptr<transport::Connection> connection, Bytes raw) {
  return node.call([&]() -> Awaitable<transport::error_code> {
    const std::string protocols[] = {std::string(dcutr::kProtocol)};
    auto opened = co_await connection->open_stream(protocols);
    if (!opened) co_return opened.error();
    auto& stream = *opened->stream;
    if (auto ec = co_await stream.write(raw)) co_return ec;
    auto reply = co_await transport::read_frame(stream, 1 << 20);
    co_return reply ? transport::error_code() : reply.error();
  });
}

Bytes framed(const dcutr::HolePunch& message) { return pb::encode_length_prefixed(message); }

TEST(Dcutr, StreamsOffRelayedConnectionsFromTheWrongSideOrOverFourKibAreReset) {
  const std::vector<Multiaddr> none;
  const auto connect = framed(dcutr::connect_message(std::vector{loopback(4001)}));

  // Off a direct connection.
  {
    DcutrNode ours;
    auto address = ours.listen().with(Component::p2p(ours.peer()));
    ClientNode scripted;
    auto direct = scripted.dial(address);
    ASSERT_TRUE(direct);
    EXPECT_EQ(send_on_dcutr(scripted, *direct, connect), transport::Errc::stream_reset);
  }
  // On a relayed connection that the other side dialled: we are its
  // inbound side, which begins and never answers. Our own attempt meets a
  // peer without DCUtR and ends at once, without retries.
  {
    ReservedKeeper site;
    ClientNode scripted;
    auto relayed = scripted.dial(site.circuit_address());
    ASSERT_TRUE(relayed);
    auto failed = site.keeper.next_dcutr<dcutr::UpgradeFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "stream: protocol not supported");
    EXPECT_EQ(send_on_dcutr(scripted, *relayed, connect), transport::Errc::stream_reset);
    EXPECT_FALSE(site.keeper.next_dcutr<dcutr::InitiatedUpgrade>(2s));
  }
  // Over 4 KiB, on the right side.
  {
    RelayNode relay;
    auto relay_address = relay.start();
    ClientNode scripted;
    ASSERT_TRUE(scripted.listen_via(relay_address));
    ASSERT_TRUE(scripted.next_relay_event<relay::ReservationAccepted>());
    DcutrNode ours;
    ASSERT_TRUE(ours.dial(circuit(relay_address, scripted.peer())));
    auto inbound = scripted.connection_of(ours.peer());
    ASSERT_TRUE(inbound && inbound->is_relayed());
    dcutr::HolePunch large = dcutr::connect_message(none);
    large.add_obs_addrs(std::string(dcutr::kMaxMessageSize, 'x'));
    EXPECT_EQ(send_on_dcutr(scripted, inbound, framed(large)), transport::Errc::stream_reset);
    auto failed = ours.next_dcutr<dcutr::UpgradeFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "CONNECT: message too large");
  }
}

// Each answer has us dial what the peer names for a whole attempt: while
// one is under way (before its SYNC), a further stream of the same peer is
// reset, and the punch under way goes on to succeed. (A stream after SYNC
// is the peer's next attempt: ThreeAttemptsThenItStops.)
TEST(Dcutr, AFurtherStreamOfAPeerWhosePunchRunsIsReset) {
  RelayNode relay;
  auto relay_address = relay.start();
  ClientNode scripted;
  const auto direct_address = scripted.listen();
  ASSERT_TRUE(scripted.listen_via(relay_address));
  ASSERT_TRUE(scripted.next_relay_event<relay::ReservationAccepted>());
  DcutrNode ours({}, {}, false);
  ASSERT_TRUE(ours.dial(circuit(relay_address, scripted.peer())));
  auto inbound = scripted.connection_of(ours.peer());
  ASSERT_TRUE(inbound);
  const auto connect = dcutr::connect_message(std::vector{direct_address});

  // CONNECT answered: the punch is on, waiting for SYNC.
  auto first = scripted.call([&]() -> Awaitable<std::shared_ptr<yamux::Stream>> {
    const std::string protocols[] = {std::string(dcutr::kProtocol)};
    auto opened = co_await inbound->open_stream(protocols);
    if (!opened) co_return nullptr;
    if (co_await transport::write_message(*opened->stream, connect)) co_return nullptr;
    auto reply = co_await transport::read_message<dcutr::HolePunch>(*opened->stream, dcutr::kMaxMessageSize);
    if (!reply) co_return nullptr;
    co_return opened->stream;
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(ours.next_dcutr<dcutr::RemoteInitiatedUpgrade>());

  EXPECT_EQ(send_on_dcutr(scripted, inbound, framed(connect)), transport::Errc::stream_reset);

  auto synced = scripted.call([&]() -> Awaitable<transport::error_code> {
    auto ec = co_await transport::write_message(*first, dcutr::sync_message());
    co_return ec;
  });
  EXPECT_FALSE(synced) << synced.message();
  auto succeeded = ours.next_dcutr<dcutr::UpgradeSucceeded>();
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(succeeded->peer, scripted.peer());
  EXPECT_FALSE(succeeded->address.has(Protocol::P2pCircuit));
  // Only the one punch ran: no failure of another stream's punch follows.
  EXPECT_FALSE(ours.next_dcutr<dcutr::UpgradeFailed>(1s));
  scripted.call([&]() -> Awaitable<bool> {
    first.reset();
    co_return true;
  });
}

// Plain TCP listeners that count who connects to each and hang up.
class CountingListeners {
 public:
  explicit CountingListeners(std::size_t n) : work_(context_.get_executor()) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& acceptor = acceptors_.emplace_back(
          context_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(acceptor.local_endpoint().port());
    }
    for (std::size_t i = 0; i < n; ++i) accept(i);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~CountingListeners() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::vector<std::size_t> counts() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (auto port : ports_) out.push_back(counts_[port]);
    return out;
  }

 private:
  void accept(std::size_t i) {
    acceptors_[i].async_accept([this, i](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        ++counts_[ports_[i]];
      }
      socket.close();
      accept(i);
    });
  }
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::deque<boost::asio::ip::tcp::acceptor> acceptors_;
  std::vector<std::uint16_t> ports_;
  std::mutex mutex_;
  std::map<std::uint16_t, std::size_t> counts_;
  std::thread thread_;
};

TEST(Dcutr, OnlyTcpAddressesAreDialledAtMostEight) {
  CountingListeners listeners(10);
  RelayNode relay;
  auto relay_address = relay.start();
  ClientNode scripted;
  ASSERT_TRUE(scripted.listen_via(relay_address));
  ASSERT_TRUE(scripted.next_relay_event<relay::ReservationAccepted>());
  DcutrNode ours(quick_dcutr(2s), {}, false);
  const auto own = loopback(4001);
  ours.add_external_address(own);
  ours.add_external_address(relay_address.with(Component::p2p_circuit()));
  ASSERT_TRUE(ours.dial(circuit(relay_address, scripted.peer())));
  auto inbound = scripted.connection_of(ours.peer());
  ASSERT_TRUE(inbound);

  // Another peer's id, a UDP address and a circuit first: none is dialled.
  std::vector<Multiaddr> named = {
      loopback(listeners.ports()[0]).with(Component::p2p(relay.peer())),
      Multiaddr::parse("/ip4/127.0.0.1/udp/4001").value(),
      relay_address.with(Component::p2p_circuit()),
  };
  for (auto port : listeners.ports()) named.push_back(loopback(port));
  // (Futures need a default value: hence the optional.)
  auto answer = *scripted.call([&]() -> Awaitable<std::optional<IoResult<dcutr::HolePunch>>> {
    const std::string protocols[] = {std::string(dcutr::kProtocol)};
    auto opened = co_await inbound->open_stream(protocols);
    if (!opened) co_return Err(opened.error());
    auto& stream = *opened->stream;
    auto connect = dcutr::connect_message(named);
    if (auto ec = co_await transport::write_message(stream, connect)) co_return Err(ec);
    auto reply = co_await transport::read_message<dcutr::HolePunch>(stream, dcutr::kMaxMessageSize);
    if (!reply) co_return reply;
    auto sync = dcutr::sync_message();
    if (auto ec = co_await transport::write_message(stream, sync)) co_return Err(ec);
    co_return reply;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  // Its own CONNECT names its external addresses without the circuit.
  ASSERT_EQ(answer->obs_addrs_size(), 1);
  EXPECT_EQ(Multiaddr::from_bytes(as_bytes(answer->obs_addrs(0))).value(), own);

  ASSERT_TRUE(ours.next_dcutr<dcutr::UpgradeFailed>());
  EXPECT_EQ(listeners.counts(), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace libp2p::testing
