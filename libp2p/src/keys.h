// libp2p keys: the PublicKey / PrivateKey protobuf messages
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// encoded and decoded by hand in their one deterministic form (Type then
// Data, both present, minimal varints, nothing else). Our own identities
// are ed25519 (libsodium); remote RSA, secp256k1 and ECDSA keys can be
// verified (OpenSSL). Values are immutable; every function is callable from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "libp2p/src/bytes.h"

namespace libp2p {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };
std::string_view key_type_name(KeyType type);

struct KeyError {
  enum class Kind {
    Protobuf,        // not the deterministic message form
    UnknownKeyType,  // Type outside 0..3
    InvalidKey,      // Data is no key of its type
    Unsupported,     // a private key of another type than ed25519
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

class PublicKey {
 public:
  // Checks that `data` is a key of `type`: ed25519 32 bytes; secp256k1 a
  // point on the curve (33 compressed or 65 uncompressed bytes); RSA a DER
  // SubjectPublicKeyInfo of 2048 to 8192 bits; ECDSA a DER
  // SubjectPublicKeyInfo of an EC key (as go writes it) or js-libp2p's
  // SEQUENCE {1, [0] curve, [1] point} of a P-256/384/521 key.
  static Result<PublicKey, KeyError> make(KeyType type, BytesView data);
  // Reads the PublicKey protobuf message (the whole buffer).
  static Result<PublicKey, KeyError> decode(BytesView protobuf);

  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }
  // The PublicKey protobuf message.
  Bytes encode() const;

  // Checks `signature` over `message` by the rules of the key type: plain
  // ed25519; RSASSA-PKCS1-v1_5 with SHA-256; ECDSA (secp256k1 or ECDSA)
  // over SHA-256 with a DER signature (for ECDSA keys also js-libp2p's
  // r || s form). Any malformed input is simply "does not verify".
  bool verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  Bytes data_;
};

// An ed25519 identity of ours: the 32-byte seed (what the rest of the
// system calls the "secret key") and the public key derived from it. The
// seed is wiped on destruction.
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // A fresh key from the operating system's random source.
  static Ed25519PrivateKey generate();
  // Nothing unless `seed` is 32 bytes.
  static Result<Ed25519PrivateKey, KeyError> from_seed(BytesView seed);
  // Reads the PrivateKey protobuf message: Type ed25519, Data seed||pub (64
  // bytes) or the legacy seed||pub||pub (96); the public key must be the
  // one the seed gives.
  static Result<Ed25519PrivateKey, KeyError> decode(BytesView protobuf);

  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey();

  const std::array<std::uint8_t, kSeedSize>& seed() const { return seed_; }
  const std::array<std::uint8_t, 32>& public_bytes() const { return public_; }
  PublicKey public_key() const;
  // 64-byte ed25519 signature (RFC 8032).
  Bytes sign(BytesView message) const;
  // The PrivateKey protobuf message, Data = seed||pub.
  Bytes encode() const;

 private:
  Ed25519PrivateKey() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

namespace detail {
// OpenSSL side (key_openssl.cpp).
Result<bool, KeyError> check_openssl_key(KeyType type, BytesView data);
bool verify_openssl(KeyType type, BytesView key, BytesView message, BytesView signature);
}  // namespace detail

}  // namespace libp2p
