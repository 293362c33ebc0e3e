/*
 * Looks for a block in the cheapest place first and turns failures into command errors where a
 * caller needs the block. An identity CID carries its data as the digest, so it is answered
 * without disk or network and is never stored. Other blocks are keyed by multihash alone, so CIDs
 * that differ only in version or codec share one stored copy.
 */
#include "tools/kubo/src/blocks.h"

#include <system_error>

#include "tools/kubo/src/errors.h"

namespace zarnu_kubo {

void Blocks::put(const libp2p::Cid& cid, BytesView block) const {
  if (cid.hash().code() == libp2p::multicodec::kIdentity) return;
  store_.put(cid.hash(), block);
}

std::optional<Bytes> Blocks::get(const libp2p::Cid& cid) const {
  const auto& hash = cid.hash();
  if (hash.code() == libp2p::multicodec::kIdentity) return hash.digest();
  if (auto block = store_.get(hash)) return block;
  if (!network_) return std::nullopt;
  auto block = network_->find_block(hash, self_);
  if (block) {
    try {
      store_.put(hash, *block);
    } catch (const std::system_error&) {
      // Serving the block matters more than keeping a copy of it.
    }
  }
  return block;
}

Bytes Blocks::require(const libp2p::Cid& cid) const {
  std::optional<Bytes> block;
  try {
    block = get(cid);
  } catch (const std::system_error& e) {
    throw CommandError(e.what());
  }
  if (!block) {
    throw CommandError("block was not found locally (offline): ipld: could not find " + cid.to_string());
  }
  return std::move(*block);
}

}  // namespace zarnu_kubo
