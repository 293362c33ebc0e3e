// Blob encryption: sealed invite keys and sealed
// pass content. The layout is the system's (ciphertext ‖ tag ‖ 12-byte
// nonce ‖ reserved 0x00, input + 29); the cipher is ChaCha20-Poly1305-IETF
// with a synthetic nonce, since OpenSSL 3.0 has no AES-GCM-SIV. The nonce
// is a PRF of the randomness and the plaintext under a key apart from the
// cipher key: a repeated randomness still gives distinct nonces for
// distinct plaintexts.
#include <sodium.h>

#include <algorithm>

#include "groupcred/src/generators.h"
#include "groupcred/src/group_params.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"

namespace groupcred {
namespace {

constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(kNonce == 12 && kTag == 16 && kNonce + kTag + 1 == GroupSecretParams::kBlobOverhead);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);

// The AD authenticates the trailing format byte.
constexpr std::uint8_t kFormat = 0x00;
constexpr std::array<std::uint8_t, 1> kAd{kFormat};

}  // namespace

Bytes GroupSecretParams::encrypt_blob(const Randomness& randomness, std::span<const std::uint8_t> plaintext) const {
  ensure_ready();
  const auto n = prf512(blob_nonce_key_.span(), labels::kBlobNonce, {randomness, plaintext});
  Bytes out(plaintext.size() + kBlobOverhead);
  unsigned long long ct_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &ct_len, plaintext.data(), plaintext.size(), kAd.data(),
                                            kAd.size(), nullptr, n.data(), blob_enc_key_.data());
  std::copy_n(n.bytes.begin(), kNonce, out.begin() + static_cast<std::ptrdiff_t>(ct_len));
  out.back() = kFormat;
  return out;
}

std::optional<Bytes> GroupSecretParams::decrypt_blob(std::span<const std::uint8_t> sealed) const {
  ensure_ready();
  if (sealed.size() < kBlobOverhead || sealed.back() != kFormat) return std::nullopt;
  const auto body = sealed.first(sealed.size() - kNonce - 1);  // ciphertext ‖ tag, at least 16 bytes
  const auto nonce = sealed.subspan(body.size(), kNonce);
  Bytes plaintext(body.size() - kTag);
  unsigned long long pt_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &pt_len, nullptr, body.data(), body.size(),
                                                kAd.data(), kAd.size(), nonce.data(), blob_enc_key_.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace groupcred
