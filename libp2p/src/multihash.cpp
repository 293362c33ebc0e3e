/*
 * Computes SHA-256 digests and moves multihashes between their binary form and the Multihash type.
 * read() takes one multihash off the front of a buffer and reports its length, from_bytes() builds
 * on it to demand that nothing follows, and append_to() writes the same layout back.
 */
#include "libp2p/src/multihash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "libp2p/src/varint.h"

namespace libp2p {

// OpenSSL's SHA-256 uses the CPU's SHA extensions where there are any:
// four times libsodium's portable code, and a node hashes every byte it
// stores.
Bytes sha256(BytesView data) {
  Bytes out(32);
  unsigned int length = 0;
  // Both the return code and the written length must match, so a caller gets a full 32-byte digest
  // or an exception.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string MultihashError::message() const {
  switch (kind) {
    case Kind::Varint: return "invalid multihash varint";
    case Kind::Truncated: return "multihash shorter than its digest length";
    case Kind::TrailingBytes: return "bytes left after the multihash";
    case Kind::DigestTooLong: return "multihash digest longer than 64 bytes";
  }
  return "invalid multihash";
}

Result<Multihash, MultihashError> Multihash::read(BytesView bytes, std::size_t& consumed) {
  auto code = varint::decode(bytes);
  if (!code) return Err(MultihashError{MultihashError::Kind::Varint});
  bytes = bytes.subspan(code->length);
  auto size = varint::decode(bytes);
  if (!size) return Err(MultihashError{MultihashError::Kind::Varint});
  bytes = bytes.subspan(size->length);
  // The limit is applied before the length is used, so the sum and the cast below work with a
  // value of at most 64.
  if (size->value > kMaxDigest) return Err(MultihashError{MultihashError::Kind::DigestTooLong});
  if (bytes.size() < size->value) return Err(MultihashError{MultihashError::Kind::Truncated});
  // Set only on success. A SHA-256 multihash has one byte of code, one of length and 32 of digest,
  // so consumed becomes 34.
  consumed = code->length + size->length + size->value;
  return Multihash(code->value, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size->value)));
}

Result<Multihash, MultihashError> Multihash::from_bytes(BytesView bytes) {
  std::size_t consumed = 0;
  auto mh = read(bytes, consumed);
  if (!mh) return mh;
  if (consumed != bytes.size()) return Err(MultihashError{MultihashError::Kind::TrailingBytes});
  return mh;
}

// Adds to the end of out and keeps what is there, so a caller can write a prefix first.
void Multihash::append_to(Bytes& out) const {
  varint::encode(code_, out);
  varint::encode(digest_.size(), out);
  out.insert(out.end(), digest_.begin(), digest_.end());
}

std::strong_ordering operator<=>(const Multihash& a, const Multihash& b) {
  if (a.code_ != b.code_) return a.code_ <=> b.code_;
  // Digest length decides only when one digest begins with the other: with equal codes, {1, 2}
  // sorts before {2} although it is longer.
  const std::size_t n = std::min(a.digest_.size(), b.digest_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.digest_[i] != b.digest_[i]) return a.digest_[i] <=> b.digest_[i];
  }
  return a.digest_.size() <=> b.digest_.size();
}

Bytes Multihash::to_bytes() const {
  Bytes out;
  append_to(out);
  return out;
}

}  // namespace libp2p
