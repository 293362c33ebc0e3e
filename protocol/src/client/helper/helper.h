// The client's own helpers: Base58 ids, member secrets and their ACI.
// Free functions without shared state, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "groupcred/src/types.h"
#include "protocol/src/client/error.h"

namespace zarnu_protocol::client::helper {

using Key32 = std::array<std::uint8_t, 32>;

// A share id or pass id from its Base58 text: E30003 with the decoder's
// message for text that is not Base58, E30002 for any length but 32 bytes.
// The text is bounded first: Base58 decoding is quadratic in its length,
// and no text longer than 64 characters can hold 32 bytes.
Result<Key32> base58_to_bytes(std::string_view text);

// The member's ACI: the first 16 bytes of the ed25519 public key whose
// secret key is `secret`. The same secret always gives the same ACI.
groupcred::Aci aci_from_secret(const Key32& secret);

// A fresh ed25519 secret key (32 bytes of the process's random source).
Key32 generate_secret();

}  // namespace zarnu_protocol::client::helper
