// The entry tree: the client's files and directories in client_entry and
// their versions in client_version. Resolves "/"-separated tree paths,
// creates the single live root on first use, creates directories and files
// (a new file always gets its first version), stores local and pulled
// versions, copies, moves and soft-removes entries, records flushed
// content, marks subtrees as in step with the keeper and rebuilds an
// entry's path.
//
// Plain synchronous functions: every database step opens its own
// connection and no transaction spans two steps, so a failure half way
// (copy, remove, sync) leaves the steps already done. They hold no lock and
// block the calling thread while the database works. The few that take a
// connection work inside the caller's transaction on it instead (a pull
// applies a page of changes in one).
//
// Paths: empty pieces are skipped, so "/", "" and "//" name the root and
// "//a///b/" is "/a/b"; a "." or ".." piece names no entry and the path is
// refused (InvalidName). Only live entries are found. Two live siblings
// may share a name; a lookup then takes the first row the database
// returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/error.h"
#include "protocol/src/client/messages/messages.h"

namespace zarnu_protocol::client::files::entries {

using zarnu_common::Unit;

// One walk down a tree path from the root: the path's names (views into
// the path walked) and the live entries they lead to, the root first, as
// far as they exist. One query per name up to the first missing one; the
// names below a file are looked up among the file's children.
struct Walk {
  std::vector<std::string_view> names;
  std::vector<data::Entry> entries;

  // How many names lead to a live entry.
  std::size_t found() const { return entries.size() - 1; }
};
Result<Walk> walk(std::string_view path);
// The same on the caller's connection: what its open transaction wrote
// is seen.
Result<Walk> walk(zarnu_common::sqlite::Connection& c, std::string_view path);
// Sync directories, each inside the one before, the first under `parent`:
// the id of the last (`parent` when there are none).
Result<std::uint64_t> create_dirs(zarnu_common::sqlite::Connection& c, std::uint64_t parent,
                                  std::span<const std::string_view> names);

// What a path names, from one walk: the entry that holds, or would hold,
// its last name, and the entry there. parent and entry are both the root
// for "/"; entry is none when only the last name is missing; both are none
// when an earlier name is missing, or when the last one would go below a
// file.
struct Found {
  std::optional<data::Entry> parent;
  std::optional<data::Entry> entry;
  std::string name;  // the last name; empty for the root
};
Result<Found> find(std::string_view path);
// The entry at the path, or EntryNotFound with the path as passed.
Result<data::Entry> get(std::string_view path);
// The entry that holds, or would hold, the path's last piece (the root for
// "/"), or EntryNotFound with the path as passed.
Result<data::Entry> get_parent(std::string_view path);
// "/a/b" for the entry at /a/b, "/" for the root; DataInconsistency when
// the entry or an ancestor is removed or missing (id 0 included).
Result<std::string> get_path(std::uint64_t id);

// A Sync directory.
Result<data::Entry> create_dir(std::uint64_t parent, std::string name);
// An Add file of size 0 with its first version (empty cid).
Result<std::pair<data::Entry, data::Version>> create_file(std::uint64_t parent, std::string name);
// Inserts the entry; a file also gets its first version. If the version
// cannot be stored the entry row stays.
Result<std::pair<data::Entry, std::optional<data::Version>>> save_inner(data::Entry entry);
// A new local version of entry `eid`: fresh vid and key, empty cid, size 0,
// timestamp now.
Result<data::Version> save_version_inner(std::uint64_t eid);
Result<data::Version> new_version(const data::Entry& entry);
// Stores a pulled change as a version of entry `eid`, with its author row
// when the change's uid is 16 bytes, in one transaction: both or neither.
// A key that is not 32 bytes is refused (InvalidVersionKey) before
// anything is written; a vid already stored fails with Data.
Result<Unit> add_version_inner(std::uint64_t eid, messages::Change change);
// A new file `entry` (its id is not used) with the pulled change as its
// version, in one transaction: the new row id, or nothing written.
Result<std::uint64_t> add_pulled_file(const data::Entry& entry, const messages::Change& change);
// The same two inside the caller's transaction on `c`, which decides
// whether what they wrote stays.
Result<Unit> add_version_inner(zarnu_common::sqlite::Connection& c, std::uint64_t eid, const messages::Change& change);
Result<std::uint64_t> add_pulled_file(zarnu_common::sqlite::Connection& c, const data::Entry& entry,
                                      const messages::Change& change);

// Changes of the tree's shape (making, copying, moving and removing
// entries) look at the tree before they write, each statement on a
// connection of its own: two at once could each pass the other's check.
// Two moves each into the other's subtree made a cycle cut off from the
// root, a copy into a directory that a move meanwhile put inside the copy
// never ended, and two makes of one name made two entries of that name.
// Held by each such change in this process, so that they run one at a
// time; never held across a wait.
[[nodiscard]] std::unique_lock<std::mutex> shape_change();

// Copies `source` (carrying the new name) under `new_parent`: a file with
// its current version (a fresh vid sharing the content), a directory with
// its live subtree, depth first. Refused: the root (RootNotMovable) and a
// new parent inside the source's own subtree (IntoOwnSubtree).
Result<Unit> copy(std::uint64_t new_parent, const data::Entry& source);
// Gives `entry` its new parent and name and makes it Mod; the subtree and
// the versions follow. Refused like copy.
Result<Unit> move_(std::uint64_t new_parent, const data::Entry& entry);
// Soft removal: the entry and its live subtree become Del with their
// removal times; rows removed earlier keep theirs.
Result<Unit> remove(const data::Entry& entry);
// Records flushed content: the version gets the cid, the key it carries
// (the one its content was sealed under), the size and timestamp now, or
// after the file's other versions when they are stamped that late (ahead
// of the clock, after flushes faster than it, or after a version pulled
// from a member whose clock is ahead); the entry row of the version's eid
// gets that stamp as its mtime unless its mtime is later already (it never
// moves back), the size, and a status from the row as stored (`entry`'s
// when there is none): a removed row and an Add one keep theirs, anything
// else becomes Mod. The content goes into a new version of the file
// instead (fresh vid, the same key) when `new_version` asks for one, and
// also when a push may have sent `version` already: it has content, and
// the row is Sync as stored (a push marked it while the file was open), or
// a push collected it (data::sent), whatever became of that push and
// wherever the file has moved since. Neither looks at a clock or a stamp:
// a version no push has collected is written in place, however far the
// stamps of pushed ones ran ahead.
// Members take a vid they hold as applied, so content written over a sent
// version would never reach them. One transaction: all of it lands or
// none. The version that holds the content.
Result<data::Version> update(const data::Entry& entry, const data::Version& version, std::uint64_t size,
                             const std::string& cid, bool new_version = false);
// A file becomes Sync; for a directory or the root every row below it,
// removed ones included, becomes Sync (its own row is left).
Result<Unit> sync(const data::Entry& entry);

}  // namespace zarnu_protocol::client::files::entries
