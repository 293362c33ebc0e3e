/*
 * Holds the SQL that creates the client tables, the startup step that applies it, and two helpers
 * for single write statements. init() sends six of the texts through create_table itself and
 * leaves the last three to the sync, version and sent modules, which use the texts from here. Each
 * later step relies on the earlier ones having succeeded, so the first error is returned at once.
 * execute() and insert() each go through run(), which supplies a fresh connection and turns the
 * SQLite layer's result into the store's.
 */
#include "protocol/src/client/data/data.h"

#include "protocol/src/client/data/sent.h"
#include "protocol/src/client/data/sync.h"
#include "protocol/src/client/data/version.h"

namespace zarnu_protocol::client::data {

namespace schema {

// The texts are part of the file's schema (sqlite_master keeps them as
// written), so they stay exactly as they are, blanks included.
const std::string kAuthor =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_author (\n"
    "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            uid     BLOB NOT NULL UNIQUE,\n"
    "            name    TEXT NOT NULL\n"
    "        );";
// Both UNIQUE columns matter to distribution::replace: its REPLACE finds the rows to remove
// through them.
const std::string kDistribution =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_distribution (\n"
    "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sender  TEXT NOT NULL UNIQUE,\n"
    "            key     BLOB NOT NULL UNIQUE\n"
    "        );";
// The index serves select_dirs, which filters on parent and kind, and also select_by_parent,
// through its leading column.
const std::string kEntry =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_entry (\n"
    "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            parent  INTEGER NOT NULL,\n"
    "            name    TEXT NOT NULL,\n"
    "            crtime  INTEGER NOT NULL,\n"
    "            mtime   INTEGER NOT NULL,\n"
    "            rtime   INTEGER NOT NULL,\n"
    "            kind    INTEGER NOT NULL,\n"
    "            size    INTEGER NOT NULL,\n"
    "            status  INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_parent_kind ON client_entry (parent, kind);";
// sid has no UNIQUE constraint, so SQLite builds no index for it; idx_sid is what spares a lookup
// by share a full table scan.
const std::string kIdentity =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_identity (\n"
    "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sid     BLOB NOT NULL,\n"
    "            cid     TEXT NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_sid ON client_identity (sid);";
const std::string kPass =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_pass (\n"
    "            id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            pid             BLOB NOT NULL UNIQUE,\n"
    "            iid             BLOB NOT NULL UNIQUE,\n"
    "            identity        TEXT NOT NULL,\n"
    "            user            BLOB NOT NULL UNIQUE,\n"
    "            my_distr        BLOB NOT NULL UNIQUE,\n"
    "            share_name      TEXT NOT NULL,\n"
    "            key             BLOB NOT NULL UNIQUE\n"
    "        );";
// eid is the id of the client_entry row at the share's root. No foreign key ties the two, so the
// database accepts a share whose entry does not exist.
const std::string kShare =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_share (\n"
    "            id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sid             BLOB NOT NULL UNIQUE,\n"
    "            master          BLOB NOT NULL UNIQUE,\n"
    "            user            BLOB NOT NULL UNIQUE,\n"
    "            first_distr     BLOB NOT NULL UNIQUE,\n"
    "            my_distr        BLOB NOT NULL UNIQUE,\n"
    "            eid             INTEGER NOT NULL UNIQUE,\n"
    "            crtime          INTEGER NOT NULL,\n"
    "            sync_time       INTEGER NOT NULL\n"
    "        );";
// The unique index makes the REPLACE in sync::replace overwrite a mark. Without it, each new mark
// for the same sid and action would be added beside the old one.
const std::string kSync =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_sync (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sid         BLOB NOT NULL,\n"
    "            action      INTEGER NOT NULL,\n"
    "            timestamp   INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE UNIQUE INDEX IF NOT EXISTS idx_sid_action ON client_sync (sid, action);";
const std::string kVersion =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_version (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            vid         TEXT NOT NULL UNIQUE,\n"
    "            eid         INTEGER NOT NULL,\n"
    "            cid         TEXT NOT NULL,\n"
    "            key         BLOB NOT NULL,\n"
    "            size        INTEGER NOT NULL,\n"
    "            aid         INTEGER NOT NULL,\n"
    "            timestamp   INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_eid ON client_version (eid);";
// sent::init takes the presence of this table as the sign that older versions were already
// recorded. Creating it anywhere earlier would make that fill be skipped.
const std::string kSent =
    "\n"
    "        CREATE TABLE IF NOT EXISTS client_sent (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            vid         TEXT NOT NULL UNIQUE\n"
    "        );";

}  // namespace schema

// Success carries no row count, so an UPDATE or DELETE that matches nothing looks the same to the
// caller as one that changed rows.
Result<Unit> execute(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values) {
  return run<Unit>([&](zarnu_common::sqlite::Connection& c) -> zarnu_common::sqlite::Result<Unit> {
    auto done = c.execute(sql, values);
    if (!done) return Err(std::move(done).error());
    return Unit{};
  });
}

Result<std::uint64_t> insert(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values) {
  return run<std::uint64_t>([&](zarnu_common::sqlite::Connection& c) -> zarnu_common::sqlite::Result<std::uint64_t> {
    auto done = c.execute(sql, values);
    if (!done) return Err(std::move(done).error());
    // SQLite keeps the last row id per connection, so it has to be read here, before run() closes
    // the one that did the insert.
    return c.last_insert_rowid();
  });
}

Result<Unit> init() {
  for (const std::string* batch : {&schema::kAuthor, &schema::kDistribution, &schema::kEntry, &schema::kIdentity,
                                   &schema::kPass, &schema::kShare}) {
    // The connection create_table hands back lives in this if statement, so it is closed before
    // the next batch opens its own.
    if (auto created = create_table(*batch); !created) return Err(std::move(created).error());
  }
  if (auto created = sync::init(); !created) return Err(std::move(created).error());
  if (auto created = version::init(); !created) return Err(std::move(created).error());
  // Must come last: filling client_sent reads client_version, client_sync, client_share and
  // client_entry, and would fail if one of them were missing.
  if (auto created = sent::init(); !created) return Err(std::move(created).error());
  return Unit{};
}

}  // namespace zarnu_protocol::client::data
