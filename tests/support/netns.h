// Network namespaces for tests that need more than one host: LAN
// neighbours for mDNS, NATed sites behind a public router for hole
// punching, relays and keepers. Everything lives in namespaces that the
// test makes itself, joined by veth pairs and never linked to the host's
// network, so no packet of a test (multicast included) reaches the
// machine's own interfaces.
//
// A test starts with ZARNU_REQUIRE_NETNS(): where namespaces cannot be
// made (no root, no `ip` or `nft`), it is skipped with "network namespaces
// unavailable: " and the reason, and fails instead when CI=true.
//
//   ZARNU_REQUIRE_NETNS();
//   zarnu::testing::Topology topology;
//   auto lan = zarnu::testing::two_hosts_on_lan(topology);
//   ASSERT_TRUE(topology.ok()) << topology.error();
//   zarnu::testing::LineProcess peer(lan.b.command({"some-program", "--flag"}));
//   zarnu::testing::NamespaceThread a(lan.a);  // an io_context inside lan.a
//
// Names: every namespace is "zarnu-<pid>-<label>". A `Topology` first
// removes the namespaces of our prefix whose process has ended (a crashed
// or killed test), and removes its own when it goes, also after a failed
// assertion. Objects that run inside a namespace (threads, processes) must
// end before their topology does: declare the topology first.
//
// Addresses: private sites use 10.<site>.0.0/24 and the LAN pair
// 10.77.0.0/24; the public side uses global unicast addresses from
// 5.1.0.0/16 (js-libp2p and the global-address rule take the special
// ranges, documentation and benchmarking included, as private). They lead
// nowhere: the namespaces have no route to the host.
//
// Threading: a `Topology` belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/src/file_descriptor.h"
#include "tests/support/ci.h"

namespace zarnu::testing {

// Why this machine cannot run namespace tests, or nothing when it can. The
// probe (once per process) makes a namespace, a veth pair and an nftables
// rule and removes them again.
std::optional<std::string> netns_unavailable();

#define ZARNU_REQUIRE_NETNS()                                                 \
  do {                                                                        \
    if (auto zarnu_netns_why = ::zarnu::testing::netns_unavailable()) {       \
      if (::zarnu::testing::running_in_ci()) {                                \
        FAIL() << "network namespaces unavailable: " << *zarnu_netns_why;     \
      }                                                                       \
      GTEST_SKIP() << "network namespaces unavailable: " << *zarnu_netns_why; \
    }                                                                         \
  } while (false)

// The prefix of every namespace name that tests make.
inline constexpr const char* kNetnsPrefix = "zarnu-";

// The names of the namespaces of our prefix that exist now.
std::vector<std::string> existing_namespaces();

// Removes the namespaces of our prefix whose process has ended.
void sweep_stale_namespaces();

// Moves the calling thread into the namespace named `name` (setns): the
// sockets it makes from then on belong there. Threads and processes it
// starts later inherit it. The error text, or nothing on success.
std::optional<std::string> enter_namespace(const std::string& name);

// Moves the calling thread into a fresh namespace of its own, with nothing
// but a loopback interface that is down: whatever it opens by mistake
// reaches nobody. Call it first thing on the main thread so that every
// later thread inherits it.
std::optional<std::string> leave_host_network();

// The process leaves the host's network before its first test (a test
// binary whose tests open multicast sockets registers it once):
//   const auto* const sealed = ::testing::AddGlobalTestEnvironment(new LeaveHostNetwork);
// Without the rights for it the namespace tests skip anyway.
class LeaveHostNetwork : public ::testing::Environment {
 public:
  void SetUp() override { (void)leave_host_network(); }
};

// One namespace of a topology.
class Namespace {
 public:
  Namespace(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }

  // `argv` run inside: `ip netns exec NAME argv...`, for LineProcess or
  // run_program.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // Runs `argv` inside to its end; failures are left to the caller.
  struct Outcome {
    int status;
    std::string output;
    bool ok() const { return status == 0; }
  };
  Outcome run(const std::vector<std::string>& argv, const std::string& input = {}) const;
  // Runs `f` on a short-lived thread inside the namespace and returns its
  // value (for /proc/sys/net, which shows the calling thread's namespace).
  // Throws std::runtime_error when the thread cannot enter.
  template <typename F>
  auto inside(F f) const -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    std::optional<std::string> failed;
    std::thread([&] {
      failed = enter_namespace(name_);
      if (!failed) task();
    }).join();
    if (failed) throw_entry_failure(*failed);
    return result.get();
  }

 private:
  [[noreturn]] void throw_entry_failure(const std::string& why) const;
  std::string name_;
  std::string label_;
};

enum class NatMapping {
  // Linux keeps the source port where it can: hole punching works.
  PortPreserving,
  // `masquerade fully-random`: a symmetric NAT, where punching must fail.
  FullyRandom,
};

