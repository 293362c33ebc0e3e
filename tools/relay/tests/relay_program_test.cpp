// The relay program as a process: its key file keeps its peer id across
// restarts and SIGTERM ends it cleanly with its port free again; its
// AutoNAT server, which dials back a loopback asker only with
// --allow-private-dialback; and its command line. (js-libp2p peers reserve
// and meet through it in libp2p/tests/relay/relay_interop_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "libp2p/tests/autonat/autonat_nodes.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tools/relay/src/relay_service.h"
#include "tools/relay/tests/relay_process.h"

namespace zarnu_relay::testing {
namespace {

using zarnu::testing::free_port;
using zarnu::testing::TempDir;

// Tries to bind the port on loopback. The error_code overloads turn a taken port into false
// instead of an exception, and the acceptor closes on return, so the check itself does not hold
// the port for the next run.
bool port_free(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Two runs share one port and one key file: the first creates the key, the second must load it and
// show the same peer id.
TEST(RelayProgram, KeyFileKeepsTheIdAndSigtermEndsCleanly) {
  TempDir dir;
  const auto key_file = dir.path() / "relay.key";
  const auto port = free_port();
  const std::vector<std::string> args = {"--listen", "/ip4/127.0.0.1/tcp/" + std::to_string(port), "--key-file",
                                         key_file.string()};
  std::optional<libp2p::PeerId> first;
  for (int run = 0; run < 2; ++run) {
    // Scoped to the loop body, so the first relay is gone before the second binds the same port.
    RelayProcess relay(args);
    ASSERT_TRUE(relay.ready()) << relay.output();
    ASSERT_EQ(relay.addresses().size(), 1u) << relay.output();
    EXPECT_EQ(relay.addresses()[0].to_string(),
              "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + relay.peer().to_base58());
    // Compares the whole output, so one more line on standard output would fail the test.
    EXPECT_EQ(relay.output(), "Listening on " + relay.addresses()[0].to_string() + "\nRelay ready\n");
    if (!first) {
      first = relay.peer();
      struct stat st {};
      ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
      // The mask drops the file type bits of st_mode and leaves the permissions.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(relay.peer(), *first);
    }
    EXPECT_EQ(relay.stop(), 0);
    // stop has reaped the process by now, so its sockets are closed and the port must be free.
    EXPECT_TRUE(port_free(port));
  }
}

// Runs the same probe against a relay without and with the switch. Relay and client are new in
// each round, so no state carries over.
TEST(RelayProgram, AutoNatDialsBackALoopbackAskerOnlyWithTheSwitch) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "--allow-private-dialback" : "by default");
    // Port 0 lets the system choose; the client gets the real port from the relay's printed
    // address.
    std::vector<std::string> args = {"--listen", "/ip4/127.0.0.1/tcp/0"};
    if (allow) args.push_back("--allow-private-dialback");
    RelayProcess relay(args);
    ASSERT_TRUE(relay.ready()) << relay.output();
    libp2p::testing::NatClientNode client;
    const auto listening = client.listen();
    client.start(libp2p::testing::quick_client_config(), {relay.addresses().at(0)});
    auto probe = client.next_probe();
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.finished->server, relay.peer());
    if (allow) {
      // The client's own listen address is what the dial back has to confirm.
      const libp2p::autonat::NatStatus reached{libp2p::autonat::Reachability::Public, listening};
      EXPECT_EQ(probe.finished->outcome, libp2p::autonat::Outcome::Ok) << probe.finished->detail;
      EXPECT_EQ(probe.finished->status, reached);
      ASSERT_EQ(probe.changes.size(), 1u);
      EXPECT_EQ(probe.changes[0].new_status, reached);
    } else {
      EXPECT_EQ(probe.finished->outcome, libp2p::autonat::Outcome::Refused) << probe.finished->detail;
      EXPECT_EQ(probe.finished->detail, "E_DIAL_REFUSED: non-global address");
      // A refusal teaches the client nothing about its reachability: the status stays at its
      // default and no change is reported. The allowed round expects exactly one change, to
      // Public.
      EXPECT_EQ(probe.finished->status, libp2p::autonat::NatStatus{});
      EXPECT_TRUE(probe.changes.empty());
    }
  }
}

// Checks each command line for acceptance or its exact error text, then the values that the full
// one yields.
TEST(RelayProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--listen", "/ip4/127.0.0.1/tcp/1", "--announce", "/dns4/relay.example/tcp/4001", "--max-reservations", "4",
        "--max-reservations-per-ip", "2", "--reservation-ttl", "60", "--max-circuits", "9", "--max-circuits-per-peer",
        "3", "--circuit-duration", "0", "--circuit-data", "0", "--allow-private-dialback"},
       ""},
      {{"--listen"}, "missing value for --listen"},
      {{"--listen", "nonsense"}, "invalid address nonsense: invalid multiaddr"},
      {{"--max-circuits", "-1"}, "invalid value for --max-circuits: -1"},
      {{"--reservation-ttl", "0"}, "invalid value for --reservation-ttl: 0"},
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(options) << options.error();
    } else {
      ASSERT_FALSE(options) << c.error;
      EXPECT_EQ(options.error(), c.error);
    }
  }
  // Takes the full command line by its index, so a row inserted before it would break the checks
  // below.
  auto options = parse_options(cases[1].args).value();
  EXPECT_EQ(options.hop.max_reservations, 4u);
  EXPECT_EQ(options.hop.max_reservations_per_ip, 2u);
  EXPECT_EQ(options.hop.reservation_ttl, std::chrono::seconds(60));
  EXPECT_EQ(options.hop.max_circuits, 9u);
  EXPECT_EQ(options.hop.max_circuits_per_peer, 3u);
  // Both --circuit-duration and --circuit-data were given as 0, which together make the limit
  // unlimited.
  EXPECT_TRUE(options.hop.circuit_limit.unlimited());
  // Read from hop, to show that --announce reaches the hop server's configuration.
  EXPECT_EQ(options.hop.announce.at(0).to_string(), "/dns4/relay.example/tcp/4001");
  EXPECT_TRUE(options.autonat.allow_private_dialback);
  // An empty command line must yield the default listen address and leave private dial back off.
  EXPECT_EQ(parse_options({}).value().listen.at(0).to_string(), "/ip4/0.0.0.0/tcp/4001");
  EXPECT_FALSE(parse_options({}).value().autonat.allow_private_dialback);
}

// Calls load_or_create_key directly, without a child process, and expects an error for a file that
// is present but unusable.
TEST(RelayProgram, KeyFileThatHoldsNoSeedIsAnError) {
  TempDir dir;
  const auto path = dir.path() / "bad.key";
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // read back. The loader takes only the first word, "not", which is no hex.
  std::ofstream(path) << "not hex\n";
  auto key = load_or_create_key(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "key file " + path.string() + " holds no hex seed");
}

}  // namespace
}  // namespace zarnu_relay::testing
