/*
 * Makes RSA keys, encrypts and decrypts short messages with PKCS#1 v1.5 padding through OpenSSL,
 * and stores keys as counted 32-bit digits. Between calls a key is plain numbers, held as 64-bit
 * words with the lowest first; encrypt and decrypt build a fresh OpenSSL key from them each time,
 * and generation takes the numbers out of one. Failures differ by direction: generation throws,
 * encryption returns OpenSSL's reason, and decryption gives one fixed error whatever went wrong.
 * OpenSSL's error queue belongs to the thread, so it is emptied before work whose reason may be
 * reported.
 */
#include "protocol/src/client/rsa/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "common/src/blocking_pool.h"
#include "common/src/openssl_ptr.h"

namespace zarnu_protocol::client::rsa {
namespace {

using zarnu_common::Err;
using zarnu_common::Result;

// A 2048-bit modulus makes ciphertexts of 256 bytes. The padding takes at least 11 of them, so a
// message can have at most 245 bytes.
constexpr int kBits = 2048;
constexpr unsigned kExponent = 65537;

using Bn = zarnu_common::openssl::SecretBn;
using zarnu_common::openssl::Pkey;
using zarnu_common::openssl::PkeyCtx;

// OpenSSL's reason for the latest failure on this thread; the queue is
// left empty so that no later call reports a stale reason.
std::string openssl_reason() {
  // ERR_get_error removes the oldest entry first, so the last code read is the latest failure.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string("RSA operation failed");
}

// Bytes are taken by shifting, lowest first, so the result does not depend on the machine's byte
// order. A value without words becomes zero. The result is null if OpenSSL cannot allocate, which
// make_key checks before use.
Bn to_bn(const BigUint& value) {
  std::vector<unsigned char> le;
  le.reserve(value.words.size() * 8);
  for (auto word : value.words) {
    for (int i = 0; i < 8; ++i) le.push_back(static_cast<unsigned char>(word >> (8 * i)));
  }
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

BigUint from_bn(const BIGNUM* bn) {
  const int bytes = BN_num_bytes(bn);
  // Rounds up to whole words: 65537 takes 3 bytes and is padded to 8, giving one word. Zero takes
  // 0 bytes and gives no words, so the top word of a result is never zero, the same form that
  // BigUint::read leaves.
  const int padded = (bytes + 7) / 8 * 8;
  std::vector<unsigned char> le(static_cast<std::size_t>(padded));
  if (padded > 0) BN_bn2lebinpad(bn, le.data(), padded);
  BigUint out;
  for (std::size_t at = 0; at < le.size(); at += 8) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | le[at + static_cast<std::size_t>(i)];
    out.words.push_back(word);
  }
  return out;
}

BigUint key_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error("RSA key without " + std::string(name));
  // OpenSSL allocated this number for the caller; `bn` owns it from here, so it is freed even if
  // the conversion throws.
  const Bn bn(raw);
  return from_bn(bn.get());
}

// The key OpenSSL builds from the numbers; for a private key also the CRT
// values, which OpenSSL 3.0 does not derive from the primes itself.
Result<Pkey, Error> make_key(const PrivateKey* secret, const PublicKey& pub) {
  ERR_clear_error();
  zarnu_common::openssl::ParamBld bld(OSSL_PARAM_BLD_new());
  zarnu_common::openssl::BnCtx bn_ctx(BN_CTX_secure_new());
  if (!bld || !bn_ctx) return Err(Error{openssl_reason()});
  // The builder refers to the numbers until the parameters are made.
  std::vector<Bn> held;
  // A null number counts as a failed push, so a failed allocation in to_bn needs no check of its
  // own at the call. `held` keeps the number alive after the lambda's parameter is gone.
  const auto push = [&](const char* name, Bn bn) {
    if (!bn) return false;
    const bool pushed = OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get()) == 1;
    held.push_back(std::move(bn));
    return pushed;
  };
  bool ok = push(OSSL_PKEY_PARAM_RSA_N, to_bn(pub.n)) && push(OSSL_PKEY_PARAM_RSA_E, to_bn(pub.e));
  if (ok && secret != nullptr) {
    ok = push(OSSL_PKEY_PARAM_RSA_D, to_bn(secret->d));
    // With any other count of primes the key is built from n, e and d alone.
    if (ok && secret->primes.size() == 2) {
      auto p = to_bn(secret->primes[0]);
      auto q = to_bn(secret->primes[1]);
      const Bn d = to_bn(secret->d);
      // The CRT values are d mod (p-1), d mod (q-1) and the inverse of q mod p. For p = 11, q = 5
      // and d = 27 they are 7, 3 and 9. The subtraction works on copies because p and q themselves
      // are still to be pushed.
      Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
      Bn dmp1(BN_new()), dmq1(BN_new());
      ok = p && q && d && p1 && q1 && dmp1 && dmq1 && BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
           BN_mod(dmp1.get(), d.get(), p1.get(), bn_ctx.get()) == 1 &&
           BN_mod(dmq1.get(), d.get(), q1.get(), bn_ctx.get()) == 1;
      // Must be computed before p and q are moved into the builder below.
      Bn iqmp(ok ? BN_mod_inverse(nullptr, q.get(), p.get(), bn_ctx.get()) : nullptr);
      ok = ok && iqmp && push(OSSL_PKEY_PARAM_RSA_FACTOR1, std::move(p)) &&
           push(OSSL_PKEY_PARAM_RSA_FACTOR2, std::move(q)) && push(OSSL_PKEY_PARAM_RSA_EXPONENT1, std::move(dmp1)) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT2, std::move(dmq1)) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, std::move(iqmp));
    }
  }
  if (!ok) return Err(Error{openssl_reason()});
  zarnu_common::openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Err(Error{openssl_reason()});
  EVP_PKEY* raw = nullptr;
  // The selection has to match what was pushed: a public key has only n and e.
  const int selection = secret != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return Err(Error{openssl_reason()});
  return Pkey(raw);
}

}  // namespace

