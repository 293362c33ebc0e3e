// The RSA keys of passes and the sealing of verdicts: 2048-bit keys with
// e = 65537, PKCS#1 v1.5 encryption (block type 2), on OpenSSL 3.
//
// A newcomer makes a key pair for each pass; the public key travels in the
// pass content, the private key stays in client_pass. Both cross daemons or
// are stored in the compact byte form, read and written only here:
// - a big unsigned integer is a u64 count k and k u32 digits, least
//   significant first; the digits are the number's 64-bit words, each as its
//   low then its high half, except that the most significant word gives only
//   its low half when it is below 0xFFFFFFFF; zero is a count of 0;
// - a public key is n, e (276 bytes for a 2048-bit n and e = 65537);
// - a private key is n, e, d, a u64 count of primes (2) and the primes.
// The readers check every count against the bytes present before they
// allocate, so a count read from a peer's bytes never sizes an allocation.
//
// PKCS#1 v1.5 stays because the sealed verdict crosses daemons; no padding
// oracle is exposed: only the newcomer decrypts, once per pass_join that its
// own user runs, and every decryption failure gives the same text.
//
// Plain values and functions, callable from any thread; `generate` is the
// only costly call and runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/src/compact_bytes.h"
#include "common/src/result.h"

namespace zarnu_protocol::client::rsa {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// An unsigned integer as 64-bit words, least significant first, without
// zero words at the top (zero has no word).
struct BigUint {
  std::vector<std::uint64_t> words;

  void write(zarnu_common::compact::Writer& w) const;
  static BigUint read(zarnu_common::compact::Reader& r);
  bool operator==(const BigUint&) const = default;
};

struct PublicKey {
  BigUint n, e;

  void write(zarnu_common::compact::Writer& w) const;
  static PublicKey read(zarnu_common::compact::Reader& r);
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  BigUint n, e, d;
  std::vector<BigUint> primes;

  PublicKey public_key() const { return PublicKey{n, e}; }
  void write(zarnu_common::compact::Writer& w) const;
  static PrivateKey read(zarnu_common::compact::Reader& r);
  bool operator==(const PrivateKey&) const = default;
};

// The RSA layer's refusal, shown after "[E30013] ": OpenSSL's reason text
// for a key it refuses or a message too long for the key.
struct Error {
  std::string message;
};

// The one text of every failed decryption (wrong key, bad length, bad
// padding): telling them apart would help nobody but a padding oracle.
inline constexpr const char* kDecryptionError = "decryption error";

// A new 2048-bit key pair with e = 65537 from OpenSSL's secure generator.
// A prime search: hundreds of milliseconds, so it runs on the blocking pool,
// never on a runtime worker. Throws only when OpenSSL cannot make a key at
// all (no entropy), which nothing can recover from.
boost::asio::awaitable<PrivateKey> generate();
PrivateKey generate_blocking();

// PKCS#1 v1.5 encryption with fresh random padding; the result is as long
// as the modulus (256 bytes for 2048 bits). A message longer than the
// modulus length less 11 bytes, or a key OpenSSL refuses, is an Error.
zarnu_common::Result<Bytes, Error> encrypt(const PublicKey& key, BytesView message);

// Opens what `encrypt` sealed to the key's public half; any failure is
// Error{kDecryptionError}.
zarnu_common::Result<Bytes, Error> decrypt(const PrivateKey& key, BytesView sealed);

}  // namespace zarnu_protocol::client::rsa
