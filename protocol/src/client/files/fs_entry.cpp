#include "protocol/src/client/files/fs_entry.h"

namespace zarnu_protocol::client::files {

FsEntry FsEntry::from_entry(const data::Entry& entry) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  return FsEntry{entry.name,
                 system_clock::time_point(seconds(entry.crtime)),
                 system_clock::time_point(seconds(entry.mtime)),
                 entry.size,
                 entry.kind != data::EntryKind::File,
                 entry.id};
}

}  // namespace zarnu_protocol::client::files
