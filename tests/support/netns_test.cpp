// The namespace harness: a NATed host reaches the public side and is seen
// there at its NAT's address, while nothing on the public side gets in; the
// NAT keeps source ports unless told to pick them at random; LAN neighbours
// hear each other's multicast; and every namespace goes with its topology,
// also after a failed test, while stale ones of an ended process are swept.
#include "tests/support/netns.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/process.h"

namespace zarnu::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new LeaveHostNetwork);

// A listener inside a namespace, with the source of each connection it took.
class TcpServer {
 public:
  explicit TcpServer(NamespaceThread& thread) : thread_(thread) {
    thread_.call([this] {
      acceptor_.emplace(thread_.context(), tcp::endpoint(tcp::v4(), 0));
      port_ = acceptor_->local_endpoint().port();
      accept_next();
    });
  }
  ~TcpServer() {
    thread_.call([this] { acceptor_.reset(); });
  }
  std::uint16_t port() const { return port_; }
  // The remote end of the next connection, waiting at most `timeout`.
  std::optional<tcp::endpoint> next_source(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !sources_.empty(); })) return std::nullopt;
    auto first = sources_.front();
    sources_.erase(sources_.begin());
    return first;
  }

 private:
  void accept_next() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        sources_.push_back(socket.remote_endpoint(ec));
      }
      arrived_.notify_all();
      accept_next();
    });
  }
  NamespaceThread& thread_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<tcp::endpoint> sources_;
};

// Connects from inside `thread`'s namespace, from `local_port` when one is
// given; the error, or success, within `limit`.
boost::system::error_code connect(NamespaceThread& thread, const std::string& address, std::uint16_t port,
                                  std::chrono::milliseconds limit, std::uint16_t local_port = 0) {
  std::promise<boost::system::error_code> done;
  auto result = done.get_future();
  auto socket = std::make_shared<tcp::socket>(thread.context());
  auto timer = std::make_shared<asio::steady_timer>(thread.context(), limit);
  thread.call([&] {
    socket->open(tcp::v4());
    socket->set_option(tcp::acceptor::reuse_address(true));
    socket->bind(tcp::endpoint(tcp::v4(), local_port));
    auto finished = std::make_shared<bool>(false);
    socket->async_connect(tcp::endpoint(asio::ip::make_address(address), port),
                          [&done, timer, finished](boost::system::error_code ec) {
                            if (*finished) return;
                            *finished = true;
                            timer->cancel();
                            done.set_value(ec);
                          });
    timer->async_wait([&done, socket, finished](boost::system::error_code ec) {
      if (ec || *finished) return;
      *finished = true;
      socket->close();
      done.set_value(asio::error::timed_out);
    });
  });
  auto ec = result.get();
  thread.call([&] { socket->close(); });
  return ec;
}

TEST(Netns, NatedHostReachesThePublicSideAndNothingGetsIn) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto world = nat_world(topology, {.sites = 1});
  ASSERT_TRUE(topology.ok()) << topology.error();
  const auto& site = world.sites.at(0);
  NamespaceThread relay(world.relay.host), host(site.host);
  ASSERT_TRUE(relay.ok() && host.ok());

  // Out: the relay sees the NAT's public address.
  TcpServer on_relay(relay);
  EXPECT_FALSE(connect(host, world.relay.address, on_relay.port(), 10s));
  auto seen = on_relay.next_source(10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->address().to_string(), site.public_address);

  // In: the private address has no route from the public side, and the
  // NAT drops (does not refuse) what comes to its public address.
  TcpServer on_host(host);
  EXPECT_TRUE(connect(relay, site.host_address, on_host.port(), 2s));
  EXPECT_EQ(connect(relay, site.public_address, on_host.port(), 500ms), asio::error::timed_out);
  EXPECT_FALSE(on_host.next_source(100ms));
}

TEST(Netns, NatKeepsSourcePortsUnlessFullyRandom) {
  ZARNU_REQUIRE_NETNS();
  struct Case {
    NatMapping mapping;
    bool ports_kept;
  };
  for (auto c : {Case{NatMapping::PortPreserving, true}, Case{NatMapping::FullyRandom, false}}) {
    SCOPED_TRACE(c.ports_kept ? "port preserving" : "fully random");
    Topology topology;
    auto world = nat_world(topology, {.sites = 1, .public_hosts = 1, .mapping = c.mapping});
    ASSERT_TRUE(topology.ok()) << topology.error();
    NamespaceThread relay(world.relay.host), other(world.public_hosts.at(0).host), host(world.sites.at(0).host);
    ASSERT_TRUE(relay.ok() && other.ok() && host.ok());
    TcpServer first(relay), second(other);
    // One source port to two destinations: a port-keeping NAT shows it to
    // both; a random one (almost surely) not to both.
    const std::uint16_t source = 40123;
    ASSERT_FALSE(connect(host, world.relay.address, first.port(), 10s, source));
    ASSERT_FALSE(connect(host, world.public_hosts.at(0).address, second.port(), 10s, source));
    auto a = first.next_source(10s), b = second.next_source(10s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->port() == source && b->port() == source, c.ports_kept) << a->port() << " " << b->port();
  }
}

