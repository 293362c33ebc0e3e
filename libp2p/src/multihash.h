// Multihash: uvarint(code) || uvarint(digest length) || digest. The subset
// makes identity (0x00) and sha2-256 (0x12) multihashes and reads any code.
// A value type; pure functions, callable from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "libp2p/src/bytes.h"

namespace libp2p {

namespace multicodec {
inline constexpr std::uint64_t kIdentity = 0x00;
inline constexpr std::uint64_t kSha2_256 = 0x12;
inline constexpr std::uint64_t kDagPb = 0x70;
inline constexpr std::uint64_t kRaw = 0x55;
inline constexpr std::uint64_t kDagCbor = 0x71;
inline constexpr std::uint64_t kLibp2pKey = 0x72;
}  // namespace multicodec

// 32-byte SHA-256 of `data` (libsodium).
Bytes sha256(BytesView data);

struct MultihashError {
  enum class Kind { Varint, Truncated, TrailingBytes, DigestTooLong };
  Kind kind;
  std::string message() const;
};

class Multihash {
 public:
  // Readers accept digests of at most this many bytes (what the libp2p
  // implementations in the field accept).
  static constexpr std::size_t kMaxDigest = 64;

  Multihash(std::uint64_t code, Bytes digest) : code_(code), digest_(std::move(digest)) {}

  static Multihash identity(BytesView data) {
    return Multihash(multicodec::kIdentity, Bytes(data.begin(), data.end()));
  }
  static Multihash sha2_256(BytesView data) { return Multihash(multicodec::kSha2_256, sha256(data)); }

  // Exactly one multihash filling `bytes`.
  static Result<Multihash, MultihashError> from_bytes(BytesView bytes);
  // One multihash from the front of `bytes`; `consumed` gets its length.
  static Result<Multihash, MultihashError> read(BytesView bytes, std::size_t& consumed);

  std::uint64_t code() const { return code_; }
  const Bytes& digest() const { return digest_; }
  Bytes to_bytes() const;
  void append_to(Bytes& out) const;

  friend bool operator==(const Multihash&, const Multihash&) = default;
  // Code first, then digest bytes (shorter first on a common prefix).
  friend std::strong_ordering operator<=>(const Multihash& a, const Multihash& b);

 private:
  std::uint64_t code_;
  Bytes digest_;
};

}  // namespace libp2p
