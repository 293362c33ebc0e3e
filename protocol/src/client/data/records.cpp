// The small tables: identities, passes, pull marks and sender-key records.
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/distribution.h"
#include "protocol/src/client/data/identity.h"
#include "protocol/src/client/data/messages_column.h"
#include "protocol/src/client/data/pass.h"
#include "protocol/src/client/data/sync.h"

namespace zarnu_protocol::client::data {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

}  // namespace

namespace identity {

// Storing the same pair twice adds a second row, as the table has no unique column besides its id.
Result<Unit> insert(const Identity& identity) {
  return execute("INSERT INTO client_identity (sid, cid) VALUES (?, ?)", {identity.sid, identity.cid});
}

Result<std::vector<Identity>> select(const std::array<std::uint8_t, 32>& sid) {
  return run<std::vector<Identity>>([&](Connection& c) {
    // The oldest-first order comes from the row ids: entries with equal sid in idx_sid are sorted
    // by row id, and a plain table scan goes in the same order.
    return c.query_all("SELECT sid, cid FROM client_identity WHERE sid = ?", {sid}, [](Row& row) {
      Identity i;
      i.sid = row.array<32>(0);
      i.cid = row.text(1);
      return i;
    });
  });
}

}  // namespace identity

namespace pass {
namespace {

// The indexes follow the column list shared by kSelectAll and kSelect. A column added to or moved
// in one of them has to change in the other and here as well.
Pass read_row(Row& row) {
  Pass p;
  p.pid = row.array<32>(0);
  p.iid = row.array<32>(1);
  p.identity = row.text(2);
  p.user = row.array<32>(3);
  p.my_distr = read_message_column(row, 4, messages::decode_my_distribution);
  p.share_name = row.text(5);
  p.key = row.blob(6);
  return p;
}

constexpr const char* kSelectAll = "SELECT pid, iid, identity, user, my_distr, share_name, key FROM client_pass";
constexpr const char* kSelect =
    "SELECT pid, iid, identity, user, my_distr, share_name, key FROM client_pass WHERE pid = ?";

}  // namespace

Result<Unit> insert(const Pass& p) {
  // Stores the message in its encoded form, which read_row decodes again with
  // decode_my_distribution.
  const auto my_distr = messages::encode(p.my_distr);
  // A plain INSERT, so a clash on any of the five unique columns fails the call and leaves the
  // existing pass as it was.
  return execute(
      "\n        INSERT INTO client_pass (pid, iid, identity, user, my_distr, share_name, key)\n"
      "        VALUES (?, ?, ?, ?, ?, ?, ?)",
      {p.pid, p.iid, p.identity, p.user, my_distr, p.share_name, p.key});
}

Result<std::vector<Pass>> select_all() {
  return run<std::vector<Pass>>([&](Connection& c) { return c.query_all(kSelectAll, {}, read_row); });
}

Result<std::optional<Pass>> select(const Key32& pid) {
  return run<std::optional<Pass>>([&](Connection& c) { return c.query_one(kSelect, {pid}, read_row); });
}

}  // namespace pass

namespace sync {

// Returns the still open connection from create_table; data::init just checks it for an error and
// lets it close.
Result<Connection> init() { return create_table(schema::kSync); }

// The old mark for this sid and action is deleted and a new row inserted, without comparing times:
// a mark of 100 followed by one of 90 leaves 90. A caller that wants marks to move only forward
// must check first.
Result<Unit> replace(const SyncMark& mark) {
  return execute("REPLACE INTO client_sync (sid, action, timestamp) VALUES (?, ?, ?)",
                 {mark.sid, mark.action, mark.timestamp});
}

// An empty optional means that no mark was stored for this share and action. The unique index
// allows one row at most.
Result<std::optional<SyncMark>> select(const std::array<std::uint8_t, 32>& sid, std::uint64_t action) {
  return run<std::optional<SyncMark>>([&](Connection& c) {
    return c.query_one("SELECT sid, action, timestamp FROM client_sync WHERE sid = ? AND action = ?", {sid, action},
                       [](Row& row) {
                         SyncMark m;
                         m.sid = row.array<32>(0);
                         m.action = row.u64(1);
                         m.timestamp = row.u64(2);
                         return m;
                       });
  });
}

}  // namespace sync

namespace distribution {

zarnu_common::sqlite::Result<Unit> replace(Connection& c, const std::string& sender,
                                           std::span<const std::uint8_t> key) {
  // One call can remove two rows. With (A, k1) and (B, k2) stored, replacing A's key by k2 deletes
  // both and leaves (A, k2), so B then has no record. Both the deletions and the insert belong to
  // one statement, so a failure leaves the old rows in place.
  auto done = c.execute("REPLACE INTO client_distribution (sender, key) VALUES (?, ?)", {sender, key});
  if (!done) return zarnu_common::Err(std::move(done).error());
  return Unit{};
}

zarnu_common::sqlite::Result<std::optional<Pair>> select(Connection& c, const std::string& sender) {
  return c.query_one("SELECT sender, key FROM client_distribution WHERE sender = ?", {sender}, [](Row& row) {
    // C++ does not fix the order in which constructor arguments are evaluated, so the sender is
    // read into a local first to keep the columns read in order.
    auto s = row.text(0);
    return Pair(std::move(s), row.blob(1));
  });
}

Result<Unit> replace(const std::string& sender, std::span<const std::uint8_t> key) {
  return run<Unit>([&](Connection& c) { return replace(c, sender, key); });
}

Result<std::optional<Pair>> select(const std::string& sender) {
  return run<std::optional<Pair>>([&](Connection& c) { return select(c, sender); });
}

// Finds the sender whose row a replace with the same key would delete. The key column is unique,
// so there is at most one.
Result<std::optional<std::string>> holder(std::span<const std::uint8_t> key) {
  return run<std::optional<std::string>>([&](Connection& c) {
    return c.query_one("SELECT sender FROM client_distribution WHERE key = ?", {key},
                       [](Row& row) { return row.text(0); });
  });
}

}  // namespace distribution

}  // namespace zarnu_protocol::client::data
