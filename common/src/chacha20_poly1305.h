// ChaCha20-Poly1305 (RFC 8439, the IETF form with a 96-bit nonce): the one
// AEAD of the project, for file content, Noise frames and group blobs
// alike. It runs on OpenSSL, whose vectorised code seals and opens about
// three times as fast as libsodium's on current x86 (4 GB/s on 1 MiB
// here); the bytes are the construction's, whoever computes them.
//
// Pure functions over byte spans; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarnu_common::chacha20_poly1305 {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;
using Bytes = std::span<const std::uint8_t>;

// Writes plaintext.size() + kTagSize bytes at `out`: the ciphertext, then
// the tag. `out` may be plaintext.data(). False only when the cipher
// itself fails, or for an input of 2 GiB or more.
bool seal(Key key, Nonce nonce, Bytes ad, Bytes plaintext, std::uint8_t* out);

// Writes sealed.size() - kTagSize bytes at `out` and checks the tag; false
// when it does not open (another key, nonce or associated data, damaged
// bytes, shorter than a tag), and what was written at `out` is then to be
// dropped. `out` may be sealed.data().
bool open(Key key, Nonce nonce, Bytes ad, Bytes sealed, std::uint8_t* out);

}  // namespace zarnu_common::chacha20_poly1305
