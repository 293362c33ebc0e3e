/*
 * Turns path text into segments, and CIDs into sizes and bytes. Blocks come in through load, which
 * fetches and decodes one and throws CommandError for what it cannot decode; walk, stat, file_size
 * and read_node build on the Decoded it returns. walk steps from directory to directory by link
 * name, while read_node descends a file's tree and skips subtrees before the offset by their
 * stated sizes. parse_content_path needs no blocks and returns its error instead of throwing.
 */
#include "tools/kubo/src/unixfs_reader.h"

#include <algorithm>

#include "tools/kubo/src/errors.h"

namespace zarnu_kubo {
namespace {

// Deeper trees than this are no file any importer makes.
constexpr int kMaxDepth = 64;

// A block and what it holds; node and unixfs point into the block's
// bytes, which stay where they are when a Decoded is moved.
struct Decoded {
  bool raw = false;  // a raw-codec block: its bytes are the content
  Bytes block;
  PbNodeView node;
  UnixfsView unixfs;
};

// The block is stored in the result before it is decoded, because the views must point into bytes
// that outlive this call. For a raw block, node and unixfs stay at their defaults, so callers test
// raw before they rely on the unixfs type.
Decoded load(const Blocks& blocks, const libp2p::Cid& cid) {
  Decoded d;
  d.block = blocks.require(cid);
  if (cid.codec() == libp2p::multicodec::kRaw) {
    d.raw = true;
    return d;
  }
  if (cid.codec() != libp2p::multicodec::kDagPb) {
    throw CommandError("unsupported codec of " + cid.to_string() + " for unixfs");
  }
  auto node = decode_node_view(d.block);
  if (!node) throw CommandError("failed to decode " + cid.to_string() + ": " + node.error());
  d.node = std::move(*node);
  if (!d.node.data) throw CommandError("failed to decode " + cid.to_string() + ": not a unixfs node");
  auto unixfs = decode_unixfs_view(*d.node.data);
  if (!unixfs) throw CommandError("failed to decode " + cid.to_string() + ": " + unixfs.error());
  d.unixfs = std::move(*unixfs);
  return d;
}

bool is_directory(const Decoded& d) {
  return !d.raw && (d.unixfs.type == UnixfsType::Directory || d.unixfs.type == UnixfsType::HamtShard);
}

libp2p::Cid link_cid(const PbLink& link) {
  auto cid = libp2p::Cid::from_bytes(link.hash);
  if (!cid) throw CommandError("invalid link: " + cid.error().message());
  return std::move(*cid);
}

// The size as the node states it: no child is loaded to confirm it, and the length of inline data
// is used only when no filesize is given.
std::uint64_t content_size(const Decoded& d) {
  if (d.raw) return d.block.size();
  if (d.unixfs.has_filesize) return d.unixfs.filesize;
  return d.unixfs.data ? d.unixfs.data->size() : 0;
}

}  // namespace

std::string ContentPath::text() const {
  std::string out = ns == Namespace::Ipfs ? "/ipfs/" : "/ipns/";
  out += root;
  for (const auto& segment : rest) out += "/" + segment;
  return out;
}

Result<ContentPath, std::string> parse_content_path(std::string_view arg) {
  const auto fail = [&](const std::string& reason) {
    return Err("invalid path \"" + std::string(arg) + "\": " + reason);
  };
  std::string text(arg);
  if (text.rfind("ipfs://", 0) == 0) text = "/ipfs/" + text.substr(7);
  if (text.rfind("ipns://", 0) == 0) text = "/ipns/" + text.substr(7);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string::npos ? text.size() : slash;
    // Empty segments are dropped, so "/ipfs/X/a//b/" yields ipfs, X, a and b.
    if (end > start) segments.push_back(text.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  ContentPath path;
  if (text.empty() || text.front() != '/') {
    // A bare CID, possibly followed by a path inside it.
    if (segments.empty()) return fail("path does not have enough components");
    auto cid = libp2p::Cid::parse(segments.front());
    if (!cid) return fail("path does not have enough components");
    path.root = segments.front();
    path.rest.assign(segments.begin() + 1, segments.end());
    return path;
  }
  if (segments.size() < 2) return fail("path does not have enough components");
  if (segments[0] == "ipfs") {
    auto cid = libp2p::Cid::parse(segments[1]);
    if (!cid) return fail("invalid cid: " + cid.error().message());
  } else if (segments[0] == "ipns") {
    // Unlike a CID, the name is not checked here; resolve_name does that when the path is
    // resolved.
    path.ns = ContentPath::Namespace::Ipns;
  } else {
    return fail("unsupported path namespace: " + segments[0]);
  }
  path.root = segments[1];
  path.rest.assign(segments.begin() + 2, segments.end());
  return path;
}

// A block is loaded for each name to follow, so an empty rest gives back root unread, and the CID
// returned is not loaded either. When several links share a name, the first one wins.
libp2p::Cid UnixfsReader::walk(const libp2p::Cid& root, const std::vector<std::string>& rest) const {
  libp2p::Cid at = root;
  for (const auto& name : rest) {
    const Decoded d = load(blocks_, at);
    if (d.raw || d.unixfs.type != UnixfsType::Directory) {
      if (d.raw || d.unixfs.type != UnixfsType::HamtShard) {
        throw CommandError("no link named \"" + name + "\" under " + at.to_string());
      }
      throw CommandError("sharded directories are not supported by this node");
    }
    const auto link =
        std::find_if(d.node.links.begin(), d.node.links.end(), [&](const PbLink& l) { return l.name == name; });
    if (link == d.node.links.end()) throw CommandError("no link named \"" + name + "\" under " + at.to_string());
    at = link_cid(*link);
  }
  return at;
}

NodeStat UnixfsReader::stat(const libp2p::Cid& cid) const {
  const Decoded d = load(blocks_, cid);
  NodeStat s;
  s.directory = is_directory(d);
  s.filesize = s.directory ? 0 : content_size(d);
  // Adds up what the links claim without loading the children: a 100-byte block with links of 50
  // and 70 gives 220.
  s.cumulative = d.block.size();
  for (const auto& link : d.node.links) s.cumulative += link.tsize;
  s.links = d.node.links.size();
  return s;
}

std::uint64_t UnixfsReader::file_size(const libp2p::Cid& cid) const {
  const Decoded d = load(blocks_, cid);
  if (is_directory(d)) throw CommandError("this dag node is a directory");
  if (!d.raw && d.unixfs.type != UnixfsType::File && d.unixfs.type != UnixfsType::Raw) {
    throw CommandError("unsupported unixfs node type for reading");
  }
  return content_size(d);
}

void UnixfsReader::read(const libp2p::Cid& cid, std::uint64_t offset, std::uint64_t length,
                        const std::function<void(BytesView)>& out) const {
  // An empty range loads nothing, so even the CID of a directory passes here without an error.
  if (length == 0) return;
  read_node(cid, offset, length, out, 0);
}

// Emits at most `limit` bytes of the node's content from `offset` and
// returns how many it emitted.
std::uint64_t UnixfsReader::read_node(const libp2p::Cid& cid, std::uint64_t offset, std::uint64_t limit,
                                      const std::function<void(BytesView)>& out, int depth) const {
  // The root is depth 0, so 65 levels pass before this ends the recursion.
  if (depth > kMaxDepth) throw CommandError("unixfs tree of " + cid.to_string() + " is too deep");
  const Decoded d = load(blocks_, cid);
  std::uint64_t emitted = 0;
  // Takes the next run of content. offset counts the bytes still to skip: a run that ends at or
  // before it only lowers it, and once a run reaches past it, it becomes 0 so that later runs
  // start at their first byte.
  const auto emit = [&](BytesView bytes) {
    if (offset >= bytes.size()) {
      offset -= bytes.size();
      return;
    }
    const auto n = std::min<std::uint64_t>(bytes.size() - offset, limit - emitted);
    if (n > 0) out(bytes.subspan(offset, n));
    emitted += n;
    offset = 0;
  };
  if (d.raw) {
    emit(d.block);
    return emitted;
  }
  if (is_directory(d)) throw CommandError("this dag node is a directory");
  if (d.unixfs.type != UnixfsType::File && d.unixfs.type != UnixfsType::Raw) {
    throw CommandError("unsupported unixfs node type for reading");
  }
  // Inline data comes before the children's bytes, so it has to use up its share of offset first.
  if (d.unixfs.data) emit(*d.unixfs.data);
  // The loop pairs link i with block size i, so the counts must match before either is indexed.
  if (d.node.links.size() != d.unixfs.blocksizes.size()) {
    throw CommandError("inconsistent unixfs node " + cid.to_string() + ": links and block sizes differ");
  }
  for (std::size_t i = 0; i < d.node.links.size() && emitted < limit; ++i) {
    const std::uint64_t size = d.unixfs.blocksizes[i];
    if (offset >= size) {
      offset -= size;
      continue;
    }
    // With sizes 5 and 6, offset 7 and limit 10, the first child is skipped unread, offset becomes
    // 2 and want is min(4, 10) = 4. want is at least 1 here, since offset is below size and
    // emitted is below limit.
    const std::uint64_t want = std::min(size - offset, limit - emitted);
    const auto got = read_node(link_cid(d.node.links[i]), offset, want, out, depth + 1);
    // A short child would shift every byte after it, so the read stops; out may already have
    // received bytes by then.
    if (got != want) throw CommandError("inconsistent unixfs node " + cid.to_string() + ": child shorter than stated");
    emitted += got;
    offset = 0;
  }
  return emitted;
}

}  // namespace zarnu_kubo
