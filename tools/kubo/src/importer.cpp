#include "tools/kubo/src/importer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

#include "libp2p/src/multihash.h"

namespace zarnu_kubo {

namespace {

// Leaves of one importer on the workers at once: enough to keep them all
// busy, few enough that an import holds a few MiB.
constexpr std::size_t kLeavesInFlight = 8;

// Hands `block` to the sink under its CID: a node over `filesize` file
// bytes, with `links` children whose DAGs take `below` bytes.
DagRef store_block(const BlockSink& sink, const Bytes& block, std::uint64_t filesize, std::uint64_t below,
                   std::size_t links) {
  DagRef ref{libp2p::Cid::v0(libp2p::Multihash::sha2_256(block)), filesize, block.size() + below, links};
  if (sink) sink(ref.cid, block);
  return ref;
}

}  // namespace

std::size_t import_worker_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }

FileImporter::FileImporter(BlockSink sink, std::size_t chunk_size, ImportWorkers* workers)
    : sink_(std::move(sink)), chunk_size_(chunk_size), workers_(workers) {
  chunk_.reserve(chunk_size_);
}

FileImporter::~FileImporter() {
  // Nothing of this import may run on once its owner is gone.
  for (const auto& leaf : pending_) leaf.wait();
}

void FileImporter::write(BytesView data) {
  while (!data.empty()) {
    if (chunk_.empty() && data.size() >= chunk_size_) {
      // A whole chunk in the caller's bytes is encoded from there.
      leaf(data.first(chunk_size_));
      data = data.subspan(chunk_size_);
      continue;
    }
    const std::size_t take = std::min(data.size(), chunk_size_ - chunk_.size());
    chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (chunk_.size() == chunk_size_) flush_chunk();
  }
}

void FileImporter::flush_chunk() {
  leaf(chunk_);
  chunk_.clear();
}

void FileImporter::leaf(BytesView data) {
  ++chunks_;
  if (workers_ == nullptr) {
    add(0, store_block(sink_, encode_file_leaf(data), data.size(), 0, 0));
    return;
  }
  if (pending_.size() >= kLeavesInFlight) settle_one();
  std::packaged_task<DagRef()> task([sink = sink_, block = encode_file_leaf(data), filesize = data.size()] {
    return store_block(sink, block, filesize, 0, 0);
  });
  pending_.push_back(task.get_future().share());
  boost::asio::post(*workers_, std::move(task));
}

void FileImporter::settle_one() {
  const auto oldest = std::move(pending_.front());
  pending_.pop_front();
  add(0, oldest.get());
}

// A full level is closed only when one more node arrives, so that a file
// of exactly 174 chunks keeps a single parent as root.
void FileImporter::add(std::size_t level, DagRef ref) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  if (levels_[level].size() == kMaxLinks) {
    DagRef parent = make_parent(levels_[level]);
    levels_[level].clear();
    add(level + 1, std::move(parent));
  }
  levels_[level].push_back(std::move(ref));
}

DagRef FileImporter::make_parent(std::vector<DagRef>& children) {
  UnixfsData data;
  data.type = UnixfsType::File;
  PbNode node;
  std::uint64_t below = 0;
  for (const auto& child : children) {
    data.filesize += child.filesize;
    data.blocksizes.push_back(child.filesize);
    node.links.push_back({child.cid.to_bytes(), "", child.cumulative});
    below += child.cumulative;
  }
  node.data = encode_unixfs(data);
  return store_block(sink_, encode_node(node), data.filesize, below, children.size());
}

DagRef FileImporter::finish() {
  if (!chunk_.empty() || chunks_ == 0) flush_chunk();
  while (!pending_.empty()) settle_one();
  // Close every partial level upwards; a lower partial node becomes the
  // last child of the level above, as the balanced layout fills it.
  for (std::size_t level = 0;; ++level) {
    const bool top =
        level + 1 >= levels_.size() || std::all_of(levels_.begin() + static_cast<std::ptrdiff_t>(level) + 1,
                                                   levels_.end(), [](const auto& l) { return l.empty(); });
    auto& nodes = levels_[level];
    if (top && nodes.size() == 1) return nodes.front();
    if (nodes.empty()) continue;
    DagRef parent = make_parent(nodes);
    nodes.clear();
    add(level + 1, std::move(parent));
  }
}

DagRef make_directory(std::vector<std::pair<std::string, DagRef>> entries, const BlockSink& sink) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  UnixfsData data;
  data.type = UnixfsType::Directory;
  data.has_filesize = false;
  PbNode node;
  std::uint64_t below = 0;
  for (const auto& [name, ref] : entries) {
    node.links.push_back({ref.cid.to_bytes(), name, ref.cumulative});
    below += ref.cumulative;
  }
  node.data = encode_unixfs(data);
  return store_block(sink, encode_node(node), 0, below, entries.size());
}

}  // namespace zarnu_kubo
