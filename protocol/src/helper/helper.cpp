/*
 * Computes small values from the system clock, the random source or a peer id, with the day and
 * the exchange text built on the simpler functions here.
 */
#include "protocol/src/helper/helper.h"

#include <chrono>
#include <limits>

#include "common/src/random.h"

namespace zarnu_protocol::helper {

std::array<std::uint8_t, 32> randomness_bytes() { return zarnu_common::random_array<32>(); }

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Cast directly, a negative count would become a huge unsigned one.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint32_t redemption_day_at(std::uint64_t seconds) {
  // 86399 s gives day 0 and 86400 s day 1; the clamp below keeps the narrowing cast from wrapping.
  const std::uint64_t day = seconds / 86400;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(day > kMax ? kMax : day);
}

std::uint32_t redemption_day() { return redemption_day_at(now_seconds()); }

std::string short_id(const libp2p::PeerId& peer) {
  constexpr std::size_t kFrom = 44;
  const std::string text = peer.to_base58();
  return "..." + (text.size() > kFrom ? text.substr(kFrom) : std::string());
}

std::string exchange_text(const libp2p::PeerId& from, const libp2p::PeerId& to) {
  return short_id(from) + " -> " + short_id(to);
}

}  // namespace zarnu_protocol::helper
