// FsEntry: the file-system view of one entry, as file listings, stat and
// the WebDAV file system show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/src/client/data/entry.h"

namespace zarnu_protocol::client::files {

struct FsEntry {
  std::string name;  // "ROOT" for the root
  std::chrono::system_clock::time_point crtime;
  std::chrono::system_clock::time_point mtime;
  std::uint64_t size = 0;  // plaintext bytes
  bool is_dir = false;     // true unless the entry is a file
  std::uint64_t id = 0;    // the entry's id, which a move keeps and a new entry never reuses

  static FsEntry from_entry(const data::Entry& entry);
  bool operator==(const FsEntry&) const = default;
};

}  // namespace zarnu_protocol::client::files
