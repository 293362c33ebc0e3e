/*
 * Builds and checks signed envelopes, and the relay vouchers carried in them. seal and open both
 * rebuild the signed text through signed_bytes, so the two sides agree only while its field order
 * and length prefixes stay the same. The voucher functions add a protobuf payload on top, and
 * open_voucher also ties the signing key to the relay named inside.
 */
#include "libp2p/src/record/envelope.h"

#include "libp2p/proto/record.pb.h"
#include "libp2p/proto/relay.pb.h"
#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/varint.h"

namespace libp2p::record {
namespace {

std::string text(BytesView b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The length prefix fixes where each field ends: without it, "ab" then "c" would sign the same
// bytes as "a" then "bc". The field 03 02 is written as 02 03 02.
void append_field(Bytes& out, BytesView field) {
  auto length = varint::encode(field.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), field.begin(), field.end());
}

Bytes signed_bytes(std::string_view domain, BytesView payload_type, BytesView payload) {
  Bytes out;
  append_field(out, as_bytes(domain));
  append_field(out, payload_type);
  append_field(out, payload);
  return out;
}

}  // namespace

std::string_view message(EnvelopeError error) {
  switch (error) {
    case EnvelopeError::Malformed: return "malformed envelope";
    case EnvelopeError::WrongType: return "unexpected payload type";
    case EnvelopeError::BadSignature: return "invalid envelope signature";
  }
  return "invalid envelope";
}

std::string_view message(VoucherError error) {
  switch (error) {
    case VoucherError::Envelope: return "voucher envelope invalid";
    case VoucherError::Payload: return "voucher payload malformed";
    case VoucherError::WrongSigner: return "voucher not signed by its relay";
  }
  return "invalid voucher";
}

Bytes seal(const Ed25519PrivateKey& key, std::string_view domain, BytesView payload_type, BytesView payload) {
  pb::record::Envelope envelope;
  envelope.set_public_key(text(key.public_key().encode()));
  envelope.set_payload_type(text(payload_type));
  envelope.set_payload(text(payload));
  envelope.set_signature(text(key.sign(signed_bytes(domain, payload_type, payload))));
  return pb::encode(envelope);
}

Result<Envelope, EnvelopeError> open(BytesView bytes_in, std::string_view domain, BytesView payload_type) {
  auto decoded = pb::decode<pb::record::Envelope>(bytes_in);
  if (!decoded) return Err(EnvelopeError::Malformed);
  auto key = PublicKey::decode(bytes(decoded->public_key()));
  if (!key) return Err(EnvelopeError::Malformed);
  Envelope envelope{std::move(*key), bytes(decoded->payload_type()), bytes(decoded->payload()),
                    bytes(decoded->signature())};
  // The type is compared before the signature, so an envelope that fails both reports WrongType.
  if (!std::ranges::equal(envelope.payload_type, payload_type)) return Err(EnvelopeError::WrongType);
  // The domain is not carried in the message; the caller supplies it, and an envelope sealed for
  // another domain fails here as BadSignature.
  if (!envelope.signer.verify(signed_bytes(domain, envelope.payload_type, envelope.payload), envelope.signature)) {
    return Err(EnvelopeError::BadSignature);
  }
  return envelope;
}

Bytes seal_voucher(const Ed25519PrivateKey& relay_key, const Voucher& voucher) {
  pb::relay::Voucher message;
  message.set_relay(text(voucher.relay.to_bytes()));
  message.set_peer(text(voucher.peer.to_bytes()));
  message.set_expiration(voucher.expiration);
  return seal(relay_key, kVoucherDomain, kVoucherType, pb::encode(message));
}

Result<Voucher, VoucherError> open_voucher(BytesView bytes_in) {
  auto envelope = open(bytes_in, kVoucherDomain, kVoucherType);
  if (!envelope) return Err(VoucherError::Envelope);
  auto message = pb::decode<pb::relay::Voucher>(envelope->payload);
  // Only the two ids are required. The expiration is handed back as read, without comparing it
  // with the clock.
  if (!message || !message->has_relay() || !message->has_peer()) return Err(VoucherError::Payload);
  auto relay = PeerId::from_bytes(bytes(message->relay()));
  auto peer = PeerId::from_bytes(bytes(message->peer()));
  if (!relay || !peer) return Err(VoucherError::Payload);
  // A valid signature shows only that the enclosed key signed. Deriving the id from that key
  // proves the signer is the relay the voucher names.
  if (!relay->matches(envelope->signer)) return Err(VoucherError::WrongSigner);
  return Voucher{std::move(*relay), std::move(*peer), message->expiration()};
}

}  // namespace libp2p::record
