/*
 * Reads and writes the rows of client_version. Each query or insert comes in two forms: one works
 * on the caller's connection and so can join its transaction, the other obtains a connection
 * through run and calls the first, which keeps each statement in one place. Every SELECT starts
 * with the same seven columns in the same order, so that Version::from_row serves all of them. No
 * row is marked as current; that is worked out by sorting at each call.
 */
#include "protocol/src/client/data/version.h"

#include "common/src/debug_text.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/entry.h"

namespace zarnu_protocol::client::data::version {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert =
    "\n        INSERT INTO client_version (vid, eid, cid, key, size, aid, timestamp)\n"
    "        VALUES (?, ?, ?, ?, ?, ?, ?)";
// Newest first, then the smaller vid, so that the choice does not depend on insertion order. Of
// the rows (a, 100), (b, 200) and (B, 200) the last one wins: it shares the greatest timestamp,
// and B sorts before b by bytes.
constexpr const char* kSelectCurrent =
    "\n        SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version\n"
    "        WHERE eid = ? ORDER BY timestamp DESC, vid ASC LIMIT 1";
constexpr const char* kSelectByVid =
    "SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version WHERE vid = ?";
// The bound is exclusive: with since = 100, a version stamped 100 is left out and one stamped 101
// is returned. Nothing sorts the rows, so a caller that needs them by time has to order them.
constexpr const char* kSelectSince =
    "\n        SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version\n"
    "        WHERE eid = ? AND timestamp > ?";
// The join gives one row per version, not per file: a file with three newer versions appears three
// times under the same name, and one with none does not appear. The name comes last, behind the
// seven columns that from_row reads.
constexpr const char* kSelectForSync =
    "\n        SELECT b.vid, b.eid, b.cid, b.key, b.size, b.aid, b.timestamp, a.name\n"
    "        FROM client_entry AS a, client_version AS b\n"
    "        WHERE a.parent = ? AND a.kind = ? AND a.status = ? AND a.id = b.eid AND b.timestamp > ?";

}  // namespace

Version Version::from_row(Row& row) {
  Version v;
  v.vid = row.text(0);
  v.eid = row.u64(1);
  v.cid = row.text(2);
  v.key = row.array<32>(3);
  v.size = row.u64(4);
  v.aid = row.u64(5);
  v.timestamp = row.u64(6);
  return v;
}

std::string Version::debug() const {
  // Widened to int so that the key prints as a list of numbers, bytes 0x01 0xff as 1 and 255; C++
  // streams treat std::uint8_t as a character.
  const std::vector<int> key_numbers(key.begin(), key.end());
  return zarnu_common::debug::Record("Version")
      .field("vid", vid)
      .field("eid", eid)
      .field("cid", cid)
      .field("key", key_numbers)
      .field("size", size)
      .field("aid", aid)
      .field("timestamp", timestamp)
      .str();
}

Result<Connection> init() { return create_table(schema::kVersion); }

// Never overwrites: a taken vid comes back as an error. Ending or rolling back the surrounding
// transaction stays with the caller.
zarnu_common::sqlite::Result<Unit> insert(Connection& c, const Version& v) {
  auto done = c.execute(kInsert, {v.vid, v.eid, v.cid, v.key, v.size, v.aid, v.timestamp});
  if (!done) return zarnu_common::Err(std::move(done).error());
  return Unit{};
}

Result<Unit> insert(const Version& v) {
  return run<Unit>([&](Connection& c) { return insert(c, v); });
}

zarnu_common::sqlite::Result<std::optional<Version>> select(Connection& c, const std::string& vid) {
  return c.query_one(kSelectByVid, {vid}, Version::from_row);
}

Result<std::optional<Version>> select(const std::string& vid) {
  return run<std::optional<Version>>([&](Connection& c) { return select(c, vid); });
}

zarnu_common::sqlite::Result<std::vector<Version>> select_since(Connection& c, std::uint64_t eid, std::uint64_t since) {
  return c.query_all(kSelectSince, {eid, since}, Version::from_row);
}

Result<std::vector<Version>> select_since(std::uint64_t eid, std::uint64_t since) {
  return run<std::vector<Version>>([&](Connection& c) { return select_since(c, eid, since); });
}

zarnu_common::sqlite::Result<std::optional<Version>> select_current(Connection& c, std::uint64_t eid) {
  return c.query_one(kSelectCurrent, {eid}, Version::from_row);
}

Result<std::optional<Version>> select_current(std::uint64_t eid) {
  return run<std::optional<Version>>([&](Connection& c) { return select_current(c, eid); });
}

zarnu_common::sqlite::Result<std::vector<std::pair<std::string, Version>>> select_for_sync(Connection& c,
                                                                                           std::uint64_t parent,
                                                                                           std::uint64_t since) {
  // Kind and status are bound as the numbers that the entry module assigns, so the SQL text holds
  // no copy of them.
  const std::uint64_t file = entry::number(entry::EntryKind::File);
  const std::uint64_t sync = entry::number(entry::EntryStatus::Sync);
  return c.query_all(kSelectForSync, {parent, file, sync, since}, [](Row& row) {
    // Index 7 is the eighth column, the first one past those that from_row reads.
    auto name = row.text(7);
    return std::make_pair(std::move(name), Version::from_row(row));
  });
}

Result<std::vector<std::pair<std::string, Version>>> select_for_sync(std::uint64_t parent, std::uint64_t since) {
  return run<std::vector<std::pair<std::string, Version>>>(
      [&](Connection& c) { return select_for_sync(c, parent, since); });
}

}  // namespace zarnu_protocol::client::data::version
