// A network of nodes on one machine. Nodes whose environment names the
// same folder in IPFS_LOCAL_NETWORK find each other there: each running
// node lists its repository under "peers/<peer id>", so the others can
// fetch blocks from it while it runs (a node that holds its repository
// lock is up), and name records go to "ipns/<peer id>", where they stay
// like records in the DHT. A node without the variable is alone.
//
// Blocks fetched from a peer are checked against their hash before use.
// Callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "libp2p/src/multihash.h"
#include "libp2p/src/peer_id.h"
#include "tools/kubo/src/dag_pb.h"

namespace zarnu_kubo {

class LocalNetwork {
 public:
  static constexpr const char* kVariable = "IPFS_LOCAL_NETWORK";

  // The network named by the environment, if any.
  static std::optional<LocalNetwork> from_environment();
  explicit LocalNetwork(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Announces this node's repository. Throws std::system_error.
  void join(const libp2p::PeerId& self, const std::filesystem::path& repo) const;

  // The block from any other running node that has it, hash checked.
  std::optional<Bytes> find_block(const libp2p::Multihash& hash, const libp2p::PeerId& self) const;

  // The record stored under the name, as bytes (checked by the caller).
  std::optional<std::string> get_record(const libp2p::PeerId& name) const;
  void put_record(const libp2p::PeerId& name, const std::string& record) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// True when a daemon holds the lock of the repository at `repo`.
bool repository_in_use(const std::filesystem::path& repo);

}  // namespace zarnu_kubo
