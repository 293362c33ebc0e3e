#include "protocol/src/client/files/entries.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "common/src/random.h"
#include "protocol/src/client/data/author.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/paths.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::files::entries {
namespace {

using data::Entry;
using data::EntryKind;
using data::EntryStatus;
using data::Version;
using zarnu_common::Err;
using zarnu_common::sqlite::Connection;

constexpr const char* kRootName = "ROOT";
constexpr std::size_t kVidLength = 8;

constexpr const char* kSelectRoot =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE kind = ? AND rtime == 0";
// Inserts the root only while there is no live one: the check and the
// insert are one statement, which SQLite runs under its write lock, so two
// first lookups at once (from any thread or process) make one root.
constexpr const char* kInsertRootIfNone =
    "INSERT INTO client_entry (parent, name, crtime, mtime, rtime, kind, size, status)\n"
    "SELECT ?, ?, ?, ?, ?, ?, ?, ?\n"
    "WHERE NOT EXISTS (SELECT 1 FROM client_entry WHERE kind = ? AND rtime == 0)";
constexpr const char* kSelectChild =
    "\n        SELECT id, parent, name, crtime, mtime, rtime, kind, size, status\n"
    "        FROM client_entry WHERE parent = ? AND name = ? AND rtime == 0";
// Whether `id` is `ancestor` or lies below it, any row counted. UNION (not
// UNION ALL) ends the walk on a cycle that older data may hold.
constexpr const char* kIsWithin =
    "WITH RECURSIVE up(id) AS (SELECT ? UNION SELECT e.parent FROM client_entry AS e JOIN up ON e.id = up.id "
    "WHERE e.parent != 0)\n"
    "SELECT count(*) FROM up WHERE id = ?";
constexpr const char* kMove = "UPDATE client_entry SET parent = ?, name = ?, status = ? WHERE id = ?";
constexpr const char* kRemove = "UPDATE client_entry SET rtime = ?, status = ? WHERE id = ?";
constexpr const char* kUpdateEntry = "UPDATE client_entry SET mtime = ?, size = ?, status = ? WHERE id = ?";
// The key goes with the content: a version whose content is rewritten is
// sealed under a fresh key, which the flush records here.
constexpr const char* kUpdateVersion =
    "UPDATE client_version SET cid = ?, key = ?, size = ?, timestamp = ? WHERE vid = ?";
// The second after the newest of the entry's other versions (0 without
// one), which a flushed version must not precede to become the current one;
// a member's stamp at the store's last second stays there.
constexpr const char* kAfterOthers =
    "SELECT coalesce(min(max(timestamp), 9223372036854775806) + 1, 0) FROM client_version WHERE eid = ? AND vid != ?";
// Whether a push may have sent version `vid`: it has content, and the
// entry is Sync as stored (the second parameter: a push marked it, and may
// be about to collect it), or a push collected it.
constexpr const char* kMaybeSent =
    "SELECT v.cid != '' AND (? OR EXISTS(SELECT 1 FROM client_sent AS s WHERE s.vid = v.vid))"
    " FROM client_version AS v WHERE v.vid = ?";
constexpr const char* kSyncFile = "UPDATE client_entry SET status = ? WHERE id = ?";
constexpr const char* kSyncChildren = "UPDATE client_entry SET status = ? WHERE parent = ?";

using data::entry::number;

// A failure of the SQLite layer, as this module reports it.
Error store_error(zarnu_common::sqlite::Error e) { return Error(data::Error(std::move(e))); }

zarnu_common::sqlite::Result<std::optional<Entry>> live_root(Connection& c) {
  return c.query_one(kSelectRoot, {number(EntryKind::Root)}, data::entry::read_row);
}

Result<Entry> root(Connection& c) {
  auto found = live_root(c);
  if (!found) return Err(store_error(std::move(found).error()));
  if (*found) return std::move(**found);
  const auto now = helper::now_seconds();
  auto made =
      c.execute(kInsertRootIfNone, {std::uint64_t{0}, kRootName, now, now, std::uint64_t{0}, number(EntryKind::Root),
                                    std::uint64_t{0}, number(EntryStatus::Sync), number(EntryKind::Root)});
  if (!made) return Err(store_error(std::move(made).error()));
  // Ours or the one a concurrent lookup made first.
  found = live_root(c);
  if (!found) return Err(store_error(std::move(found).error()));
  if (!*found) return Err(Error::data_inconsistency());
  return std::move(**found);
}

Version local_version(std::uint64_t eid) {
  return Version{.vid = zarnu_common::random_alphanumeric(kVidLength),
                 .eid = eid,
                 .cid = "",
                 .key = zarnu_common::random_array<32>(),
                 .size = 0,
                 .aid = 0,
                 .timestamp = helper::now_seconds()};
}

// Copies and moves put an entry somewhere new; neither may take the root
// along, nor put an entry below itself.
Result<Unit> check_destination(std::uint64_t new_parent, const Entry& entry) {
  if (entry.kind == EntryKind::Root) return Err(Error::root_not_movable());
  auto within = data::run<std::optional<std::uint64_t>>([&](Connection& c) {
    return c.query_one(kIsWithin, {new_parent, entry.id}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
  });
  if (!within) return Err(std::move(within).error());
  if (within->value_or(0) != 0) return Err(Error::into_own_subtree());
  return Unit{};
}

// Depth first with a stack of our own, here and in remove and sync: a tree
// may be deeper than the thread's stack would allow recursion (a pull makes
// every directory a member's path names).
Result<Unit> copy_tree(std::uint64_t new_parent, const Entry& top) {
  std::vector<std::pair<std::uint64_t, Entry>> pending{{new_parent, top}};
  while (!pending.empty()) {
    auto [parent, source] = std::move(pending.back());
    pending.pop_back();
    auto id = data::entry::insert(Entry{.id = 0,
                                        .parent = parent,
                                        .name = source.name,
                                        .crtime = source.crtime,
                                        .mtime = source.mtime,
                                        .rtime = source.rtime,
                                        .kind = source.kind,
                                        .size = source.size,
                                        .status = source.status});
    if (!id) return Err(std::move(id).error());
    if (source.kind == EntryKind::File) {
      auto current = data::version::select_current(source.id);
      if (!current) return Err(std::move(current).error());
      if (!*current) return Err(Error::data_inconsistency());
      Version copied = std::move(**current);
      copied.vid = zarnu_common::random_alphanumeric(kVidLength);
      copied.eid = *id;
      if (auto stored = data::version::insert(copied); !stored) return Err(std::move(stored).error());
    }
    auto children = data::entry::select_by_parent(source.id);
    if (!children) return Err(std::move(children).error());
    // Reversed onto the stack, so they come off in the store's order.
    for (auto child = children->rbegin(); child != children->rend(); ++child) pending.emplace_back(*id, *child);
  }
  return Unit{};
}

}  // namespace

Result<Walk> walk(Connection& c, std::string_view path) {
  auto names = tree_names(path);
  if (!names) return Err(std::move(names).error());
  auto start = root(c);
  if (!start) return Err(std::move(start).error());
  Walk out{std::move(*names), {std::move(*start)}};
  for (const auto name : out.names) {
    auto next = c.query_one(kSelectChild, {out.entries.back().id, name}, data::entry::read_row);
    if (!next) return Err(store_error(std::move(next).error()));
    if (!*next) break;
    out.entries.push_back(std::move(**next));
  }
  return out;
}

Result<Walk> walk(std::string_view path) {
  auto c = data::open();
  if (!c) return Err(std::move(c).error());
  return walk(*c, path);
}

Result<std::uint64_t> create_dirs(Connection& c, std::uint64_t parent, std::span<const std::string_view> names) {
  for (const auto name : names) {
    auto id = data::entry::insert(c, Entry::make(parent, std::string(name), EntryKind::Dir));
    if (!id) return Err(store_error(std::move(id).error()));
    parent = *id;
  }
  return parent;
}

Result<Found> find(std::string_view path) {
  auto walked = walk(path);
  if (!walked) return Err(std::move(walked).error());
  auto& [names, chain] = *walked;
  Found out;
  if (!names.empty()) out.name = std::string(names.back());
  if (walked->found() == names.size()) {
    out.entry = std::move(chain.back());
    out.parent = chain.size() >= 2 ? std::move(chain[chain.size() - 2]) : *out.entry;
  } else if (walked->found() + 1 == names.size() && chain.back().kind != EntryKind::File) {
    // A file holds no entries: nothing may be made below one.
    out.parent = std::move(chain.back());
  }
  return out;
}

Result<Entry> get(std::string_view path) {
  auto found = find(path);
  if (!found) return Err(std::move(found).error());
  if (!found->entry) return Err(Error::entry_not_found(std::string(path)));
  return std::move(*found->entry);
}

Result<Entry> get_parent(std::string_view path) {
  auto found = find(path);
  if (!found) return Err(std::move(found).error());
  if (!found->parent) return Err(Error::entry_not_found(std::string(path)));
  return std::move(*found->parent);
}

Result<std::string> get_path(std::uint64_t id) {
  std::vector<std::string> names;
  // A cycle (which moves could make before they refused it) must not walk forever.
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t at = id;;) {
    if (!seen.insert(at).second) return Err(Error::data_inconsistency());
    auto row = data::entry::select(at);
    if (!row) return Err(std::move(row).error());
    if (!*row) return Err(Error::data_inconsistency());
    names.push_back(std::move((*row)->name));
    if ((*row)->parent == 0) break;
    at = (*row)->parent;
  }
  names.pop_back();  // the root's own name is no part of a path
  if (names.empty()) return std::string("/");
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
  return out;
}

