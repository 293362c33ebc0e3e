/*
 * Turns public keys, multihash bytes and text into peer ids and back. Parsing narrows step by
 * step: parse chooses between Base58 and CID, from_base58 passes its bytes to from_bytes, and both
 * routes end in from_multihash, which holds the rule for which multihashes may be ids.
 * from_public_key bypasses that rule because it builds only forms the rule accepts.
 */
#include "libp2p/src/peer_id.h"

#include "libp2p/src/cid.h"

namespace libp2p {

std::string PeerIdError::message() const {
  switch (kind) {
    case Kind::Base58: return "base-58 decode error: " + base58.message();
    case Kind::UnsupportedCode: return "unsupported multihash code '" + std::to_string(code) + "'";
    case Kind::InvalidMultihash: return "invalid multihash";
    case Kind::InvalidCid: return "invalid cid: " + detail;
  }
  return "invalid peer id";
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  const Bytes pb = key.encode();
  // The limit applies to the encoded message, not the bare key: an ed25519 key of 32 bytes encodes
  // to 36 and is inlined.
  if (pb.size() <= kMaxInlineKeyLength) return PeerId(Multihash::identity(pb));
  return PeerId(Multihash::sha2_256(pb));
}

Result<PeerId, PeerIdError> PeerId::from_multihash(Multihash mh) {
  // An identity digest of 43 bytes fails here too and is reported as an unsupported code, though
  // the code itself is known.
  if (mh.code() == multicodec::kSha2_256 ||
      (mh.code() == multicodec::kIdentity && mh.digest().size() <= kMaxInlineKeyLength)) {
    return PeerId(std::move(mh));
  }
  return Err(PeerIdError{PeerIdError::Kind::UnsupportedCode, {}, mh.code(), {}});
}

Result<PeerId, PeerIdError> PeerId::from_bytes(BytesView bytes) {
  auto mh = Multihash::from_bytes(bytes);
  if (!mh) return Err(PeerIdError{PeerIdError::Kind::InvalidMultihash});
  return from_multihash(std::move(mh.value()));
}

Result<PeerId, PeerIdError> PeerId::from_base58(std::string_view text) {
  auto bytes = base58::decode_bounded(text, kMaxTextLength);
  if (!bytes) return Err(PeerIdError{PeerIdError::Kind::Base58, bytes.error()});
  return from_bytes(*bytes);
}

Result<PeerId, PeerIdError> PeerId::parse(std::string_view text) {
  // In Base58 a leading "1" is a zero byte, the identity code; "Qm" begins a sha2-256 multihash of
  // 32 bytes.
  if (text.starts_with("1") || text.starts_with("Qm")) return from_base58(text);
  if (text.size() > kMaxTextLength) {
    return Err(PeerIdError{PeerIdError::Kind::InvalidCid,
                           {},
                           0,
                           "text of " + std::to_string(text.size()) + " characters is longer than the " +
                               std::to_string(kMaxTextLength) + " decoded"});
  }
  auto cid = Cid::parse(text);
  if (!cid) return Err(PeerIdError{PeerIdError::Kind::InvalidCid, {}, 0, cid.error().message()});
  if (cid->version() != 1 || cid->codec() != multicodec::kLibp2pKey) {
    return Err(PeerIdError{PeerIdError::Kind::InvalidCid, {}, 0, "not a CIDv1 of codec libp2p-key"});
  }
  return from_multihash(cid->hash());
}

std::string PeerId::to_base58() const { return base58::encode(to_bytes()); }

std::string PeerId::to_cid_string(multibase::Base base) const {
  return Cid(1, multicodec::kLibp2pKey, mh_).to_string(base);
}

std::optional<PublicKey> PeerId::public_key() const {
  if (mh_.code() != multicodec::kIdentity) return std::nullopt;
  auto key = PublicKey::decode(mh_.digest());
  // from_multihash checks an identity digest's length only, so the digest need not decode as a
  // key.
  if (!key) return std::nullopt;
  return std::move(key.value());
}

}  // namespace libp2p

std::size_t std::hash<libp2p::PeerId>::operator()(const libp2p::PeerId& id) const noexcept {
  // The digest's last bytes are key or hash bytes: spread enough already.
  std::size_t h = static_cast<std::size_t>(id.multihash().code());
  // Unsigned arithmetic wraps on overflow. Code 0 with digest 08 01 gives (0 * 131 + 8) * 131 + 1
  // = 1049.
  for (std::uint8_t b : id.multihash().digest()) h = h * 131 + b;
  return h;
}
