#include "protocol/src/client/files/sealing.h"

#include <sodium.h>

#include <algorithm>
#include <tuple>

#include "common/src/random.h"

namespace zarnu_protocol::client::files::sealing {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key>);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == std::tuple_size_v<Nonce>);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);

Nonce chunk_nonce(const Key& key, std::uint64_t index) {
  Nonce nonce;
  std::copy_n(key.begin(), nonce.size(), nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

std::optional<std::string> seal(const Key& key, std::uint64_t index, std::string_view plaintext) {
  if (plaintext.size() > kChunkSize || sodium_init() < 0) return std::nullopt;
  const auto nonce = chunk_nonce(key, index);
  std::string sealed(plaintext.size() + kTagSize, '\0');
  unsigned long long length = 0;
  const int rc =
      crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &length,
                                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  if (rc != 0 || length != sealed.size()) return std::nullopt;
  return sealed;
}

std::optional<std::string> open(const Key& key, std::uint64_t index, std::string_view sealed) {
  if (sealed.size() < kTagSize || sealed.size() > kSealedChunkSize || sodium_init() < 0) return std::nullopt;
  const auto nonce = chunk_nonce(key, index);
  std::string plaintext(sealed.size() - kTagSize, '\0');
  unsigned long long length = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr,
      reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr, 0, nonce.data(), key.data());
  if (rc != 0 || length != plaintext.size()) return std::nullopt;
  return plaintext;
}

Key fresh_key() { return zarnu_common::random_array<32>(); }

std::uint64_t plaintext_size(std::uint64_t sealed_size) {
  const std::uint64_t chunks = (sealed_size + kSealedChunkSize - 1) / kSealedChunkSize;
  return sealed_size - kTagSize * chunks;
}

std::uint64_t sealed_size(std::uint64_t plaintext_size) {
  return plaintext_size + kTagSize * chunk_count(plaintext_size);
}

std::optional<std::uint64_t> chunk_length(std::uint64_t plaintext_size, std::uint64_t index) {
  const std::uint64_t full = plaintext_size / kChunkSize;
  if (index < full) return kChunkSize;
  if (index == full) return plaintext_size % kChunkSize;
  return std::nullopt;
}

}  // namespace zarnu_protocol::client::files::sealing
