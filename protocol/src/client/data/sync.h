// Rows of client_sync: per share and event action, the keeper time from
// which the next pull starts. The unique index on (sid, action) keeps one
// row per pair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::sync {

struct SyncMark {
  std::array<std::uint8_t, 32> sid{};
  std::uint64_t action = 0;
  std::uint64_t timestamp = 0;
  bool operator==(const SyncMark&) const = default;
};

// Creates client_sync and idx_sid_action where missing; hands back the
// still open connection.
Result<zarnu_common::sqlite::Connection> init();

// Replaces the row of the same (sid, action), or adds one.
Result<Unit> replace(const SyncMark& mark);
Result<std::optional<SyncMark>> select(const std::array<std::uint8_t, 32>& sid, std::uint64_t action);

}  // namespace zarnu_protocol::client::data::sync
