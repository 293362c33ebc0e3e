// Content identifiers. CIDv0: a sha2-256 multihash, codec dag-pb, written
// as plain Base58 ("Qm...", 46 characters). CIDv1: uvarint(1) ||
// uvarint(codec) || multihash, written with a multibase prefix (base32
// "b..." by default; IPNS names are base36 "k..." of codec libp2p-key). A
// value type, callable from any thread.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "libp2p/src/multibase.h"
#include "libp2p/src/multihash.h"

namespace libp2p {

struct CidError {
  std::string detail;
  const std::string& message() const { return detail; }
};

class Cid {
 public:
  // The caller keeps the version's rules: version 0 only with codec dag-pb
  // and a sha2-256 multihash of 32 bytes (see v0), version 1 otherwise.
  Cid(int version, std::uint64_t codec, Multihash hash) : version_(version), codec_(codec), hash_(std::move(hash)) {}
  static Cid v0(Multihash sha256) { return Cid(0, multicodec::kDagPb, std::move(sha256)); }
  static Cid v1(std::uint64_t codec, Multihash hash) { return Cid(1, codec, std::move(hash)); }

  // Binary form: 34 bytes 12 20 ... are a CIDv0; anything else must be a
  // CIDv1 filling the buffer.
  static Result<Cid, CidError> from_bytes(BytesView bytes);
  // Text form: 46 characters starting "Qm" are a CIDv0 in Base58; anything
  // else is a multibase CIDv1 (a multibase CIDv0 is refused: a CIDv0 has
  // only its Base58 form).
  static Result<Cid, CidError> parse(std::string_view text);

  int version() const { return version_; }
  std::uint64_t codec() const { return codec_; }
  const Multihash& hash() const { return hash_; }

  Bytes to_bytes() const;
  // CIDv0: Base58 without prefix. CIDv1: base32 with the "b" prefix.
  std::string to_string() const;
  // CIDv1 in the given base (with its prefix); a CIDv0 is always Base58.
  std::string to_string(multibase::Base base) const;

  friend bool operator==(const Cid&, const Cid&) = default;
  friend auto operator<=>(const Cid&, const Cid&) = default;

 private:
  int version_;
  std::uint64_t codec_;
  Multihash hash_;
};

}  // namespace libp2p
