/*
 * Binds an Invite's fields to one row and rebuilds the value from it, by position alone. Both
 * statements, the bind list in insert and the row reader in select follow one column order, so a
 * column added or moved has to change in all of them together.
 */
#include "protocol/src/keeper/data/invite.h"

#include "protocol/src/keeper/data/data.h"

namespace zarnu_protocol::keeper::data::invite {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert =
    "\n        INSERT INTO keeper_invite\n"
    "        (iid, sid, expiration_time, max_requests, amount_requests, confirm, key)\n"
    "        VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelect =
    "\n        SELECT iid, sid, expiration_time, max_requests, amount_requests, confirm, key\n"
    "        FROM keeper_invite WHERE iid = ?";

}  // namespace

Result<Unit> insert(const Invite& i) {
  const std::uint64_t confirm = i.confirm ? 1 : 0;
  auto done = execute(kInsert, {i.iid, i.sid, i.expiration_time, i.max_requests, i.amount_requests, confirm, i.key});
  if (!done) return Err(std::move(done).error());
  return Unit{};
}

Result<std::optional<Invite>> select(const Key32& iid) {
  // An iid with no row is a success holding an empty optional; an error means the query itself
  // failed. Callers have to test both levels.
  return run<std::optional<Invite>>([&](Connection& c) {
    return c.query_one(kSelect, {iid}, [](Row& row) {
      Invite i;
      i.iid = row.array<32>(0);
      i.sid = row.array<32>(1);
      i.expiration_time = row.u64(2);
      i.max_requests = row.u32(3);
      i.amount_requests = row.u32(4);
      i.confirm = row.boolean(5);
      i.key = row.blob(6);
      return i;
    });
  });
}

}  // namespace zarnu_protocol::keeper::data::invite
