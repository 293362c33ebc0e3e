// The verdict of an accepted pass, sealed to the newcomer's RSA key:
// pass_accept seals it (Accept::encrypt_verdict), pass_join opens it
// (Join::decrypt_verdict). Both sides' failures are client errors: the key
// bytes that do not read as a key give E30012 with the reader's message,
// the RSA layer's refusals E30013, and opened bytes that are no Verdict
// (or one without its first distribution) E30004.
//
// Plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"

namespace zarnu_protocol::client::commands::pass {

// `public_key`: the compact byte form of the newcomer's public key, from
// its pass content. The result is as long as the modulus: 256 bytes.
Result<std::vector<std::uint8_t>> encrypt_verdict(std::span<const std::uint8_t> public_key,
                                                  const messages::Verdict& verdict);

// `private_key`: the compact byte form of the pass's private key, from
// client_pass.
Result<messages::Verdict> decrypt_verdict(std::span<const std::uint8_t> private_key,
                                          std::span<const std::uint8_t> sealed);

}  // namespace zarnu_protocol::client::commands::pass
