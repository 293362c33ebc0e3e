// dag-pb nodes and the UnixFS data they carry: the block format of every
// file and directory this node stores.
//
// The encoder writes the one byte layout that content ids depend on: links
// before data, every link with its name and size, UnixFS fields in number
// order and the file data left out when empty. A general protobuf writer
// orders fields by number and would put the data first, so the few fields
// are written here by hand. The decoders read blocks that may come from
// other nodes: any input gives a node or an error text, never a crash.
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/src/bytes.h"

namespace zarnu_kubo {

using libp2p::Bytes;
using libp2p::BytesView;
using zarnu_common::Err;
using zarnu_common::Result;

struct PbLink {
  Bytes hash;  // binary CID of the child
  std::string name;
  std::uint64_t tsize = 0;  // cumulative size of the child's DAG
};

struct PbNode {
  std::vector<PbLink> links;
  std::optional<Bytes> data;
};

// A decoded node whose data still lies in the block it was read from.
struct PbNodeView {
  std::vector<PbLink> links;
  std::optional<BytesView> data;
};

Bytes encode_node(const PbNode& node);
Result<PbNode, std::string> decode_node(BytesView block);
// The same, without copying the data out of `block`.
Result<PbNodeView, std::string> decode_node_view(BytesView block);

enum class UnixfsType : std::uint8_t { Raw = 0, Directory = 1, File = 2, Metadata = 3, Symlink = 4, HamtShard = 5 };

struct UnixfsData {
  UnixfsType type = UnixfsType::File;
  std::optional<Bytes> data;  // written only when non-empty
  std::uint64_t filesize = 0;
  bool has_filesize = true;  // directories carry none
  std::vector<std::uint64_t> blocksizes;
};

Bytes encode_unixfs(const UnixfsData& data);

// The block of a file leaf holding `data`: the same bytes as encode_node of
// a node without links whose data is encode_unixfs of a File with `data`
// and its size, with the data copied once.
Bytes encode_file_leaf(BytesView data);
Result<UnixfsData, std::string> decode_unixfs(BytesView bytes);

// Decoded UnixFS data whose file bytes still lie in the input.
struct UnixfsView {
  UnixfsType type = UnixfsType::File;
  std::optional<BytesView> data;
  std::uint64_t filesize = 0;
  bool has_filesize = true;
  std::vector<std::uint64_t> blocksizes;
};

// decode_unixfs without copying the file bytes out of `bytes`.
Result<UnixfsView, std::string> decode_unixfs_view(BytesView bytes);

// Blocks larger than this are refused wherever they come from.
inline constexpr std::size_t kMaxBlockSize = 2 * 1024 * 1024;

}  // namespace zarnu_kubo