// `b` hears the multicast `a` sends on the LAN.
void hear_multicast(const LanPair& lan) {
  NamespaceThread a(lan.a), b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto group = asio::ip::make_address_v4("239.255.0.77");
  udp::socket receiver(b.context());
  b.call([&] {
    receiver.open(udp::v4());
    receiver.bind(udp::endpoint(udp::v4(), 45454));
    receiver.set_option(asio::ip::multicast::join_group(group, asio::ip::make_address_v4(lan.b_address)));
  });
  a.call([&] {
    udp::socket sender(a.context(), udp::v4());
    sender.send_to(asio::buffer(std::string("hello")), udp::endpoint(group, 45454));
  });
  auto heard = b.call([&] {
    std::array<char, 16> buffer{};
    receiver.non_blocking(false);
    // A bounded wait: the datagram is there at once or lost.
    timeval limit{5, 0};
    setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    udp::endpoint from;
    auto n = receiver.receive_from(asio::buffer(buffer), from, 0, ec);
    receiver.close();
    return ec ? std::string() : from.address().to_string() + " " + std::string(buffer.data(), n);
  });
  EXPECT_EQ(heard, lan.a_address + " hello");
}

// Two hosts of one LAN: the plain pair, and two hosts behind one NAT.
TEST(Netns, LanNeighboursHearEachOthersMulticast) {
  ZARNU_REQUIRE_NETNS();
  for (const bool behind_nat : {false, true}) {
    SCOPED_TRACE(behind_nat ? "behind one NAT" : "a LAN pair");
    Topology topology;
    std::optional<LanPair> pair;
    std::optional<NatWorld> world;
    if (behind_nat) {
      world.emplace(nat_world(topology, {.sites = 1, .hosts_per_site = 2}));
      ASSERT_EQ(world->sites.at(0).neighbours.size(), 1u);
      const auto& site = world->sites[0];
      pair.emplace(LanPair{site.host, site.neighbours[0].host, site.host_address, site.neighbours[0].address});
    } else {
      pair.emplace(two_hosts_on_lan(topology));
    }
    ASSERT_TRUE(topology.ok()) << topology.error();
    hear_multicast(*pair);
  }
}

bool ours(const std::string& name) {
  return name.starts_with(std::string(kNetnsPrefix) + std::to_string(getpid()) + "-");
}

void build_and_fail() {
  Topology topology;
  nat_world(topology, {.sites = 2});
  auto made = existing_namespaces();
  ASSERT_EQ(std::ranges::count_if(made, ours), 6);
  FAIL() << "deliberate failure with the topology alive";
}

TEST(Netns, NamespacesGoWithTheirTopologyAlsoAfterAFailure) {
  ZARNU_REQUIRE_NETNS();
  EXPECT_FATAL_FAILURE(build_and_fail(), "deliberate failure");
  EXPECT_EQ(std::ranges::count_if(existing_namespaces(), ours), 0);
}

TEST(Netns, StaleNamespacesOfEndedProcessesAreSwept) {
  ZARNU_REQUIRE_NETNS();
  // A pid that has ended: a child that exits at once, reaped.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string stale = std::string(kNetnsPrefix) + std::to_string(child) + "-crashed";
  const std::string live = std::string(kNetnsPrefix) + std::to_string(getppid()) + "-running";
  ASSERT_TRUE(run_program({"ip", "netns", "add", stale}).ok());
  ASSERT_TRUE(run_program({"ip", "netns", "add", live}).ok());
  { Topology topology; }
  auto left = existing_namespaces();
  EXPECT_EQ(std::ranges::count(left, stale), 0);
  EXPECT_EQ(std::ranges::count(left, live), 1);
  run_program({"ip", "netns", "del", stale});
  run_program({"ip", "netns", "del", live});
}

}  // namespace
}  // namespace zarnu::testing
