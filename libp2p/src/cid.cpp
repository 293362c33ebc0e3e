/*
 * Reads and writes content identifiers in binary and text form. Parsing first undoes the text
 * encoding and then leaves the fields to from_bytes, so both forms share one set of checks;
 * writing likewise builds the bytes first and encodes them after.
 */
#include "libp2p/src/cid.h"

#include "libp2p/src/base58.h"
#include "libp2p/src/varint.h"

namespace libp2p {

namespace {

// The sha2-256 code 0x12, the digest length 0x20 = 32, and the 32 digest bytes: 34 in all.
bool is_v0_bytes(BytesView b) { return b.size() == 34 && b[0] == 0x12 && b[1] == 0x20; }

}  // namespace

Result<Cid, CidError> Cid::from_bytes(BytesView bytes) {
  // Must come before the version is read: 0x12 would otherwise be taken as version 18 and refused.
  if (is_v0_bytes(bytes)) {
    auto mh = Multihash::from_bytes(bytes);
    return Cid::v0(std::move(mh.value()));
  }
  auto version = varint::decode(bytes);
  if (!version) return Err(CidError{"version: " + varint::message(version.error())});
  if (version->value != 1) return Err(CidError{"unsupported cid version " + std::to_string(version->value)});
  bytes = bytes.subspan(version->length);
  auto codec = varint::decode(bytes);
  if (!codec) return Err(CidError{"codec: " + varint::message(codec.error())});
  bytes = bytes.subspan(codec->length);
  auto mh = Multihash::from_bytes(bytes);
  if (!mh) return Err(CidError{"multihash: " + mh.error().message()});
  return Cid::v1(codec->value, std::move(mh.value()));
}

Result<Cid, CidError> Cid::parse(std::string_view text) {
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto bytes = base58::decode(text);
    if (!bytes) return Err(CidError{"base58: " + bytes.error().message()});
    // Text of the right length and start can still decode to other bytes, which from_bytes would
    // go on to read as a CIDv1.
    if (!is_v0_bytes(*bytes)) return Err(CidError{"CIDv0 that is no sha2-256 multihash"});
    return from_bytes(*bytes);
  }
  auto decoded = multibase::decode(text);
  if (!decoded) return Err(CidError{"multibase: " + decoded.error().message()});
  // Without this check from_bytes would accept a 34-byte CIDv0 wrapped in multibase.
  if (!decoded->bytes.empty() && decoded->bytes[0] == 0x12) {
    return Err(CidError{"a CIDv0 cannot be multibase encoded"});
  }
  return from_bytes(decoded->bytes);
}

Bytes Cid::to_bytes() const {
  // A CIDv0 is its bare multihash; version and codec are implied, not written.
  if (version_ == 0) return hash_.to_bytes();
  Bytes out;
  varint::encode(static_cast<std::uint64_t>(version_), out);
  varint::encode(codec_, out);
  hash_.append_to(out);
  return out;
}

std::string Cid::to_string() const { return to_string(multibase::Base::Base32); }

std::string Cid::to_string(multibase::Base base) const {
  if (version_ == 0) return base58::encode(to_bytes());
  return multibase::encode(base, to_bytes());
}

}  // namespace libp2p
