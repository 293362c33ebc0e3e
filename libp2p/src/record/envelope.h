// Signed envelopes: a payload of a named type, signed by a peer's key for
// one use ("domain"), so that a record can travel through third parties and
// still prove who made it. Identify's signed peer record and the relay's
// reservation voucher are carried this way.
//
// The signature covers uvarint(len(domain)) || domain ||
// uvarint(len(payload_type)) || payload_type || uvarint(len(payload)) ||
// payload; `payload_type` is raw bytes (03 01, 03 02), not a varint.
//
// Pure functions over values; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"

namespace libp2p::record {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline const Bytes kPeerRecordType = {0x03, 0x01};
inline const Bytes kVoucherType = {0x03, 0x02};

struct Envelope {
  PublicKey signer;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;
};

// Why an envelope was refused.
enum class EnvelopeError {
  Malformed,     // not an Envelope message, or its key does not decode
  WrongType,     // another payload type than the one asked for
  BadSignature,  // the signature does not verify for this domain
};
std::string_view message(EnvelopeError error);

// The Envelope message of `payload`, signed by `key` for `domain`.
Bytes seal(const Ed25519PrivateKey& key, std::string_view domain, BytesView payload_type, BytesView payload);

// Reads an Envelope message and checks its signature for `domain` and its
// payload type.
Result<Envelope, EnvelopeError> open(BytesView bytes, std::string_view domain, BytesView payload_type);

// The relay's promise that `peer` holds a reservation with `relay` until
// `expiration` (Unix seconds).
struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;
  friend bool operator==(const Voucher&, const Voucher&) = default;
};

// The voucher's signed envelope, made with the relay's key.
Bytes seal_voucher(const Ed25519PrivateKey& relay_key, const Voucher& voucher);

// Why a voucher was refused.
enum class VoucherError { Envelope, Payload, WrongSigner };

// Opens a voucher envelope: signature valid, payload a Voucher with both
// ids, signed by the key of the relay it names.
Result<Voucher, VoucherError> open_voucher(BytesView bytes);
std::string_view message(VoucherError error);

}  // namespace libp2p::record
