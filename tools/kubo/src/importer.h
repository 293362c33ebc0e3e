// Turns bytes into UnixFS DAGs the way `ipfs add` does by default: CIDv0,
// sha2-256, fixed 256 KiB chunks, leaves as dag-pb File nodes, the
// balanced layout with at most 174 links per node. The same bytes always
// give the same root CID as Kubo's importer.
//
// The importer streams: it holds one chunk and at most 174 pending links
// per tree level, and hands every finished block to the sink at once.
// Given workers, it hashes and stores the leaves of several chunks on them
// side by side (a few at a time, so memory stays bounded) and links them
// in file order as they finish: the same blocks and root as alone, the
// leaves only handed to the sink in any order (each before its parent),
// from the workers' threads. Also builds plain UnixFS directory nodes. Not
// thread-safe; one importer per file.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/src/cid.h"
#include "tools/kubo/src/dag_pb.h"

namespace zarnu_kubo {

inline constexpr std::size_t kDefaultChunkSize = 262144;
inline constexpr std::size_t kMaxLinks = 174;

// A finished node: its CID, the file bytes under it, the encoded size of
// its whole DAG, and its number of links.
struct DagRef {
  libp2p::Cid cid;
  std::uint64_t filesize = 0;
  std::uint64_t cumulative = 0;
  std::size_t links = 0;
};

// Receives each finished block with its CID. May throw to abort the import.
using BlockSink = std::function<void(const libp2p::Cid&, BytesView)>;

// Threads that hash and store leaves for any number of importers.
using ImportWorkers = boost::asio::thread_pool;

// The workers a node keeps for its imports.
std::size_t import_worker_count();

class FileImporter {
 public:
  // Without workers every block is made on the caller's thread; with
  // them, the sink must be callable from any thread.
  explicit FileImporter(BlockSink sink, std::size_t chunk_size = kDefaultChunkSize, ImportWorkers* workers = nullptr);
  // Waits for the leaves still on the workers (a copy shares them).
  ~FileImporter();
  FileImporter(const FileImporter&) = default;
  FileImporter(FileImporter&&) = default;
  FileImporter& operator=(const FileImporter&) = delete;
  FileImporter& operator=(FileImporter&&) = delete;

  // A block that the sink refused surfaces here or in finish(), a few
  // chunks after its own.
  void write(BytesView data);
  // The root; the importer is spent afterwards.
  DagRef finish();

 private:
  void flush_chunk();
  void leaf(BytesView data);
  // Links the oldest leaf on the workers.
  void settle_one();
  void add(std::size_t level, DagRef ref);
  DagRef make_parent(std::vector<DagRef>& children);

  BlockSink sink_;
  std::size_t chunk_size_;
  ImportWorkers* workers_;
  Bytes chunk_;
  std::uint64_t chunks_ = 0;
  // Leaves on the workers, in file order.
  std::deque<std::shared_future<DagRef>> pending_;
  // levels_[k]: finished nodes of depth k waiting for their parent.
  std::vector<std::vector<DagRef>> levels_;
};

// A UnixFS directory node over named children (sorted by name here).
DagRef make_directory(std::vector<std::pair<std::string, DagRef>> entries, const BlockSink& sink);

}  // namespace zarnu_kubo
