/*
 * Builds the node's members in their declared order, which lets later ones use the peer id, blocks
 * and workers made before them, then empties the spool directory and joins the local network.
 */
#include "tools/kubo/src/node.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;

Node::Node(fs::path repo, libp2p::Ed25519PrivateKey identity, std::optional<LocalNetwork> network)
    : repo_(std::move(repo)),
      identity_(std::move(identity)),
      peer_id_(libp2p::PeerId::from_public_key(identity_.public_key())),
      blocks_(BlockStore(repo_ / "blocks"), network, peer_id_),
      import_workers_(import_worker_count()),
      mfs_(repo_ / "datastore" / "mfs", blocks_, import_workers_),
      keys_(repo_ / "keystore"),
      names_(repo_ / "datastore" / "ipns", network),
      spool_(repo_ / "datastore" / "spool") {
  // Bodies of requests that a killed process never finished.
  std::error_code ec;
  // Errors in removal are ignored, but failing to create the directory throws.
  fs::remove_all(spool_, ec);
  fs::create_directories(spool_);
  if (network) network->join(peer_id_, repo_);
}

}  // namespace zarnu_kubo
