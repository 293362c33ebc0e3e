// The repository's block store: one file per block under "blocks", laid
// out as Kubo's default flatfs store (key = upper-case base32 of the
// multihash, folder = the two characters before the last one). Blocks are
// immutable and written by rename, so concurrent writers of the same block
// and a kill at any moment are harmless. Callable from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "libp2p/src/multihash.h"
#include "tools/kubo/src/dag_pb.h"

namespace zarnu_kubo {

class BlockStore {
 public:
  explicit BlockStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Lays out an empty store (the folder and its SHARDING file).
  static void create(const std::filesystem::path& dir);

  // The file that holds the block of `hash` in the store at `dir`.
  static std::filesystem::path path_of(const std::filesystem::path& dir, const libp2p::Multihash& hash);

  // Throws std::system_error when the disk refuses.
  void put(const libp2p::Multihash& hash, BytesView block) const;
  // Nothing when the block is not here; throws on a read failure.
  std::optional<Bytes> get(const libp2p::Multihash& hash) const;
  bool has(const libp2p::Multihash& hash) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace zarnu_kubo
