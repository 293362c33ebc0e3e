/*
 * Stores Share values as rows of client_share and builds them again from rows. Writers encode the
 * master key and both messages into locals, then run one statement with bound values. The three
 * reading functions differ only in their WHERE clause and pass each row to read_row, which puts a
 * bad column's error on the row. Share::make only fills a value in memory; the share exists in the
 * store once insert has succeeded.
 */
#include "protocol/src/client/data/share.h"

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/messages_column.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::data::share {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert =
    "\n        INSERT INTO client_share(sid, master, user, first_distr, my_distr, eid, crtime, sync_time)\n"
    "        VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateMyDistr = "UPDATE client_share SET my_distr = ? WHERE sid = ?";
constexpr const char* kUpdateSyncTime = "UPDATE client_share SET sync_time = ? WHERE sid = ?";
// read_row takes columns by position, so all three SELECTs must list them in the same order; a
// column added or moved in one has to change in the other two and in read_row.
constexpr const char* kSelectAll =
    "\n        SELECT sid, master, user, first_distr, my_distr, eid, crtime, sync_time\n"
    "        FROM client_share";
constexpr const char* kSelect =
    "\n        SELECT sid, master, user, first_distr, my_distr, eid, crtime, sync_time\n"
    "        FROM client_share WHERE sid = ?";
constexpr const char* kSelectByEid =
    "\n        SELECT sid, master, user, first_distr, my_distr, eid, crtime, sync_time\n"
    "        FROM client_share WHERE eid = ?";

// Gives back a Share in every case, because a column that cannot be read is reported through the
// row and not through the return value.
Share read_row(Row& row) {
  const auto sid = row.array<32>(0);
  // The stored key is the first 32 bytes of the column; more are ignored.
  auto master = types::ShareMasterKey::deserialize(row.blob_view(1));
  // Only a row without an error gets this one, so that a failure in column 0 is not replaced by a
  // complaint about the key.
  if (row.ok() && !master) {
    row.fail(zarnu_common::sqlite::Error::column_conversion(1, master.error().message));
  }
  const auto user = row.array<32>(2);
  auto first_distr = read_message_column(row, 3, messages::decode_distribution);
  auto my_distr = read_message_column(row, 4, messages::decode_my_distribution);
  const auto eid = row.u64(5);
  const auto crtime = row.u64(6);
  const auto sync_time = row.u64(7);
  // The struct needs some master key even when the stored one did not decode; the filler only
  // completes the value, as the row already carries the error by then.
  return Share{.sid = sid,
               .master = master ? *master : types::ShareMasterKey(Key32{}),
               .user = user,
               .first_distr = std::move(first_distr),
               .my_distr = std::move(my_distr),
               .eid = eid,
               .crtime = crtime,
               .sync_time = sync_time};
}

}  // namespace

Share Share::make(const Key32& sid, types::ShareMasterKey master, const Key32& user, messages::Distribution first_distr,
                  messages::MyDistribution my_distr, std::uint64_t eid) {
  return Share{.sid = sid,
               .master = std::move(master),
               .user = user,
               .first_distr = std::move(first_distr),
               .my_distr = std::move(my_distr),
               .eid = eid,
               .crtime = helper::now_seconds(),
               .sync_time = 0};
}

// A plain INSERT: a share whose sid or eid is already taken makes the statement fail and leaves
// the existing row as it was.
Result<Unit> insert(const Share& s) {
  const auto master = s.master.serialize();
  const auto first_distr = messages::encode(s.first_distr);
  const auto my_distr = messages::encode(s.my_distr);
  return execute(kInsert, {s.sid, master, s.user, first_distr, my_distr, s.eid, s.crtime, s.sync_time});
}

// Replaces the whole encoded state, not a part of it. An unknown sid matches no row, which SQLite
// itself does not count as an error.
Result<Unit> update_my_distr(const Key32& sid, messages::MyDistribution my_distr) {
  const auto encoded = messages::encode(my_distr);
  return execute(kUpdateMyDistr, {encoded, sid});
}

// Writes the given time without comparing it with the stored one, so an earlier time would move
// the mark back; the order is up to the caller.
Result<Unit> update_sync_time(const Key32& sid, std::uint64_t sync_time) {
  return execute(kUpdateSyncTime, {sync_time, sid});
}

Result<std::vector<Share>> select_all() {
  return run<std::vector<Share>>([&](Connection& c) { return c.query_all(kSelectAll, {}, read_row); });
}

Result<std::optional<Share>> select(const Key32& sid) {
  return run<std::optional<Share>>([&](Connection& c) { return c.query_one(kSelect, {sid}, read_row); });
}

Result<std::optional<Share>> select_by_eid(std::uint64_t eid) {
  return run<std::optional<Share>>([&](Connection& c) { return c.query_one(kSelectByEid, {eid}, read_row); });
}

}  // namespace zarnu_protocol::client::data::share
