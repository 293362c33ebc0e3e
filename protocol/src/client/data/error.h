// The error of every client store operation: one variant, `Sqlite`, carrying
// the SQLite layer's error. Its text is that error's text unchanged; the
// callers put it into their own errors ("[E30200] ", "[E30000] ").
#pragma once

#include <string>
#include <utility>

#include "common/src/result.h"
#include "common/src/sqlite.h"
#include "protocol/src/helper/store.h"

namespace zarnu_protocol::client::data::error {

using Error = ::zarnu_protocol::helper::store::Error;

}  // namespace zarnu_protocol::client::data::error

namespace zarnu_protocol::client::data {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;
using zarnu_common::Err;
using zarnu_common::Unit;

}  // namespace zarnu_protocol::client::data
