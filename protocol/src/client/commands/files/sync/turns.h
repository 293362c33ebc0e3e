// One push and one pull of a share at a time. Two pushes of one share at
// once would send the same versions twice; two pulls would both open the
// same events and keep one sender's record twice, the later rewinding the
// earlier. A push and a pull of one share may run side by side: they touch
// different chains and different marks.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/src/async_lock.h"

namespace zarnu_protocol::client::commands::files::sync {

enum class Turn { Push, Pull };

// Held while the share's push (or pull) runs; the next one waits for it.
class TurnGuard {
 public:
  TurnGuard(std::shared_ptr<zarnu_common::AsyncMutex> mutex, zarnu_common::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<zarnu_common::AsyncMutex> mutex_;
  zarnu_common::AsyncMutex::Guard guard_;
};

// Waits for the share's turn of that kind. Process-wide; one mutex per
// share and kind, kept while the process lives (one per share ever used).
boost::asio::awaitable<TurnGuard> take_turn(Turn turn, const std::array<std::uint8_t, 32>& sid);

}  // namespace zarnu_protocol::client::commands::files::sync
