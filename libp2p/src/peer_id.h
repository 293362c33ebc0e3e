// Peer ids: the multihash of a PublicKey protobuf message, identity when
// the message is at most 42 bytes (ed25519, secp256k1), sha2-256 otherwise
// (RSA, ECDSA). Text forms: legacy Base58 ("12D3KooW...", "Qm...", the
// default display) and CIDv1 with codec libp2p-key (base32 "bafz...",
// base36 "k51..." as IPNS names). A value type, callable from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/src/base58.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/multibase.h"
#include "libp2p/src/multihash.h"

namespace libp2p {

// The peer-id parser's errors, with the system's texts:
//   "base-58 decode error: " + the Base58 decoder's message
//   "unsupported multihash code '" + code + "'"
//   "invalid multihash"
// and, for the CID text forms only (not a Base58 text), "invalid cid: ..."
struct PeerIdError {
  enum class Kind { Base58, UnsupportedCode, InvalidMultihash, InvalidCid };
  Kind kind;
  base58::Error base58{};  // Base58
  std::uint64_t code = 0;  // UnsupportedCode
  std::string detail{};    // InvalidCid
  std::string message() const;
};

class PeerId {
 public:
  static constexpr std::size_t kMaxInlineKeyLength = 42;
  // Texts longer than this are refused before decoding, whose cost grows
  // with the square of the length: a real id takes 46 characters (sha2-256)
  // or about 60 (an inlined key) in Base58, and under 100 as a CID in the
  // bases in use.
  static constexpr std::size_t kMaxTextLength = 128;

  static PeerId from_public_key(const PublicKey& key);
  // Identity multihashes of at most 42 bytes and sha2-256 multihashes (of
  // any digest length, as the system's parser takes them) are peer ids.
  static Result<PeerId, PeerIdError> from_multihash(Multihash mh);
  // The binary form (multihash bytes), the whole buffer.
  static Result<PeerId, PeerIdError> from_bytes(BytesView bytes);
  // The legacy text form only: Base58, then from_bytes. This is the
  // system's peer-id parser (keeper ids, Identity.id).
  static Result<PeerId, PeerIdError> from_base58(std::string_view text);
  // Every text form: Base58 when the text starts with "1" or "Qm",
  // otherwise a multibase CIDv1 of codec libp2p-key (IPNS names, "bafz...").
  static Result<PeerId, PeerIdError> parse(std::string_view text);

  const Multihash& multihash() const { return mh_; }
  Bytes to_bytes() const { return mh_.to_bytes(); }
  std::string to_base58() const;
  // Multibase text of the CIDv1 01 72 <multihash>; base32 by default.
  std::string to_cid_string(multibase::Base base = multibase::Base::Base32) const;
  // The public key inlined in an identity peer id, if it is one.
  std::optional<PublicKey> public_key() const;
  bool matches(const PublicKey& key) const { return *this == from_public_key(key); }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(Multihash mh) : mh_(std::move(mh)) {}
  Multihash mh_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  std::size_t operator()(const libp2p::PeerId& id) const noexcept;
};
