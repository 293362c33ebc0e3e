// PeerFsEntry: how the WebDAV layer sees one entry of the client's tree,
// in listings and as metadata. Made from the files API's FsEntry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/src/client/files/fs_entry.h"

namespace zarnu_webdav::fs {

struct PeerFsEntry {
  std::string name;  // UTF-8 bytes as stored
  std::chrono::system_clock::time_point crtime;
  std::chrono::system_clock::time_point mtime;  // whole seconds
  bool is_dir = false;                          // the root counts as a directory
  std::uint64_t size = 0;
  std::uint64_t id = 0;  // the entry id, which entity tags are made of

  static PeerFsEntry from(const zarnu_protocol::client::files::FsEntry& entry) {
    return PeerFsEntry{entry.name, entry.crtime, entry.mtime, entry.is_dir, entry.size, entry.id};
  }
};

}  // namespace zarnu_webdav::fs
