// Everything a running node holds: its repository, identity, block
// source, MFS, keys and names. Built once by the daemon; every request
// thread uses it. All members are safe for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"
#include "tools/kubo/src/blocks.h"
#include "tools/kubo/src/keystore.h"
#include "tools/kubo/src/mfs.h"
#include "tools/kubo/src/names.h"

namespace zarnu_kubo {

class Node {
 public:
  Node(std::filesystem::path repo, libp2p::Ed25519PrivateKey identity, std::optional<LocalNetwork> network);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::filesystem::path& repo() const { return repo_; }
  const libp2p::Ed25519PrivateKey& identity() const { return identity_; }
  const libp2p::PeerId& peer_id() const { return peer_id_; }
  const Blocks& blocks() const { return blocks_; }
  ImportWorkers& import_workers() { return import_workers_; }
  Mfs& mfs() { return mfs_; }
  const Keystore& keys() const { return keys_; }
  NameSystem& names() { return names_; }
  // Where request bodies wait before they are applied.
  const std::filesystem::path& spool() const { return spool_; }

 private:
  std::filesystem::path repo_;
  libp2p::Ed25519PrivateKey identity_;
  libp2p::PeerId peer_id_;
  Blocks blocks_;
  // Before the MFS, whose imports use them, and after the blocks they
  // store into.
  ImportWorkers import_workers_;
  Mfs mfs_;
  Keystore keys_;
  NameSystem names_;
  std::filesystem::path spool_;
};

}  // namespace zarnu_kubo
