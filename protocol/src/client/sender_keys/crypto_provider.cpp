/*
 * Implements on OpenSSL the cryptographic callbacks that libsignal-protocol-c needs, and hands
 * them out as one table, which the cipher code installs in each library context it opens. HMAC and
 * SHA-512 run as init, update, final and cleanup: init allocates an OpenSSL context and passes it
 * out as an opaque pointer, the library gives it back to the later calls, and cleanup frees it.
 * Results leave in a signal_buffer that the library then owns. The fetched HMAC algorithm and the
 * table are the only shared state, both set up once on first use.
 */
#include "protocol/src/client/sender_keys/crypto_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <span>

#include "common/src/openssl_ptr.h"
#include "common/src/random.h"

namespace zarnu_protocol::client::sender_keys {
namespace {

using zarnu_common::openssl::CipherCtx;
using zarnu_common::openssl::MacCtx;
using zarnu_common::openssl::MdCtx;

// Fetched once: fetching HMAC is a provider lookup under OpenSSL's locks.
EVP_MAC* hmac_algorithm() {
  // A local static is initialised once even when threads race to the first call. A failed fetch
  // leaves null here for the life of the process, and hmac_sha256_init then returns
  // SG_ERR_UNKNOWN.
  static const zarnu_common::openssl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

int random_func(uint8_t* data, size_t len, void*) {
  zarnu_common::random_bytes(std::span<uint8_t>(data, len));
  return SG_SUCCESS;
}

int hmac_sha256_init(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  if (hmac_algorithm() == nullptr) return SG_ERR_UNKNOWN;
  // The smart pointer frees the context on the early returns below; only release at the end passes
  // ownership to the library, so a failed init leaves the out pointer unwritten.
  MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx) return SG_ERR_NOMEM;
  // OpenSSL takes a non-const pointer and stores it without copying, so this array must live until
  // EVP_MAC_init has returned. The size 0 in the parameter makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  if (EVP_MAC_init(ctx.get(), key_len == 0 ? &kNoKey : key, key_len, params) != 1) return SG_ERR_UNKNOWN;
  *hmac_context = ctx.release();
  return SG_SUCCESS;
}

int hmac_sha256_update(void* hmac_context, const uint8_t* data, size_t data_len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, data_len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int hmac_sha256_final(void* hmac_context, signal_buffer** output, void*) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac_context), mac, &length, sizeof mac) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(mac, length);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void hmac_sha256_cleanup(void* hmac_context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context)); }

int sha512_init(void** digest_context, void*) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *digest_context = ctx.release();
  return SG_SUCCESS;
}

int sha512_update(void* digest_context, const uint8_t* data, size_t data_len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, data_len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

// The library reuses the context after final, so it starts over here.
int sha512_final(void* digest_context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return SG_ERR_UNKNOWN;
  // Restarting comes before the buffer is allocated, so the context is ready for the next message
  // even when that allocation fails.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(digest, length);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void sha512_cleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// Null for an unknown mode or key size, which aes turns into SG_ERR_INVAL: CBC with 32 bytes gives
// AES-256-CBC, while 20 bytes gives null.
const EVP_CIPHER* aes_cipher(int cipher, size_t key_len) {
  const bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default: return nullptr;
  }
}

// One pass of AES in either direction. CBC pads (and checks the padding on
// decryption); CTR does not pad.
int aes(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
        size_t iv_len, const uint8_t* input, size_t input_len) {
  const EVP_CIPHER* algorithm = aes_cipher(cipher, key_len);
  // EVP_CipherInit_ex gets no lengths and reads as many bytes as the algorithm needs, so key and
  // IV sizes must be settled before it.
  if (algorithm == nullptr || iv_len != 16) return SG_ERR_INVAL;
  const int block = EVP_CIPHER_get_block_size(algorithm);
  // OpenSSL counts in int; the output may grow by one block.
  if (input_len > static_cast<size_t>(INT_MAX - block)) return SG_ERR_INVAL;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_CipherInit_ex(ctx.get(), algorithm, nullptr, key, iv, encrypt ? 1 : 0) != 1) return SG_ERR_UNKNOWN;
  // For CBC the block is 16: encrypting 20 bytes allocates 36, update writes 16, final writes 16,
  // and the copy holds 32.
  signal_buffer* out = signal_buffer_alloc(input_len + static_cast<size_t>(block));
  if (out == nullptr) return SG_ERR_NOMEM;
  auto* data = signal_buffer_data(out);
  int written = 0;
  int last = 0;
  // Final must come second, since it writes where update stopped. On decryption it fails on bad
  // padding, and the partial plaintext is wiped.
  if (EVP_CipherUpdate(ctx.get(), data, &written, input, static_cast<int>(input_len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), data + written, &last) != 1) {
    signal_buffer_bzero_free(out);
    return SG_ERR_UNKNOWN;
  }
  // A shorter copy, so the buffer's length is the output's; the library
  // reads lengths from the buffer.
  *output = signal_buffer_create(data, static_cast<size_t>(written + last));
  // The wipe has to follow the copy, because data points into this buffer.
  signal_buffer_bzero_free(out);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

int encrypt_func(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                 size_t iv_len, const uint8_t* plaintext, size_t plaintext_len, void*) {
  return aes(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int decrypt_func(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                 size_t iv_len, const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return aes(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

}  // namespace

const signal_crypto_provider& openssl_crypto_provider() {
  // Entries are positional and must follow the library's struct order. The last one is the user
  // data, null because no callback reads it.
  static const signal_crypto_provider provider = {
      random_func,   hmac_sha256_init, hmac_sha256_update, hmac_sha256_final, hmac_sha256_cleanup, sha512_init,
      sha512_update, sha512_final,     sha512_cleanup,     encrypt_func,      decrypt_func,        nullptr,
  };
  return provider;
}

}  // namespace zarnu_protocol::client::sender_keys
