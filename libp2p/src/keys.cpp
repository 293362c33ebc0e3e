/*
 * Turns libp2p keys into and out of their protobuf bytes, and signs and verifies with them. Both
 * decoders go through read_key_message and both encoders through write_key_message, so public and
 * private keys share one wire form. Decoding ends in make or from_seed, which check the key
 * itself, and a KeyError carries the reason for a refusal. Ed25519 work is done here with
 * libsodium, while the other key types are handed to the OpenSSL functions in detail.
 */
#include "libp2p/src/keys.h"

#include <sodium.h>

#include "libp2p/src/varint.h"

namespace libp2p {

namespace {

// Runs sodium_init once per process: a function-local static is initialised a single time, even
// when several threads arrive together.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

KeyError protobuf_error(std::string detail) { return KeyError{KeyError::Kind::Protobuf, std::move(detail)}; }

struct KeyMessage {
  KeyType type;
  BytesView data;
};

// The one deterministic form: 08 <type> 12 <len> <data>, nothing more.
Result<KeyMessage, KeyError> read_key_message(BytesView in) {
  if (in.empty() || in[0] != 0x08) return Err(protobuf_error("expected field 1 (Type) first"));
  auto type = varint::decode(in.subspan(1));
  if (!type) return Err(protobuf_error("Type: " + varint::message(type.error())));
  // Checked before the cast to KeyType below, so a type read from a message is one of the four
  // named values. A Type of 4 gives UnknownKeyType with the detail "4".
  if (type->value > 3) {
    return Err(KeyError{KeyError::Kind::UnknownKeyType, std::to_string(type->value)});
  }
  in = in.subspan(1 + type->length);
  if (in.empty() || in[0] != 0x12) return Err(protobuf_error("expected field 2 (Data) after field 1"));
  auto len = varint::decode(in.subspan(1));
  if (!len) return Err(protobuf_error("Data length: " + varint::message(len.error())));
  in = in.subspan(1 + len->length);
  // Together the two size checks demand that Data fills the rest of the buffer exactly: for a
  // length of 32, 31 remaining bytes fail here and 33 fail on the next line.
  if (in.size() < len->value) return Err(protobuf_error("Data shorter than its length"));
  if (in.size() > len->value) return Err(protobuf_error("bytes after field 2 (Data)"));
  // The data is a view into the caller's buffer, valid only as long as that buffer; make and
  // from_seed copy what they keep.
  return KeyMessage{static_cast<KeyType>(type->value), in};
}

Bytes write_key_message(KeyType type, BytesView data) {
  // The named KeyType values are below 128, so the varint of each is the single byte itself. A
  // 32-byte Ed25519 public key becomes 08 01 12 20 and then the key, 36 bytes in all.
  Bytes out{0x08, static_cast<std::uint8_t>(type), 0x12};
  varint::encode(data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

std::string_view key_type_name(KeyType type) {
  switch (type) {
    case KeyType::Rsa: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::Ecdsa: return "ECDSA";
  }
  return "unknown";
}

std::string KeyError::message() const {
  switch (kind) {
    case Kind::Protobuf: return "invalid key protobuf: " + detail;
    case Kind::UnknownKeyType: return "unknown key type " + detail;
    case Kind::InvalidKey: return "invalid key: " + detail;
    case Kind::Unsupported: return "unsupported private key type " + detail;
  }
  return detail;
}

Result<PublicKey, KeyError> PublicKey::make(KeyType type, BytesView data) {
  if (type == KeyType::Ed25519) {
    if (data.size() != crypto_sign_PUBLICKEYBYTES) {
      return Err(
          KeyError{KeyError::Kind::InvalidKey, "ed25519 public key of " + std::to_string(data.size()) + " bytes"});
    }
  } else {
    auto checked = detail::check_openssl_key(type, data);
    if (!checked) return Err(std::move(checked.error()));
  }
  return PublicKey(type, Bytes(data.begin(), data.end()));
}

Result<PublicKey, KeyError> PublicKey::decode(BytesView protobuf) {
  auto msg = read_key_message(protobuf);
  if (!msg) return Err(std::move(msg.error()));
  return make(msg->type, msg->data);
}

Bytes PublicKey::encode() const { return write_key_message(type_, data_); }

bool PublicKey::verify(BytesView message, BytesView signature) const {
  if (type_ == KeyType::Ed25519) {
    ensure_sodium();
    // The libsodium call takes no signature length and reads crypto_sign_BYTES bytes, so a shorter
    // signature must be turned away first.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data_.data()) == 0;
  }
  return detail::verify_openssl(type_, data_, message, signature);
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  // The key has its own copy by now. A plain memset of a buffer about to go out of scope may be
  // optimised away; sodium_memzero is not.
  sodium_memzero(seed.data(), seed.size());
  return std::move(key.value());
}

Result<Ed25519PrivateKey, KeyError> Ed25519PrivateKey::from_seed(BytesView seed) {
  ensure_sodium();
  if (seed.size() != kSeedSize) {
    return Err(KeyError{KeyError::Kind::InvalidKey, "ed25519 seed of " + std::to_string(seed.size()) + " bytes"});
  }
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  // libsodium's secret key is the seed followed by the public key, 64 bytes. The object keeps the
  // two halves apart, so this buffer is needed just for the call and is wiped right after it.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(key.public_.data(), expanded.data(), key.seed_.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

Result<Ed25519PrivateKey, KeyError> Ed25519PrivateKey::decode(BytesView protobuf) {
  auto msg = read_key_message(protobuf);
  if (!msg) return Err(std::move(msg.error()));
  if (msg->type != KeyType::Ed25519) {
    return Err(KeyError{KeyError::Kind::Unsupported, std::string(key_type_name(msg->type))});
  }
  const BytesView data = msg->data;
  if (data.size() != 64 && data.size() != 96) {
    return Err(
        KeyError{KeyError::Kind::InvalidKey, "ed25519 private key of " + std::to_string(data.size()) + " bytes"});
  }
  auto key = from_seed(data.first(kSeedSize));
  if (!key) return key;
  // Compares each stored public key with the one derived from the seed: one at offset 32 in
  // 64-byte data, two at 32 and 64 in 96-byte data.
  for (std::size_t at = kSeedSize; at < data.size(); at += 32) {
    if (!std::equal(key->public_.begin(), key->public_.end(), data.begin() + static_cast<std::ptrdiff_t>(at))) {
      return Err(KeyError{KeyError::Kind::InvalidKey, "ed25519 public key does not match the seed"});
    }
  }
  return key;
}

// Copies of a key each have their own seed array, so each wipes its own.
Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(seed_.data(), seed_.size()); }

// The value is always there: public_ is 32 bytes long, and the length is all that make checks for
// Ed25519.
PublicKey Ed25519PrivateKey::public_key() const { return PublicKey::make(KeyType::Ed25519, public_).value(); }

Bytes Ed25519PrivateKey::sign(BytesView message) const {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  std::copy(seed_.begin(), seed_.end(), expanded.begin());
  // Puts the halves back in libsodium's order, which saves deriving the public key from the seed
  // on each call.
  std::copy(public_.begin(), public_.end(), expanded.begin() + kSeedSize);
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
  sodium_memzero(expanded.data(), expanded.size());
  return sig;
}

Bytes Ed25519PrivateKey::encode() const {
  Bytes data(seed_.begin(), seed_.end());
  data.insert(data.end(), public_.begin(), public_.end());
  Bytes out = write_key_message(KeyType::Ed25519, data);
  // Wipes the temporary alone; the returned message also contains the seed and is as secret as the
  // key.
  sodium_memzero(data.data(), data.size());
  return out;
}

}  // namespace libp2p
