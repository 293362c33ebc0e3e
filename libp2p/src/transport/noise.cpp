/*
 * Runs the three-message Noise XX handshake as a state machine and derives from it one cipher per
 * direction. Public keys and payloads are folded into the running hash h_ and each Diffie-Hellman
 * result into the chaining key ck_, so the two sides agree on keys only if they saw the same bytes
 * in the same order. write_message and read_message mirror each other step by step, with step_ as
 * the turn counter, and split turns the final ck_ into the transport keys. The payload functions
 * keep no state: they bind an identity key to a static key by a signature, and the caller carries
 * their bytes through the handshake.
 */
#include "libp2p/src/transport/noise.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/src/chacha20_poly1305.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::noise {

namespace chacha20_poly1305 = zarnu_common::chacha20_poly1305;
using transport::Errc;
using transport::IoResult;

namespace {

// Exactly 32 bytes, so it is the initial hash itself, neither hashed nor padded.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == 32);
constexpr std::string_view kSigningPrefix = "noise-libp2p-static-key:";

using Hash = std::array<std::uint8_t, 32>;

// Authenticates a followed by b, so hkdf can append its counter byte without building a joined
// buffer. The state is derived from the key and is wiped before returning.
Hash hmac(BytesView key, BytesView a, BytesView b = {}) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, a.data(), a.size());
  if (!b.empty()) crypto_auth_hmacsha256_update(&state, b.data(), b.size());
  Hash out;
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

// HKDF with two outputs, as the Noise framework defines it over HMAC-SHA256.
std::pair<Hash, Hash> hkdf(BytesView chaining_key, BytesView ikm) {
  // Extract, then expand: temp = HMAC(ck, ikm), o1 = HMAC(temp, 0x01), o2 = HMAC(temp, o1 ||
  // 0x02). The second output depends on the first, so the order is fixed.
  Hash temp = hmac(chaining_key, ikm);
  const std::uint8_t one = 1, two = 2;
  Hash o1 = hmac(temp, BytesView(&one, 1));
  Hash o2 = hmac(temp, o1, BytesView(&two, 1));
  sodium_memzero(temp.data(), temp.size());
  return {o1, o2};
}

// Four zero bytes, then the counter in little-endian order: n = 258 (0x0102) gives 00 00 00 00 02
// 01 00 00 00 00 00 00.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

IoResult<Bytes> fail(Errc e) { return Err(make_error_code(e)); }

}  // namespace

DhKeyPair DhKeyPair::generate() {
  Key private_key;
  randombytes_buf(private_key.data(), private_key.size());
  DhKeyPair pair = from_private(private_key);
  // Only this local copy needs wiping by hand; the pair wipes its own in the destructor.
  sodium_memzero(private_key.data(), private_key.size());
  return pair;
}

DhKeyPair DhKeyPair::from_private(const Key& private_key) {
  DhKeyPair pair;
  pair.private_key = private_key;
  // libsodium clamps the scalar inside the multiplication, so any 32 random bytes serve as a
  // private key.
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

DhKeyPair::~DhKeyPair() { sodium_memzero(private_key.data(), private_key.size()); }

CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

bool CipherState::encrypt(BytesView ad, BytesView plain, std::uint8_t* out) {
  // Noise reserves the counter value 2^64 - 1, so it is refused here and the counter can never
  // wrap round to a used nonce.
  if (nonce_ == UINT64_MAX) return false;
  return chacha20_poly1305::seal(key_, nonce_bytes(nonce_++), ad, plain, out);
}

bool CipherState::decrypt(BytesView ad, BytesView cipher, std::uint8_t* out) {
  if (cipher.size() < kTagSize || nonce_ == UINT64_MAX) return false;
  // The counter advances only after the tag has verified, so a rejected message leaves it
  // unchanged. Messages must therefore arrive in the order in which they were encrypted.
  if (!chacha20_poly1305::open(key_, nonce_bytes(nonce_), ad, cipher, out)) return false;
  ++nonce_;
  return true;
}

Handshake::Handshake(Role role, DhKeyPair static_key, std::optional<DhKeyPair> ephemeral)
    : role_(role), s_(std::move(static_key)) {
  if (ephemeral) {
    e_ = std::move(*ephemeral);
  } else {
    e_ = DhKeyPair::generate();
  }
  // The name fills h_ exactly, and ck_ starts from the same value. Hashing the empty prologue
  // still changes h_ (it becomes SHA-256 of itself), so leaving it out would break agreement with
  // the peer.
  std::memcpy(h_.data(), kProtocolName.data(), h_.size());
  ck_ = h_;
  mix_hash({});  // the empty prologue
}

void Handshake::mix_hash(BytesView data) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, h_.data(), h_.size());
  crypto_hash_sha256_update(&state, data.data(), data.size());
  crypto_hash_sha256_final(&state, h_.data());
}

