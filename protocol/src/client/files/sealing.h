// The sealed form of file content: the plaintext cut into chunks of
// 1,048,576 bytes, each sealed with ChaCha20-Poly1305 (RFC 8439, no
// associated data) and laid back to back, sealed chunk i at byte offset
// i × 1,048,592. Every chunk but the last is full; the last one is shorter,
// possibly empty, so a content of length L has L / 1,048,576 + 1 chunks and
// its end is part of what is sealed.
//
// Chunk i is sealed under the version's key with a nonce of its own: the
// key's first 12 bytes with bytes 4 to 11 XORed with i as a little-endian
// 64-bit number (chunk 0 keeps the first 12 bytes unchanged). A chunk moved
// to another place therefore no longer opens, and no two chunks of one key
// share a key stream.
//
// Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu_protocol::client::files::sealing {

inline constexpr std::uint64_t kChunkSize = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kTagSize = 16;
inline constexpr std::uint64_t kSealedChunkSize = kChunkSize + kTagSize;

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

Nonce chunk_nonce(const Key& key, std::uint64_t index);

// The sealed chunk: ciphertext followed by the tag. None only when the
// AEAD itself fails (a chunk longer than one chunk is refused too).
std::optional<std::string> seal(const Key& key, std::uint64_t index, std::string_view plaintext);

// The plaintext of sealed chunk `index`, or none when it does not open
// (wrong key, wrong place, damaged, shorter than a tag). It is opened in
// the sealed bytes' own buffer: a chunk just fetched is not copied.
std::optional<std::string> open(const Key& key, std::uint64_t index, std::string sealed);

// A fresh random content key.
Key fresh_key();

// The plaintext length of a sealed content of `sealed_size` bytes: the
// sealed size less one tag per chunk (0 for 0).
std::uint64_t plaintext_size(std::uint64_t sealed_size);

// The sealed size of a plaintext of `plaintext_size` bytes.
std::uint64_t sealed_size(std::uint64_t plaintext_size);

// The number of chunks of a content of `plaintext_size` bytes.
inline std::uint64_t chunk_count(std::uint64_t plaintext_size) { return plaintext_size / kChunkSize + 1; }

// The plaintext length that chunk `index` of such a content must have:
// full before the last chunk, the remainder for the last one. None for an
// index past the last chunk.
std::optional<std::uint64_t> chunk_length(std::uint64_t plaintext_size, std::uint64_t index);

}  // namespace zarnu_protocol::client::files::sealing