Result<Entry> create_dir(std::uint64_t parent, std::string name) {
  auto saved = save_inner(Entry::make(parent, std::move(name), EntryKind::Dir));
  if (!saved) return Err(std::move(saved).error());
  return std::move(saved->first);
}

Result<std::pair<Entry, Version>> create_file(std::uint64_t parent, std::string name) {
  auto saved = save_inner(Entry::make(parent, std::move(name), EntryKind::File));
  if (!saved) return Err(std::move(saved).error());
  if (!saved->second) return Err(Error::data_inconsistency());
  return std::make_pair(std::move(saved->first), std::move(*saved->second));
}

Result<std::pair<Entry, std::optional<Version>>> save_inner(Entry entry) {
  auto id = data::entry::insert(entry);
  if (!id) return Err(std::move(id).error());
  entry.id = *id;
  std::optional<Version> version;
  if (entry.kind == EntryKind::File) {
    auto made = save_version_inner(entry.id);
    if (!made) return Err(std::move(made).error());
    version = std::move(*made);
  }
  return std::make_pair(std::move(entry), std::move(version));
}

Result<Version> save_version_inner(std::uint64_t eid) {
  Version version = local_version(eid);
  if (auto stored = data::version::insert(version); !stored) return Err(std::move(stored).error());
  return version;
}

