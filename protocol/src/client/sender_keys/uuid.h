// Random version 4 UUIDs, which name sender-key chains: the sender text
// and the distribution id. Bytes come from the process's one random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zarnu_protocol::client::sender_keys {

using Uuid = std::array<std::uint8_t, 16>;

Uuid new_uuid_v4();

// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12
// joined by "-".
std::string uuid_text(const Uuid& uuid);

}  // namespace zarnu_protocol::client::sender_keys
