/*
 * Reads and adds author rows in two layers: the overloads that take a connection do the SQL, and
 * those without one pass the same call to `run`, which supplies the connection.
 */
#include "protocol/src/client/data/author.h"

#include "protocol/src/client/data/data.h"

namespace zarnu_protocol::client::data::author {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kSelect = "SELECT id, uid, name FROM client_author WHERE uid = ?";
constexpr const char* kInsert = "INSERT INTO client_author (uid, name) VALUES (?, ?)";

}  // namespace

zarnu_common::sqlite::Result<std::optional<Author>> select(Connection& c, const Uid& uid) {
  return c.query_one(kSelect, {uid}, [](Row& row) {
    Author a;
    // Column numbers follow the order in `kSelect` (0 id, 1 uid, 2 name); change both together.
    a.id = row.u64(0);
    a.uid = row.array<16>(1);
    a.name = row.text(2);
    return a;
  });
}

zarnu_common::sqlite::Result<std::uint64_t> insert(Connection& c, const Uid& uid, const std::string& name) {
  auto done = c.execute(kInsert, {uid, name});
  if (!done) return zarnu_common::Err(std::move(done).error());
  // Read straight after the insert, since another one on this connection would replace the value.
  return c.last_insert_rowid();
}

Result<std::optional<Author>> select(const Uid& uid) {
  return run<std::optional<Author>>([&](Connection& c) { return select(c, uid); });
}

Result<std::uint64_t> insert(const Uid& uid, const std::string& name) {
  return run<std::uint64_t>([&](Connection& c) { return insert(c, uid, name); });
}

}  // namespace zarnu_protocol::client::data::author
