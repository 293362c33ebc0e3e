/*
 * Seals and opens single chunks and converts between plaintext and sealed lengths. seal and open
 * derive the same nonce from key and index and keep no state, so chunks can be handled in any
 * order. Nothing else enters the nonce: one key and index must not seal two different plaintexts,
 * hence a fresh key for new content.
 */
#include "protocol/src/client/files/sealing.h"

#include <algorithm>
#include <tuple>

#include "common/src/byte_view.h"
#include "common/src/chacha20_poly1305.h"
#include "common/src/random.h"

namespace zarnu_protocol::client::files::sealing {

namespace aead = zarnu_common::chacha20_poly1305;
static_assert(aead::kKeySize == std::tuple_size_v<Key>);
static_assert(aead::kNonceSize == std::tuple_size_v<Nonce>);
static_assert(aead::kTagSize == kTagSize);

Nonce chunk_nonce(const Key& key, std::uint64_t index) {
  Nonce nonce;
  std::copy_n(key.begin(), nonce.size(), nonce.begin());
  // The lowest byte goes first: index 258 (0x0102) XORs byte 4 with 2 and byte 5 with 1.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

std::optional<std::string> seal(const Key& key, std::uint64_t index, std::string_view plaintext) {
  if (plaintext.size() > kChunkSize) return std::nullopt;
  std::string sealed(plaintext.size() + kTagSize, '\0');
  if (!aead::seal(key, chunk_nonce(key, index), {}, zarnu_common::as_bytes(plaintext),
                  reinterpret_cast<std::uint8_t*>(sealed.data()))) {
    return std::nullopt;
  }
  return sealed;
}

std::optional<std::string> open(const Key& key, std::uint64_t index, std::string sealed) {
  // The lower bound also keeps the subtraction of the tag size below from wrapping.
  if (sealed.size() < kTagSize || sealed.size() > kSealedChunkSize) return std::nullopt;
  if (!aead::open(key, chunk_nonce(key, index), {}, zarnu_common::as_bytes(sealed),
                  reinterpret_cast<std::uint8_t*>(sealed.data()))) {
    return std::nullopt;
  }
  sealed.resize(sealed.size() - kTagSize);
  return sealed;
}

Key fresh_key() { return zarnu_common::random_array<32>(); }

std::uint64_t plaintext_size(std::uint64_t sealed_size) {
  // Rounds up, so a short last chunk counts: 1,048,608 sealed bytes are 2 chunks, and less 32 tag
  // bytes leave 1,048,576.
  const std::uint64_t chunks = (sealed_size + kSealedChunkSize - 1) / kSealedChunkSize;
  return sealed_size - kTagSize * chunks;
}

std::uint64_t sealed_size(std::uint64_t plaintext_size) {
  return plaintext_size + kTagSize * chunk_count(plaintext_size);
}

std::optional<std::uint64_t> chunk_length(std::uint64_t plaintext_size, std::uint64_t index) {
  const std::uint64_t full = plaintext_size / kChunkSize;
  if (index < full) return kChunkSize;
  // For 1,048,576 bytes full is 1: chunk 0 is full, chunk 1 is empty but valid, chunk 2 gives
  // none.
  if (index == full) return plaintext_size % kChunkSize;
  return std::nullopt;
}

}  // namespace zarnu_protocol::client::files::sealing
