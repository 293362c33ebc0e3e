// Blob encryption: sealed invite keys and sealed
// pass content. The layout is the system's (ciphertext ‖ tag ‖ 12-byte
// nonce ‖ reserved 0x00, input + 29); the cipher is ChaCha20-Poly1305-IETF
// (the project's one, common/src/chacha20_poly1305.h) with a synthetic nonce, since OpenSSL 3.0 has no AES-GCM-SIV. The
// nonce is a PRF of the randomness and the plaintext under a key apart from the cipher key: a repeated randomness still
// gives distinct nonces for distinct plaintexts.
#include <algorithm>
#include <stdexcept>

#include "common/src/chacha20_poly1305.h"
#include "groupcred/src/generators.h"
#include "groupcred/src/group_params.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"

namespace groupcred {
namespace {

namespace aead = zarnu_common::chacha20_poly1305;
constexpr std::size_t kNonce = aead::kNonceSize;
constexpr std::size_t kTag = aead::kTagSize;
static_assert(kNonce == 12 && kTag == 16 && kNonce + kTag + 1 == GroupSecretParams::kBlobOverhead);

// The AD authenticates the trailing format byte.
constexpr std::uint8_t kFormat = 0x00;
constexpr std::array<std::uint8_t, 1> kAd{kFormat};

}  // namespace

Bytes GroupSecretParams::encrypt_blob(const Randomness& randomness, std::span<const std::uint8_t> plaintext) const {
  ensure_ready();
  const auto n = prf512(blob_nonce_key_.span(), labels::kBlobNonce, {randomness, plaintext});
  Bytes out(plaintext.size() + kBlobOverhead);
  const std::size_t ct_len = plaintext.size() + kTag;
  if (!aead::seal(blob_enc_key_.span(), std::span(n.bytes).first<kNonce>(), kAd, plaintext, out.data())) {
    throw std::runtime_error("blob encryption failed");
  }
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
  if (!aead::open(blob_enc_key_.span(), nonce.first<kNonce>(), kAd, body, plaintext.data())) return std::nullopt;
  return plaintext;
}

}  // namespace groupcred
