// Reading content by path: parsing "/ipfs/<cid>/..." style arguments,
// walking directories and streaming byte ranges out of UnixFS file DAGs
// without holding more than one block per tree level. Blocks may come from
// other nodes, so every inconsistency (sizes that do not add up, unknown
// codecs, too deep trees) is an error, never a crash or a wrong byte.
// Stateless apart from the block source; callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/cid.h"
#include "tools/kubo/src/blocks.h"

namespace zarnu_kubo {

struct ContentPath {
  enum class Namespace { Ipfs, Ipns };
  Namespace ns = Namespace::Ipfs;
  std::string root;  // the CID text or the IPNS name, as given
  std::vector<std::string> rest;

  // "/ipfs/<root>/a/b" or "/ipns/<root>/a/b".
  std::string text() const;
};

// A bare CID is taken as /ipfs/<cid>. The error is Kubo's whole message:
// `invalid path "<arg>": <reason>`.
Result<ContentPath, std::string> parse_content_path(std::string_view arg);

struct NodeStat {
  bool directory = false;
  std::uint64_t filesize = 0;
  std::uint64_t cumulative = 0;
  std::size_t links = 0;
};

class UnixfsReader {
 public:
  explicit UnixfsReader(const Blocks& blocks) : blocks_(blocks) {}

  // Follows `rest` through directories from `root`. Throws CommandError.
  libp2p::Cid walk(const libp2p::Cid& root, const std::vector<std::string>& rest) const;
  NodeStat stat(const libp2p::Cid& cid) const;
  // The byte length of a file; "this dag node is a directory" otherwise.
  std::uint64_t file_size(const libp2p::Cid& cid) const;
  // Calls `out` with the bytes [offset, offset + length) of the file, in
  // order; fewer when the file ends first. Throws CommandError.
  void read(const libp2p::Cid& cid, std::uint64_t offset, std::uint64_t length,
            const std::function<void(BytesView)>& out) const;

 private:
  std::uint64_t read_node(const libp2p::Cid& cid, std::uint64_t offset, std::uint64_t limit,
                          const std::function<void(BytesView)>& out, int depth) const;

  const Blocks& blocks_;
};

}  // namespace zarnu_kubo
