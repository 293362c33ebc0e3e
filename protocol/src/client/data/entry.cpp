/*
 * Stores and reads the rows of the file tree. Each SELECT here lists the same nine columns in the
 * same order, so read_row can turn any of their rows into an Entry and reject unknown kind or
 * status numbers. Most operations come in two forms: one does the work on a connection the caller
 * supplies, so it can join a transaction, and the other wraps it in run() for a single call.
 * Lookups differ mainly in whether they filter on rtime, which is 0 for a live entry.
 */
#include "protocol/src/client/data/entry.h"

#include "common/src/debug_text.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::data::entry {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert =
    "\n        INSERT INTO client_entry (parent, name, crtime, mtime, rtime, kind, size, status)\n"
    "        VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelect =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE id = ? AND rtime == 0";
// The placeholders run size, mtime, id, while update_content takes id, size, mtime. All three are
// plain integers, so a mix-up would compile and write wrong values.
constexpr const char* kUpdateContent = "UPDATE client_entry SET size = ?, mtime = ? WHERE id = ?";
constexpr const char* kSelectStored =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE id = ?";
constexpr const char* kSelectByParent =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE parent = ? AND rtime == 0";
// There is no rtime filter here, unlike in kSelectByParent, so a walk down the tree can also pass
// through removed directories.
constexpr const char* kSelectDirs =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE parent = ? AND kind == ?";

}  // namespace

const char* debug_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "File";
    case EntryKind::Dir: return "Dir";
    case EntryKind::Root: return "Root";
  }
  // Reached for a number outside the enumeration, which the enum's fixed underlying type can hold;
  // the switch has no default.
  return "?";
}

const char* debug_name(EntryStatus status) {
  switch (status) {
    case EntryStatus::Sync: return "Sync";
    case EntryStatus::Add: return "Add";
    case EntryStatus::Del: return "Del";
    case EntryStatus::Mod: return "Mod";
  }
  return "?";
}

// The clock is read once so that crtime and mtime are equal. The id stays 0 in this record even
// after insert, which returns the new id instead of writing it back.
Entry Entry::make(std::uint64_t parent, std::string name, EntryKind kind) {
  const auto now = helper::now_seconds();
  return Entry{.id = 0,
               .parent = parent,
               .name = std::move(name),
               .crtime = now,
               .mtime = now,
               .rtime = 0,
               .kind = kind,
               .size = 0,
               .status = kind == EntryKind::File ? EntryStatus::Add : EntryStatus::Sync};
}

std::string Entry::debug() const {
  using zarnu_common::debug::of;
  return "Entry { id: " + of(id) + ", parent: " + of(parent) + ", name: " + of(name) + ", crtime: " + of(crtime) +
         ", mtime: " + of(mtime) + ", rtime: " + of(rtime) + ", kind: " + debug_name(kind) + ", size: " + of(size) +
         ", status: " + debug_name(status) + " }";
}

Entry read_row(Row& row) {
  Entry e;
  e.id = row.u64(0);
  e.parent = row.u64(1);
  e.name = row.text(2);
  e.crtime = row.u64(3);
  e.mtime = row.u64(4);
  e.rtime = row.u64(5);
  const auto kind = row.u64(6);
  // The check is made on the full 64-bit number because the cast below keeps just 8 bits: a stored
  // 256 would otherwise become 0 and pass for File. Root is 2, so 2 is accepted and 3 fails.
  // Testing ok() first keeps an earlier column's error from being replaced by this one.
  if (row.ok() && kind > number(EntryKind::Root)) {
    row.fail(zarnu_common::sqlite::Error::column_conversion(6, "unknown entry kind " + std::to_string(kind)));
  }
  e.kind = static_cast<EntryKind>(kind);
  e.size = row.u64(7);
  const auto status = row.u64(8);
  // Mod must stay the highest status for this bound to hold; a status added after it would be
  // refused on reading until the bound moves too.
  if (row.ok() && status > number(EntryStatus::Mod)) {
    row.fail(zarnu_common::sqlite::Error::column_conversion(8, "unknown entry status " + std::to_string(status)));
  }
  e.status = static_cast<EntryStatus>(status);
  return e;
}

// The eight values are bound by position and must follow the column list of kInsert. The entry's
// id is not among them, so SQLite assigns it.
zarnu_common::sqlite::Result<std::uint64_t> insert(zarnu_common::sqlite::Connection& c, const Entry& e) {
  auto done =
      c.execute(kInsert, {e.parent, e.name, e.crtime, e.mtime, e.rtime, number(e.kind), e.size, number(e.status)});
  if (!done) return zarnu_common::Err(std::move(done).error());
  return c.last_insert_rowid();
}

Result<std::uint64_t> insert(const Entry& e) {
  return run<std::uint64_t>([&](zarnu_common::sqlite::Connection& c) { return insert(c, e); });
}

zarnu_common::sqlite::Result<Unit> update_content(Connection& c, std::uint64_t id, std::uint64_t size,
                                                  std::uint64_t mtime) {
  // An id with no row is not an error: the UPDATE changes nothing and the call still succeeds.
  // Removed entries are updated as well, as the statement does not look at rtime.
  auto done = c.execute(kUpdateContent, {size, mtime, id});
  if (!done) return zarnu_common::Err(std::move(done).error());
  return Unit{};
}

Result<Unit> update_content(std::uint64_t id, std::uint64_t size, std::uint64_t mtime) {
  return run<Unit>([&](Connection& c) { return update_content(c, id, size, mtime); });
}

// An empty optional means either that no such row exists or that the entry was removed;
// select_stored tells the two apart.
zarnu_common::sqlite::Result<std::optional<Entry>> select(Connection& c, std::uint64_t id) {
  return c.query_one(kSelect, {id}, read_row);
}

Result<std::optional<Entry>> select(std::uint64_t id) {
  return run<std::optional<Entry>>([&](Connection& c) { return select(c, id); });
}

zarnu_common::sqlite::Result<std::optional<Entry>> select_stored(Connection& c, std::uint64_t id) {
  return c.query_one(kSelectStored, {id}, read_row);
}

Result<std::optional<Entry>> select_stored(std::uint64_t id) {
  return run<std::optional<Entry>>([&](Connection& c) { return select_stored(c, id); });
}

// A parent that does not exist gives an empty list, the same as an empty directory.
Result<std::vector<Entry>> select_by_parent(std::uint64_t parent) {
  return run<std::vector<Entry>>([&](Connection& c) { return c.query_all(kSelectByParent, {parent}, read_row); });
}

zarnu_common::sqlite::Result<std::vector<Entry>> select_dirs(Connection& c, std::uint64_t parent) {
  // Matching on Dir alone leaves out files and the root.
  return c.query_all(kSelectDirs, {parent, number(EntryKind::Dir)}, read_row);
}

Result<std::vector<Entry>> select_dirs(std::uint64_t parent) {
  return run<std::vector<Entry>>([&](Connection& c) { return select_dirs(c, parent); });
}

}  // namespace zarnu_protocol::client::data::entry
