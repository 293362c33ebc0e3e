#include "common/src/chacha20_poly1305.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>

#include "common/src/openssl_ptr.h"

namespace zarnu_common::chacha20_poly1305 {
namespace {

// OpenSSL loads its configuration on first use and leaves an error state
// on that thread which is never freed when the thread is a runtime worker
// that ends before the process. Loaded here, before main, on the main
// thread, it goes with the process.
[[maybe_unused]] const bool kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

openssl::CipherCtx context() { return openssl::CipherCtx(EVP_CIPHER_CTX_new()); }

bool fits(Bytes ad, std::size_t length) { return ad.size() <= INT_MAX && length <= INT_MAX; }

}  // namespace

bool seal(Key key, Nonce nonce, Bytes ad, Bytes plaintext, std::uint8_t* out) {
  const std::size_t length = plaintext.size();
  const auto ctx = context();
  if (!ctx || !fits(ad, length)) return false;
  int n = 0;
  return EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
         (ad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (length == 0 || EVP_EncryptUpdate(ctx.get(), out, &n, plaintext.data(), static_cast<int>(length)) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), out + length, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + length) == 1;
}

bool open(Key key, Nonce nonce, Bytes ad, Bytes sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const std::size_t length = sealed.size() - kTagSize;
  const auto ctx = context();
  if (!ctx || !fits(ad, length)) return false;
  // The tag is copied first: `out` may be `sealed`.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + length, kTagSize);
  int n = 0;
  return EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
         (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (length == 0 || EVP_DecryptUpdate(ctx.get(), out, &n, sealed.data(), static_cast<int>(length)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + length, &n) == 1;
}

}  // namespace zarnu_common::chacha20_poly1305
