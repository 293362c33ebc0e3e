/*
 * Turns a multihash into a file path and writes, reads or looks for the block there. Both the
 * folder and the file name come from the hash alone, so no index has to be kept in step with the
 * files. Writing, reading and the presence test share one path function, and a change to it would
 * hide the blocks already stored.
 */
#include "tools/kubo/src/block_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "libp2p/src/multibase.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

void BlockStore::create(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_file_atomic(dir / "SHARDING", "/repo/flatfs/shard/v1/next-to-last/2\n");
  write_file_atomic(dir / "_README",
                    "This is a repository of IPLD objects. Each IPLD object is in a single file,\n"
                    "named <base32 encoding of cid>.data. Where <base32 encoding of cid> is the\n"
                    "\"base32\" encoding of the CID (as specified in\n"
                    "https://github.com/multiformats/multibase) without the 'B' prefix.\n");
}

std::filesystem::path BlockStore::path_of(const std::filesystem::path& dir, const libp2p::Multihash& hash) {
  const std::string key = libp2p::multibase::encode_raw(libp2p::multibase::Base::Base32Upper, hash.to_bytes());
  // A key ending in "WXYZ" goes to folder "XY": the two characters start three from the end. Keys
  // under three characters share "__", which keeps the subtraction from wrapping.
  const std::string shard = key.size() >= 3 ? key.substr(key.size() - 3, 2) : std::string("__");
  return dir / shard / (key + ".data");
}

void BlockStore::put(const libp2p::Multihash& hash, BytesView block) const {
  const auto path = path_of(dir_, hash);
  struct stat st {};
  // The name follows from the content's hash, so an existing file of equal size counts as this
  // block and is not rewritten; a different size is.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == block.size()) return;
  std::error_code ec;
  // Folders are made on demand, one per shard in use.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec, "create " + path.parent_path().string());
  write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

std::optional<Bytes> BlockStore::get(const libp2p::Multihash& hash) const {
  auto text = read_file(path_of(dir_, hash), kMaxBlockSize);
  if (!text) return std::nullopt;
  // One copy at memory speed: built from the string's iterators, the
  // block went over byte by byte (char to uint8_t), most of a cat's time
  // in the node.
  Bytes block(text->size());
  std::memcpy(block.data(), text->data(), text->size());
  return block;
}

bool BlockStore::has(const libp2p::Multihash& hash) const {
  struct stat st {};
  return ::stat(path_of(dir_, hash).c_str(), &st) == 0;
}

}  // namespace zarnu_kubo
