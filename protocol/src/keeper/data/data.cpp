#include "protocol/src/keeper/data/data.h"

#include "protocol/src/helper/helper.h"
#include "protocol/src/keeper/data/member.h"

namespace zarnu_protocol::keeper::data {

namespace schema {

// The texts are part of the file's schema (sqlite_master keeps them as
// written), so they stay exactly as they are, blanks included.
//
// Pages of a Pull walk idx_sid_action_timestamp_sender in its own order
// (timestamp, sender, then the row id every index ends with), so a page at
// any offset costs a walk of the index, never a sort of the whole window.
const std::string kEvent =
    "\n"
    "        CREATE TABLE IF NOT EXISTS keeper_event (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sid         BLOB NOT NULL,\n"
    "            sender      TEXT NOT NULL,\n"
    "            content     BLOB NOT NULL UNIQUE,\n"
    "            action      INTEGER NOT NULL,\n"
    "            timestamp   INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_sid_action_timestamp\n"
    "        ON keeper_event (sid, action, timestamp);\n"
    "        CREATE INDEX IF NOT EXISTS idx_sid_action_timestamp_sender\n"
    "        ON keeper_event (sid, action, timestamp, sender);";
const std::string kInvite =
    "\n"
    "        CREATE TABLE IF NOT EXISTS keeper_invite (\n"
    "            id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            iid                 BLOB NOT NULL UNIQUE,\n"
    "            sid                 BLOB NOT NULL,\n"
    "            expiration_time     INTEGER NOT NULL,\n"
    "            max_requests        INTEGER NOT NULL,\n"
    "            amount_requests     INTEGER NOT NULL,\n"
    "            confirm             BOOL NOT NULL,\n"
    "            key                 BLOB NOT NULL UNIQUE\n"
    "        );";
// Every write of a share asks whether the keeper keeps it, by its sid.
const std::string kMember =
    "\n"
    "        CREATE TABLE IF NOT EXISTS keeper_member (\n"
    "            id      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            sid     BLOB NOT NULL,\n"
    "            uid     BLOB NOT NULL UNIQUE,\n"
    "            role    INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_member_sid ON keeper_member (sid);";
const std::string kPass =
    "\n"
    "        CREATE TABLE IF NOT EXISTS keeper_pass (\n"
    "            id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            pid         BLOB NOT NULL UNIQUE,\n"
    "            sid         BLOB NOT NULL,\n"
    "            key         BLOB NOT NULL,\n"
    "            content     BLOB NOT NULL,\n"
    "            verdict     BLOB NOT NULL\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_sid ON keeper_pass (sid);";

}  // namespace schema

Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values) {
  return run<std::uint64_t>([&](zarnu_common::sqlite::Connection& c) { return c.execute(sql, values); });
}

Result<Unit> init() {
  if (auto created = create_table(schema::kEvent); !created) return Err(std::move(created).error());
  if (auto created = create_table(schema::kInvite); !created) return Err(std::move(created).error());
  if (auto created = member::init(); !created) return Err(std::move(created).error());
  if (auto created = create_table(schema::kPass); !created) return Err(std::move(created).error());
  return Unit{};
}

}  // namespace zarnu_protocol::keeper::data
