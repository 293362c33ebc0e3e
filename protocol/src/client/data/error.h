// The error of every client store operation: one variant, `Sqlite`, carrying
// the SQLite layer's error. Its text is that error's text unchanged; the
// callers put it into their own errors ("[E30200] ", "[E30000] ").
#pragma once

#include <string>
#include <utility>

#include "common/src/result.h"
#include "common/src/sqlite.h"

namespace zarnu_protocol::client::data::error {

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

}  // namespace zarnu_protocol::client::data::error

namespace zarnu_protocol::client::data {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;
using zarnu_common::Err;
using zarnu_common::Unit;

}  // namespace zarnu_protocol::client::data