Result<Version> new_version(const Entry& entry) { return save_version_inner(entry.id); }

namespace {

// The version of a pulled change for entry `eid`, with its author row, on
// the caller's connection; the key is checked already.
zarnu_common::sqlite::Result<Unit> add_pulled_version(Connection& c, std::uint64_t eid,
                                                      const messages::Change& change) {
  Version version{.vid = change.vid(),
                  .eid = eid,
                  .cid = change.cid(),
                  .key = {},
                  .size = change.size(),
                  .aid = 0,
                  .timestamp = change.timestamp()};
  std::copy(change.key().begin(), change.key().end(), version.key.begin());
  if (change.uid().size() == std::tuple_size_v<data::author::Uid>) {
    data::author::Uid uid;
    std::copy(change.uid().begin(), change.uid().end(), uid.begin());
    auto author = data::author::select(c, uid);
    if (!author) return Err(std::move(author).error());
    if (*author) {
      version.aid = (*author)->id;
    } else {
      auto inserted = data::author::insert(c, uid, "");
      if (!inserted) return Err(std::move(inserted).error());
      version.aid = *inserted;
    }
  }
  return data::version::insert(c, version);
}

// A new file with the pulled change as its version, on the caller's
// connection; the key is checked already.
zarnu_common::sqlite::Result<std::uint64_t> add_pulled_entry(Connection& c, const Entry& entry,
                                                             const messages::Change& change) {
  auto id = data::entry::insert(c, entry);
  if (!id) return Err(std::move(id).error());
  if (auto added = add_pulled_version(c, *id, change); !added) return Err(std::move(added).error());
  return *id;
}

bool key_fits(const messages::Change& change) {
  return change.key().size() == std::tuple_size_v<decltype(Version::key)>;
}

}  // namespace

