// Rows of client_sync: per share and event action, the keeper time from
// which the next pull starts. The unique index on (sid, action) keeps one
// row per pair.
//
// Beside them, stores from before client_sent may hold one row per share
// under kPushMark, an action that no event carries: the push mark, the
// latest stamp of a version of this member's that a push of the share may
// have sent. Nothing writes them any more; the first open of such a store
// records what they covered (data::sent).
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

// The action of the push marks of older stores; the keeper's actions count
// from 1.
inline constexpr std::uint64_t kPushMark = 0;

// Creates client_sync and idx_sid_action where missing; hands back the
// still open connection.
Result<zarnu_common::sqlite::Connection> init();

// Replaces the row of the same (sid, action), or adds one.
Result<Unit> replace(const SyncMark& mark);
Result<std::optional<SyncMark>> select(const std::array<std::uint8_t, 32>& sid, std::uint64_t action);

}  // namespace zarnu_protocol::client::data::sync