// Replaces the cipher as well as the chaining key. The new CipherState counts from nonce 0, and
// from the first call on has_key() is true, which switches encrypt_and_hash and decrypt_and_hash
// from clear text to encryption.
void Handshake::mix_key(BytesView ikm) {
  auto [ck, k] = hkdf(ck_, ikm);
  ck_ = ck;
  cipher_ = CipherState(k);
  sodium_memzero(k.data(), k.size());
}

// Each side passes its own private key and the other's public key and gets the same secret: for es
// the initiator combines e_ with rs_, the responder s_ with re_.
bool Handshake::mix_dh(const Key& private_key, const Key& public_key) {
  Key shared;
  // libsodium refuses low-order points (an all-zero result).
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) return false;
  mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  return true;
}

void Handshake::encrypt_and_hash(BytesView plain, Bytes& out) {
  std::size_t at = out.size();
  if (!cipher_.has_key()) {
    out.insert(out.end(), plain.begin(), plain.end());
  } else {
    out.resize(at + plain.size() + kTagSize);
    cipher_.encrypt(h_, plain, out.data() + at);
  }
  // The bytes as sent are hashed, not the plaintext, because the receiver hashes what it received.
  // h_ must change only after the encryption, which uses the old value as associated data.
  mix_hash(BytesView(out.data() + at, out.size() - at));
}

bool Handshake::decrypt_and_hash(BytesView cipher, Bytes& out) {
  if (!cipher_.has_key()) {
    out.assign(cipher.begin(), cipher.end());
  } else {
    if (cipher.size() < kTagSize) return false;
    out.resize(cipher.size() - kTagSize);
    if (!cipher_.decrypt(h_, cipher, out.data())) return false;
  }
  mix_hash(cipher);
  return true;
}

