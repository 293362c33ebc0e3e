// The error of every keeper store operation: one variant, `Sqlite`, carrying
// the SQLite layer's error. Its text is that error's text unchanged (SQLite's
// own message, or the layer's conversion texts); the keeper handler shows it
// after "[E32200] ", and a failing `init` ends the process with it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/src/result.h"
#include "common/src/sqlite.h"
#include "protocol/src/helper/store.h"

namespace zarnu_protocol::keeper::data::error {

using Error = ::zarnu_protocol::helper::store::Error;

}  // namespace zarnu_protocol::keeper::data::error

namespace zarnu_protocol::keeper::data {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;
using zarnu_common::Err;
using zarnu_common::Unit;

// Share ids, invite ids and pass ids.
using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace zarnu_protocol::keeper::data
