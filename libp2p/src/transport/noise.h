// Noise_XX_25519_ChaChaPoly_SHA256 as libp2p's "/noise" uses it: the
// handshake state machine, the cipher states it splits into, and the
// libp2p handshake payload that binds a peer's identity key to its Noise
// static key. Pure functions and values over byte spans (X25519 and
// SHA-256 from libsodium, the project's ChaCha20-Poly1305), no I/O;
// callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/src/bytes.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// An X25519 key pair; the private half is wiped on destruction.
struct DhKeyPair {
  Key private_key{};
  Key public_key{};
  static DhKeyPair generate();
  static DhKeyPair from_private(const Key& private_key);
  DhKeyPair() = default;
  DhKeyPair(const DhKeyPair&) = default;
  DhKeyPair& operator=(const DhKeyPair&) = default;
  ~DhKeyPair();
};

// One direction of the channel: a ChaCha20-Poly1305 key and its nonce
// counter, which never repeats (the channel refuses to go past 2^64 - 1).
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& key) : key_(key), has_key_(true) {}
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  // Writes plain.size() + kTagSize bytes at `out` (which may be plain.data()).
  bool encrypt(BytesView ad, BytesView plain, std::uint8_t* out);
  // Writes cipher.size() - kTagSize bytes at `out` (which may be
  // cipher.data()); false when the tag does not verify.
  bool decrypt(BytesView ad, BytesView cipher, std::uint8_t* out);

 private:
  Key key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

enum class Role { Initiator, Responder };

// The XX pattern: -> e; <- e, ee, s, es; -> s, se. Each side alternates
// write_message and read_message starting with the initiator's write.
class Handshake {
 public:
  // `ephemeral` fixes the ephemeral key (test vectors); normally it is fresh.
  Handshake(Role role, DhKeyPair static_key, std::optional<DhKeyPair> ephemeral = std::nullopt);

  // The next message of ours, carrying `payload`; protocol_violation when
  // it is not our turn.
  transport::IoResult<Bytes> write_message(BytesView payload);
  // The peer's next message; returns its payload. handshake_failed when
  // the message is short, a key is invalid or decryption fails.
  transport::IoResult<Bytes> read_message(BytesView message);

  bool complete() const { return step_ == 3; }
  Role role() const { return role_; }
  const Key& local_static_public() const { return s_.public_key; }
  // The peer's static key, once its message carrying it has been read.
  const std::optional<Key>& remote_static() const { return rs_; }
  const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
  // Once complete: (cipher for sending, cipher for receiving).
  std::pair<CipherState, CipherState> split() const;

 private:
  bool mix_dh(const Key& private_key, const Key& public_key);
  void mix_hash(BytesView data);
  void mix_key(BytesView ikm);
  void encrypt_and_hash(BytesView plain, Bytes& out);
  bool decrypt_and_hash(BytesView cipher, Bytes& out);

  Role role_;
  int step_ = 0;  // messages done
  DhKeyPair s_;
  DhKeyPair e_;
  std::optional<Key> re_;
  std::optional<Key> rs_;
  std::array<std::uint8_t, 32> h_{};
  std::array<std::uint8_t, 32> ck_{};
  CipherState cipher_;
};

// "noise-libp2p-static-key:" || the Noise static public key: what the
// identity key signs.
Bytes static_key_signing_input(BytesView static_public);

// The NoiseHandshakePayload protobuf: our identity key, its signature over
// our static key, and the stream muxers we offer (no extensions when empty).
Bytes make_payload(const Ed25519PrivateKey& identity, BytesView static_public, std::span<const std::string> muxers);

struct RemoteIdentity {
  PublicKey key;
  PeerId peer_id;
  std::vector<std::string> muxers;
};

// Reads the peer's payload and checks its signature over `remote_static`.
// handshake_failed for an undecodable payload, an unsupported or malformed
// key, or a signature that does not verify.
transport::IoResult<RemoteIdentity> verify_payload(BytesView payload, BytesView remote_static);

}  // namespace libp2p::noise
