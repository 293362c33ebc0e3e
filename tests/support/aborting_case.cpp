// A test program whose one case starts what a sharing test starts (a
// daemon, the node that the daemon starts, a relay, and a network
// namespace where the machine allows one) and then aborts, as a case that
// meets a fatal fault does. Not a case of the suite: the test guard's test
// runs it as CTest runs every test, with ZARNU_ABORTING_CASE_RECORD naming
// the file where it lists what it started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/file_content.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tools/relay/tests/relay_process.h"

namespace zarnu::testing {
namespace {

TEST(AbortingCase, StartsADaemonItsNodeARelayAndANamespaceThenAborts) {
  const char* record = std::getenv("ZARNU_ABORTING_CASE_RECORD");
  ASSERT_NE(record, nullptr) << "ZARNU_ABORTING_CASE_RECORD names the file of what the case started";
  // An abort runs no destructor: all of this is left for the guard, as a
  // failed assertion would not leave it.
  TempDir dir;
  const Ports ports{free_port(), free_port(), free_port()};
  dir.write("config", config_text(ports));
  install_node(dir.path());
  DaemonProcess daemon(dir.path());
  ASSERT_TRUE(daemon.start_serving()) << daemon.output();
  ASSERT_EQ(call_method(ports.daemon, "ipfs_init"), "Success");
  move_node_ports(dir.path());
  ASSERT_EQ(call_method(ports.daemon, "ipfs_daemon_start"), "Success");
  zarnu_relay::testing::RelayProcess relay({"--listen", "/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(relay.ready()) << relay.output();

  std::string started;
  std::optional<Topology> topology;
  if (!netns_unavailable()) {
    topology.emplace();
    started += "namespace " + topology->add_namespace("aborted").name() + "\n";
    ASSERT_TRUE(topology->ok()) << topology->error();
  }
  started += "folder " + dir.path().string() + "\n";
  for (const auto& [pid, start] : descendants(::getpid())) {
    started += "process " + std::to_string(pid) + " " + std::to_string(start) + "\n";
  }
  write_file(record, started);
  std::abort();
}

}  // namespace
}  // namespace zarnu::testing
