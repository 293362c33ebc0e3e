/*
 * Hands out turns from a process-wide map that holds one async mutex per pair of kind and share.
 */
#include "protocol/src/client/commands/files/sync/turns.h"

#include <map>
#include <mutex>
#include <utility>

namespace zarnu_protocol::client::commands::files::sync {

boost::asio::awaitable<TurnGuard> take_turn(Turn turn, const std::array<std::uint8_t, 32>& sid) {
  static std::mutex guard;
  static std::map<std::pair<Turn, std::array<std::uint8_t, 32>>, std::shared_ptr<zarnu_common::AsyncMutex>> mutexes;
  std::shared_ptr<zarnu_common::AsyncMutex> mutex;
  {
    const std::lock_guard lock(guard);
    auto& slot = mutexes[{turn, sid}];
    if (!slot) slot = std::make_shared<zarnu_common::AsyncMutex>();
    mutex = slot;
  }
  // Awaited only after the map's lock is released, so a coroutine waiting for its turn doesn't
  // block lookups for other shares.
  auto held = co_await mutex->lock();
  co_return TurnGuard(std::move(mutex), std::move(held));
}

}  // namespace zarnu_protocol::client::commands::files::sync
