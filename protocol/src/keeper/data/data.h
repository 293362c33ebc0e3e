// The keeper store: the keeper role's tables in the SQLite file "data" of
// the working directory, beside the client's. keeper_event holds the change
// events members push, keeper_invite the invites members open, keeper_pass
// the passes newcomers file and the verdicts on them, keeper_member the
// registered members of every share this keeper keeps.
//
// Every operation opens its own connection by the store's connection rule
// (common/src/sqlite.h) and closes it on return; nothing is cached, so any
// thread may call any operation at any time. The operations block: the
// keeper handler runs them on the blocking pool. An operation that writes
// several rows does so in one transaction, all or none; every other
// statement commits by itself. Each table's operations are free functions
// of its module: event, invite, pass, member.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/src/sqlite.h"
#include "protocol/src/keeper/data/error.h"

namespace zarnu_protocol::keeper::data {

// Creates the four keeper tables and their indexes where they are missing,
// one connection per table, in the order keeper_event, keeper_invite,
// keeper_member, keeper_pass. The first failure ends it; what was created
// stays. Run once per process start, before the client's tables: the index
// name idx_sid then belongs to keeper_pass.
Result<Unit> init();

// A connection to "data", and a body run on a fresh one: the pattern of
// every store operation (protocol/src/helper/store.h).
using ::zarnu_protocol::helper::store::open;
using ::zarnu_protocol::helper::store::run;

// One write statement on a fresh connection; the number of rows it changed.
Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values);

// The same, with the body as one transaction: all its writes or none.
template <typename T, typename F>
Result<T> run_transaction(F&& body) {
  return run<T>([&](zarnu_common::sqlite::Connection& c) { return c.transaction(body); });
}

// The batch texts that create each table (with its indexes), in creation
// order. sqlite_master keeps them as written.
namespace schema {
extern const std::string kEvent;
extern const std::string kInvite;
extern const std::string kMember;
extern const std::string kPass;
}  // namespace schema

// Opens a connection, runs `batch` on it and hands the open connection back.
using ::zarnu_protocol::helper::store::create_table;

}  // namespace zarnu_protocol::keeper::data
