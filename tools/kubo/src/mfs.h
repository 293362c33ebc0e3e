// The mutable file system (MFS): named files and directories whose bytes
// live as plain files under "datastore/mfs", so every acknowledged write
// is on disk before its reply and survives a killed process. CIDs are
// computed when asked for (stat, flush) by the same importer as add, and
// the blocks are stored then, so the content stays readable by CID after
// the file is removed. Computed CIDs are cached until the path changes.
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

#include "tools/kubo/src/blocks.h"
#include "tools/kubo/src/importer.h"

namespace zarnu_kubo {

struct MfsWrite {
  bool create = false;
  bool parents = false;
  bool truncate = false;
  std::uint64_t offset = 0;
};

struct MfsNode {
  DagRef ref;
  bool directory = false;
};

class Mfs {
 public:
  Mfs(std::filesystem::path root, const Blocks& blocks);

  // Kubo's path check and cleaning: the cleaned path or the error text.
  static zarnu_common::Result<std::string, std::string> clean_path(std::string_view path);

  // Opens (or creates) the file for a write: the checks that come before
  // the body is read.
  void prepare_write(const std::string& path, const MfsWrite& options);
  // Writes the bytes of the file `source` (already received) into the
  // file at `path`.
  void write(const std::string& path, const MfsWrite& options, int source, std::uint64_t size);

  MfsNode stat(const std::string& path);
  // Removes `path`; the error text without the path, or nothing.
  std::optional<std::string> remove(const std::string& path, bool recursive, bool force);

 private:
  std::filesystem::path local(const std::string& path) const;
  MfsNode compute(const std::string& path);
  void invalidate(const std::string& path);
  void open_checks(const std::string& path, const MfsWrite& options);

  std::filesystem::path root_;
  const Blocks& blocks_;
  std::mutex mutex_;
  std::map<std::string, MfsNode> cache_;
};

}  // namespace zarnu_kubo
