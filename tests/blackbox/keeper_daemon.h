// A daemon for the keeper's black-box tests, in a network namespace of the
// test's own: the keeper sends mDNS, dials its relay and is dialled back,
// and none of that may reach the machine's network. The daemon, its
// Kubo-compatible node, the relay program and the test's own peers all run
// inside, on the namespace's loopback.
//
// The node's default Bootstrap names a public address, as Kubo's does, and
// a keeper started on it would dial the internet: `start_node` always sets
// Bootstrap first (`bootstrap rm --all`, then `bootstrap add`), by default
// to a relay program on the namespace's loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "protocol/src/keeper/identity/identity.h"
#include "tests/blackbox/daemon_process.h"
#include "tests/support/netns.h"
#include "tools/relay/tests/relay_process.h"

namespace zarnu::testing {

// A TCP socket that listens and never accepts: the kernel completes
// handshakes, and nothing is ever answered. `any` binds 0.0.0.0, otherwise
// 127.0.0.1. Without SO_REUSEPORT: it binds only where no other socket
// listens, and nobody can listen beside it. Throws when it cannot bind.
class SilentListener {
 public:
  SilentListener(std::uint16_t port, bool any);
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

class KeeperDaemon : public ::testing::Test {
 protected:
  // How the daemon runs (its environment, its output).
  virtual DaemonProcess::Options daemon_options() const { return {}; }
  void SetUp() override;
  // A node the daemon started would outlive it.
  void TearDown() override;

  // The relay program on the namespace's loopback. A public relay's AutoNAT
  // server dials loopback askers back (--allow-private-dialback), so a
  // keeper finds itself public; otherwise it refuses to, and the keeper
  // goes through the relay. `extra` goes on the command line.
  zarnu_relay::testing::RelayProcess& start_relay(bool public_dial_back = true,
                                                  const std::vector<std::string>& extra = {});
  // The relay's address as Bootstrap names it (/ip4/127.0.0.1/tcp/P/p2p/ID).
  std::string relay_address() const;

  // ipfs_init, ports of its own, Bootstrap set to `bootstrap` (emptied,
  // then each added), ipfs_daemon_start.
  void start_node(const std::vector<std::string>& bootstrap);
  // The same with the relay (started when none runs) as the only entry.
  void start_node();
  // "Bootstrap" written into the repository's configuration as it is, for
  // entries that `bootstrap add` refuses; before ipfs_daemon_start.
  void write_bootstrap(const nlohmann::json& entries);

  // "Success", "Failure: <text>", or the tagged output's JSON text, once
  // every line the command printed has been read.
  std::string call(const std::string& method);

  // The messages of the Keeper console lines printed since `from` (a
  // length of output()), without colours.
  std::vector<std::string> keeper_lines(std::size_t from = 0);
  std::size_t output_size() { return daemon_->output().size(); }
  // The value after "Local - peer_id: " / "Identity - cid: " in the lines
  // since `from`; empty when there is none.
  std::string logged(const std::string& prefix, std::size_t from = 0);

  // The record the IPNS name points to now, through the node's API.
  std::optional<zarnu_protocol::keeper::identity::Identity> resolve(const std::string& name);

  Topology topology_;
  const Namespace* namespace_ = nullptr;
  std::optional<InsideNamespace> inside_;
  TempDir dir_;
  Ports ports_{};
  std::uint16_t api_port_ = 0;
  std::optional<zarnu_relay::testing::RelayProcess> relay_;
  std::optional<DaemonProcess> daemon_;
  bool node_started_ = false;
};

}  // namespace zarnu::testing
