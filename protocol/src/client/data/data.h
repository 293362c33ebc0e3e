// The client store: the client role's tables in the SQLite file "data" of
// the working directory (the relative path, resolved against the process's
// current directory). The keeper keeps its own tables in the same file.
//
// Every operation opens its own connection by the store's connection rule
// (common/src/sqlite.h), runs one statement and closes the connection on
// return; nothing is cached, so any thread may call any operation at any
// time. Callers that need several statements to hold together (an entry's
// update, a pulled page) open one connection and run them in a transaction
// on it, through the overloads that take a `Connection&`. Each table's
// operations are free functions of its module: entry, version, author,
// share, identity, pass, sync, distribution.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::data {

using ::zarnu_protocol::helper::kDataPath;

// Creates the client tables and their indexes where they are missing, one
// connection per table, in the order client_author, client_distribution,
// client_entry, client_identity, client_pass, client_share, client_sync,
// client_version, client_sent (the last made from what an older store
// kept, see sent.h). The first failure ends it; what was created stays.
// Run once per process start, after the keeper's tables.
Result<Unit> init();

// A connection to "data", and a body run on a fresh one: the pattern of
// every store operation (protocol/src/helper/store.h).
using ::zarnu_protocol::helper::store::open;
using ::zarnu_protocol::helper::store::run;

// One write statement on a fresh connection; it must yield no row.
Result<Unit> execute(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values);
// One INSERT on a fresh connection; returns the new row id.
Result<std::uint64_t> insert(std::string_view sql, std::initializer_list<zarnu_common::sqlite::Value> values);

// The batch texts that create each table (and its index), in creation order.
namespace schema {
extern const std::string kAuthor;
extern const std::string kDistribution;
extern const std::string kEntry;
extern const std::string kIdentity;
extern const std::string kPass;
extern const std::string kShare;
extern const std::string kSync;
extern const std::string kVersion;
extern const std::string kSent;
}  // namespace schema

// Opens a connection, runs `batch` on it and hands the open connection back.
using ::zarnu_protocol::helper::store::create_table;

}  // namespace zarnu_protocol::client::data
