/*
 * Adds member rows and tells whether a share has one. The insert that takes a connection holds the
 * statement, and the plain insert runs it through run, so a caller with an open transaction can
 * write the same row as part of its own work.
 */
#include "protocol/src/keeper/data/member.h"

#include "protocol/src/keeper/data/data.h"

namespace zarnu_protocol::keeper::data::member {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert = "INSERT INTO keeper_member (sid, uid, role) VALUES (?, ?, ?)";
constexpr const char* kKept = "SELECT 1 FROM keeper_member WHERE sid = ? LIMIT 1";

}  // namespace

Result<Connection> init() { return create_table(schema::kMember); }

zarnu_common::sqlite::Result<Unit> insert(Connection& c, const Member& member) {
  const auto uid = member.uid.serialize();
  auto done = c.execute(kInsert, {member.sid, uid, member.role});
  if (!done) return Err(std::move(done).error());
  return Unit{};
}

Result<Unit> insert(const Member& member) {
  return run<Unit>([&](Connection& c) { return insert(c, member); });
}

Result<bool> kept(const Key32& sid) {
  return run<bool>([&](Connection& c) -> zarnu_common::sqlite::Result<bool> {
    // The selected 1 carries no information; only whether a row came back counts. A share with one
    // member and a share with fifty both give true.
    auto row = c.query_one(kKept, {sid}, [](Row& r) { return r.u64(0); });
    if (!row) return Err(std::move(row).error());
    return row->has_value();
  });
}

}  // namespace zarnu_protocol::keeper::data::member
