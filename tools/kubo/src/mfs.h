// The mutable file system (MFS): named files and directories whose bytes
// live as plain files under "datastore/mfs", so every acknowledged write
// is on disk before its reply and survives a killed process. CIDs are
// computed when asked for (stat, flush) by the same importer as add, and
// the blocks are stored then, so the content stays readable by CID after
// the file is removed. Computed CIDs are cached until the path changes.
//
// A file written from its start (a truncating write at 0, then writes
// that never go back below what was imported) is imported as it is
// written, in the background (BackgroundImport), and stat only closes the
// import. Writes may arrive out of order, as several writes in flight on
// connections of their own do: a write ahead of the import's end waits
// until the bytes before it are there. Any other write cancels that
// import, and stat then reads the whole file as before; both give the
// same CID.
//
// Paths follow Kubo's rules: they must start with "/", are cleaned
// ("//a/./b" is "/a/b"), and the root is a directory. All operations take
// one lock; a write's body is received before it is taken. Errors are
// CommandError with Kubo's texts. Callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kubo/src/blocks.h"
#include "tools/kubo/src/importer.h"
#include "tools/kubo/src/mfs_import.h"

namespace zarnu_kubo {

struct MfsWrite {
  bool create = false;
  bool parents = false;
  bool truncate = false;
  std::uint64_t offset = 0;
};

// A write's bytes as received: in memory, in order, or in a spool file
// (`spool`, `size` bytes from offset 0) when the body was too large to hold.
struct MfsBody {
  std::vector<std::string_view> pieces;
  int spool = -1;
  std::uint64_t size = 0;
};

struct MfsNode {
  DagRef ref;
  bool directory = false;
};

class Mfs {
 public:
  // `workers` hash and store the blocks of imports; they outlive this.
  Mfs(std::filesystem::path root, const Blocks& blocks, ImportWorkers& workers);

  // Kubo's path check and cleaning: the cleaned path or the error text.
  static zarnu_common::Result<std::string, std::string> clean_path(std::string_view path);

  // Opens (or creates) the file for a write: the checks that come before
  // the body is read.
  void prepare_write(const std::string& path, const MfsWrite& options);
  // Writes the received `body` into the file at `path`.
  void write(const std::string& path, const MfsWrite& options, const MfsBody& body);

  MfsNode stat(const std::string& path);
  // Removes `path`; the error text without the path, or nothing.
  std::optional<std::string> remove(const std::string& path, bool recursive, bool force);

 private:
  std::filesystem::path local(const std::string& path) const;
  MfsNode compute(const std::string& path);
  void invalidate(const std::string& path);
  void open_checks(const std::string& path, const MfsWrite& options);
  BlockSink sink() const;

  std::filesystem::path root_;
  const Blocks& blocks_;
  ImportWorkers& workers_;
  std::mutex mutex_;
  std::map<std::string, MfsNode> cache_;
  // An import of a file written from its start, and the ranges written
  // ahead of the import's end ([first, second)).
  struct Following {
    std::shared_ptr<BackgroundImport::Import> import;
    std::map<std::uint64_t, std::uint64_t> ahead;

    // Takes the write of [from, to) into the ranges and gives how far the
    // import may now go from `end`, or kUnfollowable when too many ranges
    // wait.
    std::uint64_t take(std::uint64_t from, std::uint64_t to, std::uint64_t end);
  };
  static constexpr std::size_t kMaxAhead = 1024;
  static constexpr std::uint64_t kUnfollowable = ~std::uint64_t{0};
  // Imports of files written from their start, by path.
  std::map<std::string, Following> following_;
  BackgroundImport import_;
};

}  // namespace zarnu_kubo
