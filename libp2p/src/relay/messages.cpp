/*
 * Converts between the relay protocol's protobuf messages and plain types. Incoming messages are
 * read by read_hop and read_stop, under a size cap the caller may set, then picked apart by
 * limit_of and peer_of, which give nullopt for an absent field. Answers that carry a status start
 * from hop_status or stop_status.
 */
#include "libp2p/src/relay/messages.h"

#include "libp2p/src/transport/framing.h"

namespace libp2p::relay {

using transport::Awaitable;
using transport::IoResult;

std::string_view status_name(Status status) {
  switch (status) {
    case pb::relay::UNUSED: return "UNUSED";
    case pb::relay::OK: return "OK";
    case pb::relay::RESERVATION_REFUSED: return "RESERVATION_REFUSED";
    case pb::relay::RESOURCE_LIMIT_EXCEEDED: return "RESOURCE_LIMIT_EXCEEDED";
    case pb::relay::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case pb::relay::CONNECTION_FAILED: return "CONNECTION_FAILED";
    case pb::relay::NO_RESERVATION: return "NO_RESERVATION";
    case pb::relay::MALFORMED_MESSAGE: return "MALFORMED_MESSAGE";
    case pb::relay::UNEXPECTED_MESSAGE: return "UNEXPECTED_MESSAGE";
    // Any other value still gets a text, so a status can be logged without first checking that it
    // is a known one.
    default: return "UNKNOWN_STATUS";
  }
}

std::string debug_form(const std::optional<Limit>& limit) {
  if (!limit) return "None";
  return "Limit { duration: " + std::to_string(limit->duration) + ", data: " + std::to_string(limit->data) + " }";
}

namespace {
// protobuf's limit() gives a default message when the field is unset, which would read as {0, 0},
// the form for no bound. The presence flag keeps "no limit sent" apart from a limit sent with both
// values 0.
std::optional<Limit> to_limit(bool present, const pb::relay::Limit& limit) {
  if (!present) return std::nullopt;
  return Limit{limit.duration(), limit.data()};
}
}  // namespace

std::optional<Limit> limit_of(const HopMessage& message) { return to_limit(message.has_limit(), message.limit()); }
std::optional<Limit> limit_of(const StopMessage& message) { return to_limit(message.has_limit(), message.limit()); }

void set_limit(pb::relay::Limit& out, const Limit& limit) {
  out.set_duration(limit.duration);
  out.set_data(limit.data);
}

Awaitable<IoResult<HopMessage>> read_hop(transport::ByteStream& stream, std::size_t max_size) {
  return transport::read_message<HopMessage>(stream, max_size);
}

Awaitable<IoResult<StopMessage>> read_stop(transport::ByteStream& stream, std::size_t max_size) {
  return transport::read_message<StopMessage>(stream, max_size);
}

HopMessage hop_status(Status status) {
  HopMessage message;
  message.set_type(HopMessage::STATUS);
  message.set_status(status);
  return message;
}

StopMessage stop_status(Status status) {
  StopMessage message;
  message.set_type(StopMessage::STATUS);
  message.set_status(status);
  return message;
}

std::optional<PeerId> peer_of(const pb::relay::Peer& peer) {
  if (!peer.has_id()) return std::nullopt;
  const auto& id = peer.id();
  auto parsed = PeerId::from_bytes(as_bytes(id));
  // A missing id and bytes that do not parse look the same to the caller.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace libp2p::relay
