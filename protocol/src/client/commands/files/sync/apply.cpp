#include "protocol/src/client/commands/files/sync/apply.h"

#include <algorithm>
#include <limits>

#include "protocol/src/client/commands/files/sync/change_paths.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::files::sync {
namespace {

using zarnu_common::Err;
using zarnu_common::sqlite::Connection;
namespace entries = client::files::entries;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kUidSize = 16;
// The store keeps sizes and times as signed 64-bit numbers.
constexpr std::uint64_t kLargestStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Ids that reach console lines and HTTP headers (a CID becomes part of an
// entity tag): visible ASCII only, as every id a node or a member makes.
bool visible(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

error::Error store_error(zarnu_common::sqlite::Error e) {
  return error::Error(client::files::Error(data::Error(std::move(e))));
}

// The file's current version is the pulled one: its size and time show.
Result<zarnu_common::Unit> show_if_current(Connection& c, std::uint64_t eid, const messages::Change& change) {
  auto current = data::version::select_current(c, eid);
  if (!current) return Err(store_error(std::move(current).error()));
  if (!*current || (*current)->vid != change.vid()) return zarnu_common::Unit{};
  auto updated = data::entry::update_content(c, eid, change.size(), change.timestamp());
  if (!updated) return Err(store_error(std::move(updated).error()));
  return zarnu_common::Unit{};
}

}  // namespace

Result<Application> apply_change(Connection& c, const data::Entry& root, const std::string& root_path,
                                 const messages::Change& change) {
  auto target = change_target(change.path(), root_path, root.kind == data::EntryKind::File);
  if (!target) return Application(Unappliable{std::string(refusal_text(target.error()))});
  if (change.key().size() != kKeySize) return Application(Unappliable{"key not 32 bytes"});
  if (change.cid().empty()) return Application(Unappliable{"change without cid"});
  if (!visible(change.cid()) || !visible(change.vid())) return Application(Unappliable{"id not visible ASCII"});
  // Without its author the version would pass for this member's own.
  if (change.uid().size() != kUidSize) return Application(Unappliable{"uid not 16 bytes"});
  // Refused by the store, the change would hold every later one back.
  if (change.size() > kLargestStored || change.timestamp() > kLargestStored) {
    return Application(Unappliable{"size or time out of range"});
  }

  auto stored = data::version::select(c, change.vid());
  if (!stored) return Err(store_error(std::move(stored).error()));
  if (*stored) return Application(AlreadyApplied{});

  auto walked = entries::walk(c, *target);
  if (!walked) return Err(error::Error(std::move(walked).error()));
  const auto& names = walked->names;
  const auto& found = walked->entries;
  // found[0] is the root of the tree; found[i] the entry of names[i - 1].
  for (std::size_t i = 1; i < found.size() && i < names.size(); ++i) {
    if (found[i].kind == data::EntryKind::File) return Application(Unappliable{"path below a file"});
  }
  if (walked->found() == names.size()) {
    const auto& entry = found.back();
    if (entry.kind != data::EntryKind::File) return Application(Unappliable{"path onto a directory"});
    auto added = entries::add_version_inner(c, entry.id, change);
    if (!added) return Err(error::Error(std::move(added).error()));
    auto shown = show_if_current(c, entry.id, change);
    if (!shown) return Err(std::move(shown).error());
    return Application(Applied{});
  }

  // Directories on the way that are missing are made, the last one holding the file.
  const auto missing = std::span(names).subspan(walked->found(), names.size() - walked->found() - 1);
  auto parent = entries::create_dirs(c, found.back().id, missing);
  if (!parent) return Err(error::Error(std::move(parent).error()));
  auto entry = data::Entry::make(*parent, std::string(names.back()), data::EntryKind::File);
  entry.crtime = entry.mtime = change.timestamp();
  entry.size = change.size();
  entry.status = data::EntryStatus::Sync;
  auto added = entries::add_pulled_file(c, entry, change);
  if (!added) return Err(error::Error(std::move(added).error()));
  return Application(Applied{});
}

}  // namespace zarnu_protocol::client::commands::files::sync
