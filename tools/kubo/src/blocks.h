// Where the node finds blocks: inline (identity) CIDs, its own store, then
// the other nodes of its local network; a block fetched from a peer is
// kept in the own store, as a node keeps what it downloaded. Callable from
// any thread.
#pragma once

#include <optional>

#include "libp2p/src/cid.h"
#include "libp2p/src/peer_id.h"
#include "tools/kubo/src/block_store.h"
#include "tools/kubo/src/local_network.h"

namespace zarnu_kubo {

class Blocks {
 public:
  Blocks(BlockStore store, std::optional<LocalNetwork> network, libp2p::PeerId self)
      : store_(std::move(store)), network_(std::move(network)), self_(std::move(self)) {}

  // Throws std::system_error when the disk refuses.
  void put(const libp2p::Cid& cid, BytesView block) const;
  // Nothing when no reachable node has the block.
  std::optional<Bytes> get(const libp2p::Cid& cid) const;
  // The block, or the CommandError Kubo gives for a block it cannot find.
  Bytes require(const libp2p::Cid& cid) const;

  const BlockStore& store() const { return store_; }
  const std::optional<LocalNetwork>& network() const { return network_; }

 private:
  BlockStore store_;
  std::optional<LocalNetwork> network_;
  libp2p::PeerId self_;
};

}  // namespace zarnu_kubo