// Namespaces, the links between them, addresses, routes and NAT rules;
// all removed with the object. Every step that fails is reported as a test
// failure and remembered in `error()`.
class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // A new namespace with its loopback interface up.
  const Namespace& add_namespace(const std::string& label);
  // A veth pair: `a_interface` in `a` and `b_interface` in `b`, both up,
  // each with its address when one is given ("10.0.0.1/24").
  void connect(const Namespace& a, const std::string& a_interface, const std::string& a_address, const Namespace& b,
               const std::string& b_interface, const std::string& b_address);
  void add_address(const Namespace& ns, const std::string& interface, const std::string& address);
  void remove_address(const Namespace& ns, const std::string& interface, const std::string& address);
  void set_link(const Namespace& ns, const std::string& interface, bool up);
  // `ip route add ARGS...` inside `ns`.
  void add_route(const Namespace& ns, const std::vector<std::string>& args);
  // Multicast (224.0.0.0/4) out of `interface`: programs that do not pick a
  // multicast interface themselves send there.
  void add_multicast_route(const Namespace& ns, const std::string& interface);
  void enable_forwarding(const Namespace& ns);
  // Source NAT of everything that leaves through `wan`, and the filter of
  // a home router: from `wan` only established or related traffic comes
  // in, to the router or through it; everything else is dropped.
  void make_nat(const Namespace& ns, const std::string& wan, NatMapping mapping);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::deque<Namespace>& namespaces() const { return namespaces_; }

  // `ip ARGS...`; false (with a test failure) when it fails.
  bool ip(const std::vector<std::string>& args);

 private:
  bool check(const std::string& what, const Namespace::Outcome& outcome);
  std::deque<Namespace> namespaces_;
  std::string error_;
};

// Two hosts on one LAN: `a` (10.77.0.1) and `b` (10.77.0.2), each with the
// interface "eth0" and a multicast route on it.
struct LanPair {
  const Namespace& a;
  const Namespace& b;
  std::string a_address = "10.77.0.1";
  std::string b_address = "10.77.0.2";
  std::string interface = "eth0";
};
LanPair two_hosts_on_lan(Topology& topology);

// A host on a site's LAN (its interface "eth0", with a multicast route).
struct LanHost {
  const Namespace& host;
  std::string address;
};
// One NATed site: `host` (10.<n>.0.2 on "eth0") behind `nat` (10.<n>.0.1 on
// "lan", `public_address` on "wan"); with more hosts on the LAN, they are
// `neighbours` (10.<n>.0.3 and on), all on one bridge in `nat`.
struct NatSite {
  const Namespace& nat;
  const Namespace& host;
  std::string host_address;
  std::string public_address;
  std::vector<LanHost> neighbours;
};
// A host on the public side, directly on the router ("eth0").
struct PublicHost {
  const Namespace& host;
  std::string address;
};
// The internet in small: a `router` that forwards between public hosts
// (the first is the relay) and the public sides of NATed sites; a host
// behind a NAT reaches every public address, and nothing on the public side
// can open a connection to a site's host.
struct NatWorld {
  const Namespace& router;
  PublicHost relay;
  std::vector<PublicHost> public_hosts;  // besides the relay
  std::vector<NatSite> sites;
};
struct NatWorldShape {
  std::size_t sites = 2;
  std::size_t public_hosts = 0;
  NatMapping mapping = NatMapping::PortPreserving;
  // The mapping of each site in turn, where it differs from `mapping`.
  std::vector<NatMapping> site_mappings = {};
  // Hosts on each site's LAN.
  std::size_t hosts_per_site = 1;
};
NatWorld nat_world(Topology& topology, NatWorldShape shape = {});

// The calling thread inside `ns` while the object lives, and back in the
// namespace it came from when the object goes: the processes it starts,
// the threads it makes and the sockets it opens meanwhile belong to `ns`
// (a black-box test runs its daemon, the daemon's node and its peers
// there). Declare it after the topology and before what runs inside.
class InsideNamespace {
 public:
  explicit InsideNamespace(const Namespace& ns);
  ~InsideNamespace();
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;

  // False (with a test failure) when the thread could not enter.
  bool ok() const { return entered_; }

 private:
  zarnu_common::FileDescriptor origin_;
  bool entered_ = false;
};

// An io_context on a thread of its own inside a namespace: whatever runs
// on it (`call`, or work posted to `executor()`) opens its sockets there.
class NamespaceThread {
 public:
  explicit NamespaceThread(const Namespace& ns);
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  // False (with a test failure) when the thread could not enter.
  bool ok() const { return entered_; }
  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `f` on the thread and returns its value. Throws
  // std::runtime_error when the thread is not inside the namespace.
  template <typename F>
  auto call(F f) -> std::invoke_result_t<F> {
    if (!entered_) throw_not_inside();
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(context_, [&task] { task(); });
    return result.get();
  }

 private:
  [[noreturn]] static void throw_not_inside();
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  bool entered_ = false;
  std::thread thread_;
};

}  // namespace zarnu::testing