// Writes a digit count, then the digits, lowest first. The upper half of the top word is left out
// when the word is below 0xFFFFFFFF, so 65537 is written as count 1 and one digit. 0xFFFFFFFF
// itself gets a second digit of zero, which read drops again. A value without words is just the
// count 0.
void BigUint::write(zarnu_common::compact::Writer& w) const {
  std::vector<std::uint32_t> digits;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto word = words[i];
    digits.push_back(static_cast<std::uint32_t>(word));
    const bool top = i + 1 == words.size();
    if (!top || word >= 0xFFFFFFFFu) digits.push_back(static_cast<std::uint32_t>(word >> 32));
  }
  w.u64(digits.size());
  for (auto digit : digits) w.u32(digit);
}

BigUint BigUint::read(zarnu_common::compact::Reader& r) {
  BigUint out;
  const auto count = r.u64();
  if (!r.ok()) return out;
  // A digit takes 4 bytes, so a count that the remaining bytes cannot hold is refused before it
  // sizes an allocation.
  if (count > r.remaining() / 4) {
    r.fail("not enough bytes (number of " + std::to_string(count) + " digits, " + std::to_string(r.remaining()) +
           " bytes left)");
    return out;
  }
  out.words.reserve(static_cast<std::size_t>((count + 1) / 2));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t digit = r.u32();
    // Even digits start a new word and odd ones fill its upper half: 3 digits make 2 words, the
    // second with an upper half of zero.
    if (i % 2 == 0) {
      out.words.push_back(digit);
    } else {
      out.words.back() |= digit << 32;
    }
  }
  // Digits of value zero at the top change nothing.
  while (!out.words.empty() && out.words.back() == 0) out.words.pop_back();
  return out;
}

void PublicKey::write(zarnu_common::compact::Writer& w) const {
  n.write(w);
  e.write(w);
}

// A failure is recorded in the reader and a key is returned regardless, so the caller must check
// r.ok() before using it.
PublicKey PublicKey::read(zarnu_common::compact::Reader& r) {
  PublicKey key;
  key.n = BigUint::read(r);
  key.e = BigUint::read(r);
  return key;
}

// The order n, e, d, prime count, primes is the stored format and must stay in step with read.
void PrivateKey::write(zarnu_common::compact::Writer& w) const {
  n.write(w);
  e.write(w);
  d.write(w);
  w.u64(primes.size());
  for (const auto& prime : primes) prime.write(w);
}

PrivateKey PrivateKey::read(zarnu_common::compact::Reader& r) {
  PrivateKey key;
  key.n = BigUint::read(r);
  key.e = BigUint::read(r);
  key.d = BigUint::read(r);
  const auto count = r.u64();
  if (!r.ok()) return key;
  // Keys are made with two primes; each takes at least its 8-byte count.
  if (count != 2) {
    r.fail("a private key holds 2 primes, not " + std::to_string(count));
    return key;
  }
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) key.primes.push_back(BigUint::read(r));
  return key;
}

// Holds the calling thread while OpenSSL searches for primes; coroutines use generate instead.
// Throws std::runtime_error if OpenSSL fails.
PrivateKey generate_blocking() {
  ERR_clear_error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn exponent(BN_new());
  EVP_PKEY* raw = nullptr;
  if (!ctx || !exponent || BN_set_word(exponent.get(), kExponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    throw std::runtime_error("RSA key generation failed: " + openssl_reason());
  }
  const Pkey key(raw);
  PrivateKey out;
  out.n = key_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  out.e = key_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  out.d = key_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  // Only the primes are kept, not OpenSSL's CRT values, since make_key works those out again.
  out.primes.push_back(key_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
  out.primes.push_back(key_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
  return out;
}

// Moves the slow prime search to the blocking pool, so the awaiting coroutine does not hold up its
// own thread.
boost::asio::awaitable<PrivateKey> generate() {
  auto job = [] { return generate_blocking(); };
  co_return co_await zarnu_common::run_blocking(std::move(job));
}

Result<Bytes, Error> encrypt(const PublicKey& key, BytesView message) {
  auto pkey = make_key(nullptr, key);
  if (!pkey.ok()) return Err(std::move(pkey).error());
  ERR_clear_error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  std::size_t length = 0;
  // The call with a null output only asks for the buffer size; the second call below does the
  // encryption.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return Err(Error{openssl_reason()});
  }
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) {
    return Err(Error{openssl_reason()});
  }
  out.resize(length);
  return out;
}

Result<Bytes, Error> decrypt(const PrivateKey& key, BytesView sealed) {
  // Shared by the failure exits, so a bad key and bad padding look alike to the caller, and
  // OpenSSL's reason is dropped from the queue.
  const auto failed = [] {
    ERR_clear_error();
    return Err(Error{kDecryptionError});
  };
  auto pkey = make_key(&key, key.public_key());
  if (!pkey.ok()) return failed();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return failed();
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Later OpenSSL versions answer bad padding with random bytes; a verdict
  // that is not ours must fail here, not later as a protobuf error.
  unsigned int implicit = 0;
  OSSL_PARAM no_implicit[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
                              OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), no_implicit) != 1) return failed();
#endif
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, sealed.data(), sealed.size()) != 1) return failed();
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, sealed.data(), sealed.size()) != 1) return failed();
  // The size asked for first is an upper bound. A 100-byte message under a 2048-bit key gets a
  // 256-byte buffer, and without this cut it would end in 156 stray bytes.
  out.resize(length);
  return out;
}

}  // namespace zarnu_protocol::client::rsa
