// Daemons that share changes, for the black-box tests and the benchmark of
// push and pull. Everything runs inside one network namespace of its own,
// whose loopback carries multicast, so that connections find the keeper by
// mDNS: the relay program that every node has as its only Bootstrap entry,
// and the daemons with their Kubo-compatible nodes, which find each other's
// blocks and name records through one local network folder.
//
// Failures throw std::runtime_error with what went wrong and the daemon's
// output; the tests turn them into failures, the benchmark stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/src/sqlite.h"
#include "tests/blackbox/daemon_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tools/relay/tests/relay_process.h"

namespace zarnu::testing {

class SyncNetwork {
 public:
  // Makes the namespace, enters it with the calling thread (daemons
  // started from this thread run inside) and starts the relay.
  SyncNetwork();
  SyncNetwork(const SyncNetwork&) = delete;
  SyncNetwork& operator=(const SyncNetwork&) = delete;

  std::string relay_address() const;
  const std::filesystem::path& local_network() const { return local_network_.path(); }

  // Faults: kill -9 of the relay, and the relay started again on the same
  // address with the same identity, from the calling thread (inside the
  // namespace).
  void crash_relay();
  void restart_relay();

 private:
  Topology topology_;
  std::optional<InsideNamespace> inside_;
  std::optional<zarnu_relay::testing::RelayProcess> relay_;
  TempDir local_network_;
  TempDir relay_dir_;
  std::vector<std::string> relay_args_;
};

class SyncNode {
 public:
  // A daemon in a working directory of its own, serving, with its node
  // initialised, on ports of its own, joined to the network's local IPFS
  // network, with the relay as its only Bootstrap entry, and started.
  explicit SyncNode(const SyncNetwork& network);
  ~SyncNode();
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  // "Success", "Failure: <text>" or the output's JSON text, once the
  // command's last line has been read.
  std::string call(const std::string& method, const nlohmann::json& record = nullptr);
  // Throws unless the call answers "Success".
  void must(const std::string& method, const nlohmann::json& record);

  DaemonProcess& daemon() { return *daemon_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // A connection to its "data" file.
  zarnu_common::sqlite::Connection data() const;
  // The output since `from` (a length of the output), without colours.
  std::string lines(std::size_t from = 0);
  std::size_t output_size() { return daemon_->output().size(); }
  // Its node's API port.
  std::uint16_t api_port() const { return api_port_; }

  // Faults. kill -9 of the daemon, and then of the node it started, which
  // the crash leaves running with its repository held, as a supervisor
  // ending the daemon's processes would; kill -9 of its node alone; and the
  // daemon started again in its directory on its ports, serving, with its
  // node started. What the daemon printed before its last restart.
  void crash();
  void crash_node();
  void restart();
  const std::string& earlier_lines() const { return earlier_lines_; }

 private:
  TempDir dir_;
  Ports ports_{};
  std::uint16_t api_port_ = 0;
  std::optional<DaemonProcess> daemon_;
  bool node_started_ = false;
  DaemonProcess::Options options_;
  std::string earlier_lines_;
};

// Starts the creator's keeper and makes the directory at `path` (made
// first) a share kept by it: the share's id in Base58.
std::string create_share(SyncNode& creator, const std::string& path);

// How often `part` occurs in `text`, the occurrences not overlapping.
std::size_t count_of(const std::string& text, const std::string& part);

// Makes `member` a member of the creator's share `sid` mounted at the new
// directory `mount`, with the rows a join writes: the mount directory, the
// share row (the creator's master key and first distribution, a member
// key and a sender-key chain of the member's own), the identity row and
// the creator's chain as a known sender.
void add_member(SyncNode& creator, SyncNode& member, const std::string& sid, const std::string& mount);

// Makes `member` a member of the creator's share `sid` through the
// admission commands (invite_create on the creator, pass_create on the
// member, pass_accept on the creator, pass_join on the member): the path
// where the member mounted it.
std::string join_share(SyncNode& creator, SyncNode& member, const std::string& sid);

// JSON-RPC records.
nlohmann::json path_record(const std::string& tag, const std::string& path);
nlohmann::json files_add(const std::string& source, const std::string& dest);
nlohmann::json files_get(const std::string& source, const std::string& dest);

}  // namespace zarnu::testing
