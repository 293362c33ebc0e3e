// What the client's and the keeper's stores share: both keep their tables
// in the SQLite file "data", open a connection per operation by the store's
// connection rule (common/src/sqlite.h) and fail with the SQLite layer's
// error unchanged.
#pragma once

#include <string>
#include <utility>

#include "common/src/result.h"
#include "common/src/sqlite.h"

namespace zarnu_protocol::helper::store {

// One variant, `Sqlite`, carrying the SQLite layer's error; its text is
// that error's text unchanged.
class Error {
 public:
  // Every failure of the SQLite layer becomes this error, wherever a store
  // operation passes one on.
  Error(zarnu_common::sqlite::Error sqlite) : sqlite_(std::move(sqlite)) {}

  const zarnu_common::sqlite::Error& sqlite() const { return sqlite_; }
  const std::string& text() const { return sqlite_.text(); }
  // "Sqlite(" + the SQLite layer's debug form + ")".
  std::string debug() const { return "Sqlite(" + sqlite_.debug() + ")"; }

 private:
  zarnu_common::sqlite::Error sqlite_;
};

template <typename T>
using Result = zarnu_common::Result<T, Error>;

// A connection to "data" by the store's connection rule.
Result<zarnu_common::sqlite::Connection> open();

// Runs `body(Connection&) -> sqlite::Result<T>` on a fresh connection that
// closes when it returns: the pattern of every store operation.
template <typename T, typename F>
Result<T> run(F&& body) {
  auto connection = open();
  if (!connection) return zarnu_common::Err(std::move(connection).error());
  auto out = body(*connection);
  if (!out) return zarnu_common::Err(std::move(out).error());
  return std::move(out).value();
}

// Runs one table's creation batch on a fresh connection, which it returns
// for the table's further set-up.
Result<zarnu_common::sqlite::Connection> create_table(const std::string& batch);

}  // namespace zarnu_protocol::helper::store