Result<Unit> add_version_inner(Connection& c, std::uint64_t eid, const messages::Change& change) {
  // Checked before anything is written: a refused change leaves nothing.
  if (!key_fits(change)) return Err(Error::invalid_version_key());
  if (auto added = add_pulled_version(c, eid, change); !added) return Err(store_error(std::move(added).error()));
  return Unit{};
}

Result<Unit> add_version_inner(std::uint64_t eid, messages::Change change) {
  if (!key_fits(change)) return Err(Error::invalid_version_key());
  auto stored = data::run<Unit>(
      [&](Connection& c) { return c.transaction([&](Connection& t) { return add_pulled_version(t, eid, change); }); });
  if (!stored) return Err(std::move(stored).error());
  return Unit{};
}

Result<std::uint64_t> add_pulled_file(Connection& c, const Entry& entry, const messages::Change& change) {
  if (!key_fits(change)) return Err(Error::invalid_version_key());
  auto id = add_pulled_entry(c, entry, change);
  if (!id) return Err(store_error(std::move(id).error()));
  return *id;
}

Result<std::uint64_t> add_pulled_file(const Entry& entry, const messages::Change& change) {
  if (!key_fits(change)) return Err(Error::invalid_version_key());
  auto stored = data::run<std::uint64_t>(
      [&](Connection& c) { return c.transaction([&](Connection& t) { return add_pulled_entry(t, entry, change); }); });
  if (!stored) return Err(std::move(stored).error());
  return *stored;
}

std::unique_lock<std::mutex> shape_change() {
  static std::mutex changing;
  return std::unique_lock(changing);
}

Result<Unit> copy(std::uint64_t new_parent, const Entry& source) {
  if (auto allowed = check_destination(new_parent, source); !allowed) return allowed;
  return copy_tree(new_parent, source);
}

Result<Unit> move_(std::uint64_t new_parent, const Entry& entry) {
  if (auto allowed = check_destination(new_parent, entry); !allowed) return allowed;
  auto moved = data::execute(kMove, {new_parent, entry.name, number(EntryStatus::Mod), entry.id});
  if (!moved) return Err(std::move(moved).error());
  return Unit{};
}

Result<Unit> remove(const Entry& top) {
  std::vector<Entry> pending{top};
  while (!pending.empty()) {
    const Entry entry = std::move(pending.back());
    pending.pop_back();
    auto removed = data::execute(kRemove, {helper::now_seconds(), number(EntryStatus::Del), entry.id});
    if (!removed) return Err(std::move(removed).error());
    if (entry.kind == EntryKind::File) continue;
    auto children = data::entry::select_by_parent(entry.id);
    if (!children) return Err(std::move(children).error());
    pending.insert(pending.end(), children->rbegin(), children->rend());
  }
  return Unit{};
}