IoResult<Bytes> Handshake::write_message(BytesView payload) {
  // The initiator writes at steps 0 and 2, the responder at step 1. Steps 3 (complete) and -1
  // (failed read) match neither role, so both end the exchange.
  bool ours = role_ == Role::Initiator ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!ours) return fail(Errc::protocol_violation);
  Bytes out;
  if (step_ == 0) {  // -> e
    out.assign(e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
  } else if (step_ == 1) {  // <- e, ee, s, es
    out.assign(e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    // re_ is set here, since a responder reaches step 1 only by reading the first message. This ee
    // result gives the first key, so the static key that follows is already encrypted.
    if (!mix_dh(e_.private_key, *re_)) return fail(Errc::handshake_failed);
    encrypt_and_hash(s_.public_key, out);
    if (!mix_dh(s_.private_key, *re_)) return fail(Errc::handshake_failed);
  } else {  // -> s, se
    encrypt_and_hash(s_.public_key, out);
    if (!mix_dh(s_.private_key, *re_)) return fail(Errc::handshake_failed);
  }
  // At step 0 there is no key yet, so the first payload travels in the clear; the later ones are
  // encrypted.
  encrypt_and_hash(payload, out);
  ++step_;
  return out;
}

IoResult<Bytes> Handshake::read_message(BytesView message) {
  bool theirs = role_ == Role::Responder ? (step_ == 0 || step_ == 2) : step_ == 1;
  if (!theirs) return fail(Errc::protocol_violation);
  const int step = step_;
  step_ = -1;  // a failed read ends the handshake
  Bytes payload;
  auto take_key = [&](BytesView bytes) {
    Key key;
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
  };
  if (step == 0) {  // -> e
    if (message.size() < kKeySize) return fail(Errc::handshake_failed);
    re_ = take_key(message.first(kKeySize));
    mix_hash(*re_);
    message = message.subspan(kKeySize);
  } else if (step == 1) {  // <- e, ee, s, es
    // An ephemeral key (32), an encrypted static key (32 + 16) and the tag of a possibly empty
    // payload (16): at least 96 bytes. The third message lacks the ephemeral key, so its minimum
    // is 64.
    if (message.size() < 2 * kKeySize + 2 * kTagSize) return fail(Errc::handshake_failed);
    re_ = take_key(message.first(kKeySize));
    mix_hash(*re_);
    if (!mix_dh(e_.private_key, *re_)) return fail(Errc::handshake_failed);
    Bytes rs;
    // 48 bytes of ciphertext decrypt to exactly the 32 that take_key copies.
    if (!decrypt_and_hash(message.subspan(kKeySize, kKeySize + kTagSize), rs)) return fail(Errc::handshake_failed);
    rs_ = take_key(rs);
    if (!mix_dh(e_.private_key, *rs_)) return fail(Errc::handshake_failed);
    message = message.subspan(2 * kKeySize + kTagSize);
  } else {  // -> s, se
    if (message.size() < kKeySize + 2 * kTagSize) return fail(Errc::handshake_failed);
    Bytes rs;
    if (!decrypt_and_hash(message.first(kKeySize + kTagSize), rs)) return fail(Errc::handshake_failed);
    rs_ = take_key(rs);
    if (!mix_dh(e_.private_key, *rs_)) return fail(Errc::handshake_failed);
    message = message.subspan(kKeySize + kTagSize);
  }
  if (!decrypt_and_hash(message, payload)) return fail(Errc::handshake_failed);
  // Undoes the -1 set on entry, now that the whole message has been accepted.
  step_ = step + 1;
  return payload;
}

std::pair<CipherState, CipherState> Handshake::split() const {
  // An empty input key yields the two final keys. k1 encrypts what the initiator sends and k2 what
  // the responder sends, hence the swap below, which keeps the pair as (send, receive) for either
  // role.
  auto [k1, k2] = hkdf(ck_, {});
  CipherState c1(k1), c2(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  if (role_ == Role::Initiator) return {c1, c2};
  return {c2, c1};
}

Bytes static_key_signing_input(BytesView static_public) {
  Bytes input(kSigningPrefix.begin(), kSigningPrefix.end());
  input.insert(input.end(), static_public.begin(), static_public.end());
  return input;
}

Bytes make_payload(const Ed25519PrivateKey& identity, BytesView static_public, std::span<const std::string> muxers) {
  libp2p::pb::noise::NoiseHandshakePayload payload;
  auto key = identity.public_key().encode();
  payload.set_identity_key(key.data(), key.size());
  auto signature = identity.sign(static_key_signing_input(static_public));
  payload.set_identity_sig(signature.data(), signature.size());
  if (!muxers.empty()) {
    auto* extensions = payload.mutable_extensions();
    for (const auto& muxer : muxers) extensions->add_stream_muxers(muxer);
  }
  return pb::encode(payload);
}

// remote_static must be the key received in this same handshake: the signature over it shows that
// the owner of the identity key vouches for that static key. The peer id is computed from the
// verified key, not read from the payload.
IoResult<RemoteIdentity> verify_payload(BytesView payload, BytesView remote_static) {
  auto failed = [] { return Err(make_error_code(Errc::handshake_failed)); };
  auto decoded = pb::decode<libp2p::pb::noise::NoiseHandshakePayload>(payload);
  if (!decoded || !decoded->has_identity_key() || !decoded->has_identity_sig()) return failed();
  auto key = PublicKey::decode(as_bytes(decoded->identity_key()));
  if (!key) return failed();
  if (!key->verify(static_key_signing_input(remote_static), as_bytes(decoded->identity_sig()))) return failed();
  std::vector<std::string> muxers;
  if (decoded->has_extensions()) {
    muxers.assign(decoded->extensions().stream_muxers().begin(), decoded->extensions().stream_muxers().end());
  }
  auto peer = PeerId::from_public_key(*key);
  return RemoteIdentity{std::move(*key), std::move(peer), std::move(muxers)};
}

}  // namespace libp2p::noise
