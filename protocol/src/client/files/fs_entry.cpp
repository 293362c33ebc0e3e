#include "protocol/src/client/files/fs_entry.h"

#include <algorithm>

namespace zarnu_protocol::client::files {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A time a member sent may lie past what the clock can hold (its
// nanoseconds end in 2262); it shows as the last time that can.
system_clock::time_point time_at(std::uint64_t unix_seconds) {
  constexpr auto kLast = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
  return system_clock::time_point(seconds(std::min<std::uint64_t>(unix_seconds, kLast)));
}

}  // namespace

FsEntry FsEntry::from_entry(const data::Entry& entry) {
  return FsEntry{
      entry.name, time_at(entry.crtime), time_at(entry.mtime), entry.size, entry.kind != data::EntryKind::File,
      entry.id};
}

}  // namespace zarnu_protocol::client::files
