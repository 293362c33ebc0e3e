/*
 * Builds small networks out of Linux network namespaces by running `ip` and `nft`, and moves
 * threads into them with setns. A `Topology` keeps its namespaces in a deque, and its steps pass
 * through one check that turns a failed command into a test failure instead of an exception. The
 * two ready-made layouts are sequences of such steps: namespaces first, then the links between
 * them, then the routes that need those links. Names carry the id of the process that made them,
 * which is how the sweep tells leftovers from namespaces still in use.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/src/file_descriptor.h"
#include "tests/support/file_content.h"
#include "tests/support/process.h"

namespace zarnu::testing {

namespace {

const char* const kRunDir = "/run/netns";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string own_prefix() { return std::string(kNetnsPrefix) + std::to_string(getpid()) + "-"; }

// The pid in "zarnu-<pid>-<label>", or nothing for another name.
std::optional<pid_t> owner(const std::string& name) {
  std::string_view rest(name);
  if (!rest.starts_with(kNetnsPrefix)) return std::nullopt;
  rest.remove_prefix(std::strlen(kNetnsPrefix));
  auto dash = rest.find('-');
  // No pid ("zarnu--x") or no second dash ("zarnu-12") means the name is not one of ours.
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  // For "zarnu-42-nat1" this reads "42": 4, then 4 * 10 + 2. A name like "zarnu-old-x" stops at
  // the "o", so the sweep leaves it alone.
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Reports nothing itself: the probe and the sweep may ignore a failure, while `Topology` hands it
// to `check`.
Namespace::Outcome ip_outcome(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_program(argv);
  return {result.status, result.output};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Returns the first reason found, empty when everything works. Once the namespace is made, later
// failures only fill `why`, so that the deletion at the end is still reached.
std::string probe() {
  if (getuid() != 0 && geteuid() != 0) return "not root";
  for (const char* program : {"ip", "nft"}) {
    if (find_program(program).empty())
      return std::string("no program `") + program + "` (scripts/setup.sh installs it)";
  }
  sweep_stale_namespaces();
  const std::string name = own_prefix() + "probe";
  // The sweep skips our own pid, so a probe namespace left by an earlier process with the same pid
  // is still there. Usually there is none and this fails, which is fine.
  ip_outcome({"netns", "del", name});
  auto made = ip_outcome({"netns", "add", name});
  if (!made.ok()) return "ip netns add: " + made.output;
  std::string why;
  auto veth = ip_outcome({"link", "add", "p0", "netns", name, "type", "veth", "peer", "name", "p1", "netns", name});
  if (!veth.ok()) why = "veth pair: " + veth.output;
  if (why.empty()) {
    auto nft = run_program({"ip", "netns", "exec", name, "nft", "-f", "-"},
                           "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat;\n"
                           "  oifname \"p0\" masquerade\n }\n}\n");
    if (!nft.ok()) why = "nftables rule: " + nft.output;
  }
  if (why.empty()) {
    std::optional<std::string> entered;
    // setns moves only the thread that calls it, so a throwaway thread tries it and the caller
    // stays where it is.
    std::thread([&] { entered = enter_namespace(name); }).join();
    if (entered) why = *entered;
  }
  ip_outcome({"netns", "del", name});
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why;
}

}  // namespace

std::optional<std::string> netns_unavailable() {
  static std::once_flag once;
  static std::string why;
  // Callers that arrive during the probe wait for its answer; later ones reuse it. Should the
  // probe throw, the next call tries again.
  std::call_once(once, [] { why = probe(); });
  if (why.empty()) return std::nullopt;
  return why;
}

std::vector<std::string> existing_namespaces() {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec`, a missing directory gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kRunDir, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(kNetnsPrefix)) names.push_back(name);
  }
  return names;
}

void sweep_stale_namespaces() {
  for (const auto& name : existing_namespaces()) {
    auto pid = owner(name);
    // Namespaces of this very process may belong to another topology that is still alive.
    if (!pid || *pid == getpid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it runs under another
    // account, so only ESRCH counts as ended.
    if (kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ip_outcome({"netns", "del", name});
  }
}

std::optional<std::string> enter_namespace(const std::string& name) {
  const std::string path = std::string(kRunDir) + "/" + name;
  zarnu_common::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_text("open " + path);
  // CLONE_NEWNET makes the kernel refuse a descriptor of any other kind of namespace. The thread
  // stays inside after `fd` is closed.
  if (setns(fd.get(), CLONE_NEWNET) != 0) return errno_text("setns " + name);
  return std::nullopt;
}

std::optional<std::string> leave_host_network() {
  if (unshare(CLONE_NEWNET) != 0) return errno_text("unshare");
  return std::nullopt;
}

std::vector<std::string> Namespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Namespace::Outcome Namespace::run(const std::vector<std::string>& argv, const std::string& input) const {
  auto result = run_program(command(argv), input);
  return {result.status, result.output};
}

// Called by `inside` after the join, on the caller's thread: an exception leaving the helper
// thread would end the process.
void Namespace::throw_entry_failure(const std::string& why) const {
  throw std::runtime_error("cannot enter " + name_ + ": " + why);
}

Topology::Topology() { sweep_stale_namespaces(); }

Topology::~Topology() {
  // Deleting a namespace destroys the veth ends in it and their peers with them, so links need no
  // removal of their own. This holds only once no process or thread is left inside.
  for (const auto& ns : namespaces_) {
    auto gone = ip_outcome({"netns", "del", ns.name()});
    EXPECT_TRUE(gone.ok()) << "ip netns del " << ns.name() << ": " << gone.output;
  }
}

// Later steps still run after a failure and often fail because of it, so `error_` keeps the first
// text, the likely cause.
bool Topology::check(const std::string& what, const Namespace::Outcome& outcome) {
  if (outcome.ok()) return true;
  std::string text = what + ": " + outcome.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  ADD_FAILURE() << text;
  if (error_.empty()) error_ = text;
  return false;
}

bool Topology::ip(const std::vector<std::string>& args) { return check("ip " + joined(args), ip_outcome(args)); }

// The reference stays valid as more namespaces are added, because a deque does not move its
// elements when it grows at the end. The layout structs rely on this.
const Namespace& Topology::add_namespace(const std::string& label) {
  // The name depends only on pid and label, so topologies alive together in one process must not
  // share a label.
  const auto& ns = namespaces_.emplace_back(own_prefix() + label, label);
  // Remembered before it exists, so that the destructor also tries to
  // remove one whose making half failed.
  if (ip({"netns", "add", ns.name()})) ip({"-n", ns.name(), "link", "set", "lo", "up"});
  return ns;
}

void Topology::connect(const Namespace& a, const std::string& a_interface, const std::string& a_address,
                       const Namespace& b, const std::string& b_interface, const std::string& b_address) {
  // Both ends are made directly inside their namespaces, so names such as "eth0" can repeat and
  // never clash with the host's. Without the pair the steps below could only fail too.
  if (!ip({"link", "add", a_interface, "netns", a.name(), "type", "veth", "peer", "name", b_interface, "netns",
           b.name()})) {
    return;
  }
  if (!a_address.empty()) add_address(a, a_interface, a_address);
  if (!b_address.empty()) add_address(b, b_interface, b_address);
  set_link(a, a_interface, true);
  set_link(b, b_interface, true);
}

void Topology::add_address(const Namespace& ns, const std::string& interface, const std::string& address) {
  ip({"-n", ns.name(), "addr", "add", address, "dev", interface});
}

void Topology::remove_address(const Namespace& ns, const std::string& interface, const std::string& address) {
  ip({"-n", ns.name(), "addr", "del", address, "dev", interface});
}

// Taking a link down makes the kernel drop the IPv4 routes through it. Bringing it up restores
// only the subnet of its address, so a default route must be added again.
void Topology::set_link(const Namespace& ns, const std::string& interface, bool up) {
  ip({"-n", ns.name(), "link", "set", interface, up ? "up" : "down"});
}

void Topology::add_route(const Namespace& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", ns.name(), "route", "add"};
  all.insert(all.end(), args.begin(), args.end());
  ip(all);
}

void Topology::add_multicast_route(const Namespace& ns, const std::string& interface) {
  add_route(ns, {"224.0.0.0/4", "dev", interface});
}

void Topology::enable_forwarding(const Namespace& ns) {
  try {
    // Both a failed entry and a failed write arrive here as exceptions, and become an outcome with
    // status 1 for `check`.
    ns.inside([] { write_file("/proc/sys/net/ipv4/ip_forward", "1\n"); });
  } catch (const std::exception& e) {
    check("ip_forward in " + ns.name(), {1, e.what()});
  }
}

// Call it once per namespace: loading the rules again would append them to the same chains. In
// each filter chain the accept for replies must stand before the drop, as the first verdict that
// matches a packet decides in that order.
void Topology::make_nat(const Namespace& ns, const std::string& wan, NatMapping mapping) {
  std::string rules = R"(table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname $wan masquerade MAPPING
  }
}
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname $wan ct state established,related accept
    iifname $wan drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname $wan ct state established,related accept
    iifname $wan drop
  }
}
)";
  rules.replace(rules.find("MAPPING"), 7, mapping == NatMapping::FullyRandom ? "fully-random" : "");
  // The `define` goes first because nft must know `$wan` before the rules use it.
  check("nft in " + ns.name(), ns.run({"nft", "-f", "-"}, "define wan = \"" + wan + "\"\n" + rules));
}

LanPair two_hosts_on_lan(Topology& topology) {
  const auto& a = topology.add_namespace("lan-a");
  const auto& b = topology.add_namespace("lan-b");
  LanPair lan{a, b};
  topology.connect(a, lan.interface, lan.a_address + "/24", b, lan.interface, lan.b_address + "/24");
  topology.add_multicast_route(a, lan.interface);
  topology.add_multicast_route(b, lan.interface);
  return lan;
}

NatWorld nat_world(Topology& topology, NatWorldShape shape) {
  const auto& router = topology.add_namespace("router");
  topology.enable_forwarding(router);
  // Link k of the router is 5.1.k.0/24: the router is .1, the other end .2.
  std::size_t next_link = 0;
  auto public_host = [&](const std::string& label) {
    const auto& host = topology.add_namespace(label);
    const std::string net = "5.1." + std::to_string(next_link) + ".";
    topology.connect(router, "p" + std::to_string(next_link), net + "1/24", host, "eth0", net + "2/24");
    topology.add_route(host, {"default", "via", net + "1"});
    ++next_link;
    return PublicHost{host, net + "2"};
  };
  NatWorld world{router, public_host("relay"), {}, {}};
  for (std::size_t i = 0; i < shape.public_hosts; ++i)
    world.public_hosts.push_back(public_host("pub" + std::to_string(i + 1)));
  for (std::size_t i = 1; i <= shape.sites; ++i) {
    const std::string site = std::to_string(i);
    const auto& nat = topology.add_namespace("nat" + site);
    const std::string net = "5.1." + std::to_string(next_link) + ".";
    topology.connect(router, "p" + std::to_string(next_link), net + "1/24", nat, "wan", net + "2/24");
    ++next_link;
    const std::string lan = "10." + site + ".0.";
    std::vector<LanHost> hosts;
    // A count of 0 is treated as 1, so `hosts[0]` below exists.
    if (shape.hosts_per_site <= 1) {
      const auto& host = topology.add_namespace("site" + site);
      topology.connect(nat, "lan", lan + "1/24", host, "eth0", lan + "2/24");
      hosts.push_back({host, lan + "2"});
    } else {
      // One bridge for the LAN, so that the hosts hear each other's multicast.
      topology.ip({"-n", nat.name(), "link", "add", "lan", "type", "bridge"});
      topology.add_address(nat, "lan", lan + "1/24");
      topology.set_link(nat, "lan", true);
      for (std::size_t h = 0; h < shape.hosts_per_site; ++h) {
        const auto& host = topology.add_namespace("site" + site + "-" + std::to_string(h + 1));
        const std::string port = "lan" + std::to_string(h + 1);
        const std::string address = lan + std::to_string(h + 2);
        topology.connect(nat, port, "", host, "eth0", address + "/24");
        topology.ip({"-n", nat.name(), "link", "set", port, "master", "lan"});
        topology.add_multicast_route(host, "eth0");
        hosts.push_back({host, address});
      }
    }
    // Only now, with the links up and addressed: the kernel refuses a route whose gateway it
    // cannot reach.
    for (const auto& h : hosts) topology.add_route(h.host, {"default", "via", lan + "1"});
    // The router gets no route to 10.<site>.0.0/24, so answers reach a site only through its
    // translated "wan" address.
    topology.add_route(nat, {"default", "via", net + "1"});
    topology.enable_forwarding(nat);
    // With three sites and one entry in `site_mappings`, site 1 takes the entry and sites 2 and 3
    // take `shape.mapping`.
    const auto mapping = i <= shape.site_mappings.size() ? shape.site_mappings[i - 1] : shape.mapping;
    topology.make_nat(nat, "wan", mapping);
    world.sites.push_back(
        NatSite{nat, hosts[0].host, hosts[0].address, net + "2", std::vector<LanHost>(hosts.begin() + 1, hosts.end())});
  }
  return world;
}

InsideNamespace::InsideNamespace(const Namespace& ns)
    : origin_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (!origin_) {
    ADD_FAILURE() << errno_text("open /proc/thread-self/ns/net");
    return;
  }
  // `origin_` had to be opened before this: afterwards the same path would name the new namespace.
  // It goes through thread-self because /proc/self shows the main thread's.
  auto why = enter_namespace(ns.name());
  entered_ = !why;
  if (why) ADD_FAILURE() << *why;
}

InsideNamespace::~InsideNamespace() {
  // Acts on the calling thread, so the object must be destroyed on the thread that made it.
  if (entered_ && setns(origin_.get(), CLONE_NEWNET) != 0) ADD_FAILURE() << errno_text("setns back");
}

// The work guard keeps `run()` from returning while nothing is posted yet.
NamespaceThread::NamespaceThread(const Namespace& ns) : work_(context_.get_executor()) {
  std::promise<std::optional<std::string>> entry;
  auto entered = entry.get_future();
  thread_ = std::thread([this, &ns, &entry] {
    auto why = enter_namespace(ns.name());
    const bool inside = !why;
    entry.set_value(std::move(why));
    // A thread that stayed outside runs nothing: its sockets would be the
    // host's.
    if (inside) context_.run();
  });
  // Waits until the thread has tried to enter, so `entered_` is settled before anyone can use the
  // object, and a failure is reported on the test's thread.
  auto why = entered.get();
  entered_ = !why;
  if (why) ADD_FAILURE() << *why;
}

NamespaceThread::~NamespaceThread() {
  work_.reset();
  // Makes `run()` return even with work pending: handlers not yet started never run, and the join
  // waits for one in progress.
  context_.stop();
  thread_.join();
}

// `call` checks this before it posts, since a thread that stayed outside would never run the task
// and the caller would wait forever.
void NamespaceThread::throw_not_inside() { throw std::runtime_error("the thread is not inside its namespace"); }

}  // namespace zarnu::testing
