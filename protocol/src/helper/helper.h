// Helpers both roles share: the database file, random bytes, the current
// time, the credential redemption day and peer ids in log lines. Free
// functions without shared state, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "libp2p/src/peer_id.h"

namespace zarnu_protocol::helper {

// The SQLite file that holds the client's and the keeper's tables: "data"
// in the working directory (the path is relative on purpose).
inline constexpr const char* kDataPath = "data";

// 32 fresh bytes of the process's one random source (common/src/random.h):
// master keys, credential randomness, blob sealing, the keeper's ids.
std::array<std::uint8_t, 32> randomness_bytes();

// Whole seconds since 1970-01-01 00:00:00 UTC; a clock set before 1970
// reads as 0.
std::uint64_t now_seconds();

// Whole UTC days since 1970-01-01 (the day changes at midnight UTC).
std::uint32_t redemption_day();
// The same for a given time in seconds; saturates at the largest day.
std::uint32_t redemption_day_at(std::uint64_t seconds);

// A peer id as log lines show it: "..." and its Base58 text from the 45th
// character on (the last 8 characters of an ed25519 peer id), "..." alone
// for an id of 44 characters or fewer.
std::string short_id(const libp2p::PeerId& peer);

// "<short from> -> <short to>", the direction of one exchange.
std::string exchange_text(const libp2p::PeerId& from, const libp2p::PeerId& to);

}  // namespace zarnu_protocol::helper