namespace {

// The body of update, inside its transaction: what it reads (the other
// versions' stamps, the stored row) cannot change before it writes.
zarnu_common::sqlite::Result<Version> record_flush(Connection& c, const Entry& entry, Version version,
                                                   std::uint64_t size, const std::string& cid, bool new_version) {
  // The stored row decides, not the caller's copy from when the file was
  // opened: a file removed while it was open stays removed (a push would
  // otherwise send it as changed), and one pushed meanwhile is changed, no
  // longer added.
  auto stored = data::entry::select_stored(c, version.eid);
  if (!stored) return Err(std::move(stored).error());
  const auto was = *stored ? (*stored)->status : entry.status;
  if (!new_version) {
    const std::uint64_t synced = was == EntryStatus::Sync ? 1 : 0;
    auto sent =
        c.query_one(kMaybeSent, {synced, version.vid}, [](zarnu_common::sqlite::Row& r) { return r.u64(0) != 0; });
    if (!sent) return Err(std::move(sent).error());
    new_version = sent->value_or(false);
  }
  if (new_version) {
    auto made = local_version(version.eid);
    made.key = version.key;
    if (auto inserted = data::version::insert(c, made); !inserted) return Err(std::move(inserted).error());
    version = std::move(made);
  }
  // Stamped after every other version of the file: a version stamped in the
  // second of an earlier one would lose the tie to a smaller vid, so the
  // write would not show, and the next write would rewrite that earlier
  // version in place although a push may have sent it already.
  auto after_others =
      c.query_one(kAfterOthers, {version.eid, version.vid}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
  if (!after_others) return Err(std::move(after_others).error());
  const auto now = std::max(helper::now_seconds(), after_others->value_or(0));
  const bool removed = *stored && (*stored)->rtime != 0;
  const auto status = removed || was == EntryStatus::Add ? was : EntryStatus::Mod;
  // The mtime is the stamp of the content that is now current, as a pull
  // leaves it, and never moves back: a version pulled from a member whose
  // clock is ahead of ours may have set it past our clock, and a client
  // that asks whether the file changed since then must hear that it did.
  const auto mtime = std::max(now, *stored ? (*stored)->mtime : 0);
  auto row = c.execute(kUpdateEntry, {mtime, size, number(status), version.eid});
  if (!row) return Err(std::move(row).error());
  auto content = c.execute(kUpdateVersion, {cid, version.key, size, now, version.vid});
  if (!content) return Err(std::move(content).error());
  version.cid = cid;
  version.size = size;
  version.timestamp = now;
  return version;
}

}  // namespace

Result<Version> update(const Entry& entry, const Version& version, std::uint64_t size, const std::string& cid,
                       bool new_version) {
  auto recorded = data::run<Version>([&](Connection& c) {
    return c.transaction([&](Connection& t) { return record_flush(t, entry, version, size, cid, new_version); });
  });
  if (!recorded) return Err(std::move(recorded).error());
  return std::move(*recorded);
}

Result<Unit> sync(const Entry& top) {
  if (top.kind == EntryKind::File) {
    auto marked = data::execute(kSyncFile, {number(EntryStatus::Sync), top.id});
    if (!marked) return Err(std::move(marked).error());
    return Unit{};
  }
  std::vector<std::uint64_t> pending{top.id};
  while (!pending.empty()) {
    const std::uint64_t dir = pending.back();
    pending.pop_back();
    auto marked = data::execute(kSyncChildren, {number(EntryStatus::Sync), dir});
    if (!marked) return Err(std::move(marked).error());
    auto dirs = data::entry::select_dirs(dir);
    if (!dirs) return Err(std::move(dirs).error());
    for (auto d = dirs->rbegin(); d != dirs->rend(); ++d) pending.push_back(d->id);
  }
  return Unit{};
}

}  // namespace zarnu_protocol::client::files::entries
