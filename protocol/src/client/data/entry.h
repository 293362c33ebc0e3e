// Rows of client_entry: the client's tree of files and directories. The
// table enforces nothing about the tree (no parent check, the same name may
// appear twice under one parent); the entry tree keeps it sound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::entry {

enum class EntryKind : std::uint8_t { File = 0, Dir = 1, Root = 2 };

// Where an entry stands against its share's keeper.
enum class EntryStatus : std::uint8_t {
  Sync = 0,  // received from the keeper or marked by a push; every new directory
  Add = 1,   // a file made locally and not yet pushed
  Del = 2,   // soft-removed (rtime set)
  Mod = 3,   // moved, or its content flushed while it was not Add
};

// The numbers stored in the kind and status columns.
constexpr std::uint64_t number(EntryKind kind) { return static_cast<std::uint64_t>(kind); }
constexpr std::uint64_t number(EntryStatus status) { return static_cast<std::uint64_t>(status); }

const char* debug_name(EntryKind kind);
const char* debug_name(EntryStatus status);

struct Entry {
  std::uint64_t id = 0;      // 0 in a record not yet inserted
  std::uint64_t parent = 0;  // 0 only for the root
  std::string name;          // one path component; "ROOT" for the root
  std::uint64_t crtime = 0;
  std::uint64_t mtime = 0;
  std::uint64_t rtime = 0;  // 0 while live
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;  // plaintext bytes; 0 for directories and the root
  EntryStatus status = EntryStatus::Sync;

  // An unsaved entry: id 0, crtime = mtime = now, rtime 0, size 0, status
  // Add for a file and Sync for any other kind.
  static Entry make(std::uint64_t parent, std::string name, EntryKind kind);

  bool is_sync() const { return status == EntryStatus::Sync; }
  // Entry { id: 1, parent: 0, name: "ROOT", ..., kind: Root, size: 0, status: Sync }
  std::string debug() const;
  bool operator==(const Entry&) const = default;
};

// The entry row reader, for every query whose columns are "id, parent,
// name, crtime, mtime, rtime, kind, size, status" in this order; a kind or
// status number outside its enumeration fails the read.
Entry read_row(zarnu_common::sqlite::Row& row);

// Inserts the entry (its own id is not used) and returns the new row id.
Result<std::uint64_t> insert(const Entry& entry);
// The same on the caller's connection, inside its transaction.
zarnu_common::sqlite::Result<std::uint64_t> insert(zarnu_common::sqlite::Connection& c, const Entry& entry);
// The size and mtime of the content that became the entry's current;
// kind, status and rtime stay.
Result<Unit> update_content(std::uint64_t id, std::uint64_t size, std::uint64_t mtime);
zarnu_common::sqlite::Result<Unit> update_content(zarnu_common::sqlite::Connection& c, std::uint64_t id,
                                                  std::uint64_t size, std::uint64_t mtime);
// The live entry of that id.
Result<std::optional<Entry>> select(std::uint64_t id);
zarnu_common::sqlite::Result<std::optional<Entry>> select(zarnu_common::sqlite::Connection& c, std::uint64_t id);
// The entry of that id, removed or not.
Result<std::optional<Entry>> select_stored(std::uint64_t id);
// The same on the caller's connection, inside its transaction.
zarnu_common::sqlite::Result<std::optional<Entry>> select_stored(zarnu_common::sqlite::Connection& c, std::uint64_t id);
// The live entries whose parent is `parent`, of every kind, in the store's order.
Result<std::vector<Entry>> select_by_parent(std::uint64_t parent);
// The directories whose parent is `parent`, removed ones included.
Result<std::vector<Entry>> select_dirs(std::uint64_t parent);
zarnu_common::sqlite::Result<std::vector<Entry>> select_dirs(zarnu_common::sqlite::Connection& c, std::uint64_t parent);

}  // namespace zarnu_protocol::client::data::entry

namespace zarnu_protocol::client::data {
using entry::Entry;
using entry::EntryKind;
using entry::EntryStatus;
}  // namespace zarnu_protocol::client::data
