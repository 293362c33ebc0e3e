// keeper_start, keeper_stop and keeper_status through JSON-RPC, against the
// real daemon, its Kubo-compatible node and the relay program, in a
// network namespace of the test's own (keeper_daemon.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "groupcred/src/groupcred.h"
#include "protocol/src/p2p/messages.h"
#include "tests/blackbox/keeper_daemon.h"
#include "tests/blackbox/keeper_peer.h"

namespace zarnu::testing {
namespace {

using zarnu_protocol::keeper::identity::Identity;
using zarnu_protocol::p2p::Request;
using zarnu_protocol::p2p::Response;

// Where in `lines` each of `prefixes` first shows, in order; fails the test
// for one missing or out of order.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  auto from = lines.begin();
  for (const auto& prefix : prefixes) {
    auto found = std::find_if(from, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(found, lines.end()) << "no \"" << prefix << "\" line after the earlier ones in:\n"
                                  << ::testing::PrintToString(lines);
    from = found + 1;
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

using KeeperCommands = KeeperDaemon;

// The keeper's state through the commands, and what a start needs before
// anything happens: the IPFS node's API.
TEST_F(KeeperCommands, StatusStopAndStartBeforeTheNode) {
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
  EXPECT_EQ(call("keeper_stop"), "Failure: [E32101] keeper process is not running");
  EXPECT_EQ(call("keeper_start"), "Failure: [E20003] start ipfs daemon process first");
  EXPECT_TRUE(keeper_lines().empty()) << ::testing::PrintToString(keeper_lines());
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
}

// A relay whose AutoNAT server reaches the keeper back: the keeper is
// public, publishes its own address, and runs until stopped.
TEST_F(KeeperCommands, PublicPath) {
  start_node();
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  const auto lines = keeper_lines(from);
  expect_in_order(lines, {"Local - peer_id: ", "Relay - addr: " + relay_address(), "Listening on ", "AutoNat - ",
                          "Identity - cid: "});
  EXPECT_FALSE(has_line(lines, "Relay - Reservation")) << "a public keeper reserves nothing";
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Running"})");
  EXPECT_EQ(call("keeper_start"), "Failure: [E32100] keeper process is already running");

  const auto record = resolve(logged("Identity - cid: ", from));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->addr(), "/ip4/127.0.0.1/tcp/" + std::to_string(ports_.keeper));
  EXPECT_FALSE(record->relay());
  EXPECT_EQ(record->id(), logged("Local - peer_id: ", from));
  EXPECT_EQ(record->params().size(), 65u);

  EXPECT_EQ(call("keeper_stop"), "Success");
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
  EXPECT_EQ(call("keeper_stop"), "Failure: [E32101] keeper process is not running");
}

// A relay that will not dial the keeper back: the keeper reserves a slot
// and publishes the relay's address.
TEST_F(KeeperCommands, RelayPath) {
  start_relay(false);
  start_node();
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  expect_in_order(keeper_lines(from), {"Local - peer_id: ", "Relay - addr: ", "Listening on ", "AutoNat - ",
                                       "Relay - ReservationReqAccepted", "Identity - cid: "});
  const auto record = resolve(logged("Identity - cid: ", from));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->addr(), relay_address());
  EXPECT_TRUE(record->relay());
  EXPECT_EQ(record->id(), logged("Local - peer_id: ", from));
  EXPECT_EQ(call("keeper_stop"), "Success");
}

}  // namespace
}  // namespace zarnu::testing
