/*
 * Keeps the life of a pass in a single table: insert files it, accept gives it a verdict, remove
 * deletes it. Whether a pass is pending is not a column of its own but follows from a zero-length
 * verdict, so storing the verdict is what takes a pass out of the pending count and list. The two
 * operations that check before they write do both in one transaction.
 */
#include "protocol/src/keeper/data/pass.h"

#include "protocol/src/keeper/data/data.h"

namespace zarnu_protocol::keeper::data::pass {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;
using SqliteResult = zarnu_common::sqlite::Result<bool>;

constexpr const char* kInsert = "INSERT INTO keeper_pass (pid, sid, key, content, verdict) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kCountPending = "SELECT count(*) FROM keeper_pass WHERE sid = ? AND length(verdict) = 0";
constexpr const char* kSelect = "SELECT pid, sid, key, content, verdict FROM keeper_pass WHERE pid = ?";
constexpr const char* kSelectPending =
    "\n        SELECT pid, sid, key, content, verdict FROM keeper_pass\n"
    "        WHERE sid = ? AND length(verdict) = 0 ORDER BY id ASC";
constexpr const char* kFind = "SELECT 1 FROM keeper_pass WHERE pid = ? AND sid = ?";
constexpr const char* kUpdateVerdict = "UPDATE keeper_pass SET verdict = ? WHERE pid = ?";
constexpr const char* kDelete = "DELETE FROM keeper_pass WHERE pid = ? AND sid = ?";

// Serves both selects, which must therefore name the same five columns in this order.
Pass read_row(Row& row) {
  Pass p;
  p.pid = row.array<32>(0);
  p.sid = row.array<32>(1);
  p.key = row.blob(2);
  p.content = row.blob(3);
  p.verdict = row.blob(4);
  return p;
}

}  // namespace

Result<bool> insert(const Pass& p, std::uint64_t max_pending) {
  return run_transaction<bool>([&](Connection& c) -> SqliteResult {
    auto pending = c.query_one(kCountPending, {p.sid}, [](Row& r) { return r.u64(0); });
    if (!pending) return Err(std::move(pending).error());
    // With max_pending 100, a count of 99 still lets this pass in as the hundredth, and a count of
    // 100 refuses it. Decided passes are not counted, so accepting or removing one frees a place.
    if (pending->value_or(0) >= max_pending) return false;
    auto done = c.execute(kInsert, {p.pid, p.sid, p.key, p.content, p.verdict});
    if (!done) return Err(std::move(done).error());
    return true;
  });
}

Result<std::optional<Pass>> select(const Key32& pid) {
  return run<std::optional<Pass>>([&](Connection& c) { return c.query_one(kSelect, {pid}, read_row); });
}

Result<std::vector<Pass>> select_pending(const Key32& sid) {
  return run<std::vector<Pass>>([&](Connection& c) { return c.query_all(kSelectPending, {sid}, read_row); });
}

Result<bool> accept(const Key32& sid, const Key32& pid, const member::Member& member,
                    std::span<const std::uint8_t> verdict) {
  return run_transaction<bool>([&](Connection& c) -> SqliteResult {
    // Looked up before the member insert, so a pid that is unknown or belongs to another share
    // returns false before any row is written.
    auto found = c.query_one(kFind, {pid, sid}, [](Row& r) { return r.u64(0); });
    if (!found) return Err(std::move(found).error());
    if (!found->has_value()) return false;
    if (auto added = member::insert(c, member); !added) return Err(std::move(added).error());
    // The pid alone is enough here, because the lookup above matched it with sid in this
    // transaction and pid is unique.
    auto updated = c.execute(kUpdateVerdict, {verdict, pid});
    if (!updated) return Err(std::move(updated).error());
    return true;
  });
}

Result<bool> remove(const Key32& sid, const Key32& pid) {
  auto deleted = execute(kDelete, {pid, sid});
  if (!deleted) return Err(std::move(deleted).error());
  return *deleted > 0;
}

}  // namespace zarnu_protocol::keeper::data::pass
