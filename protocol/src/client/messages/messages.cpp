/*
 * Turns the client's messages into protobuf bytes and back, and invites into Base58 text and back.
 * The typed decoders share one generic decoder, and two of them also insist on a field being
 * present. An invite code passes through both layers, Base58 outside and protobuf inside, and the
 * error variant tells which layer refused it.
 */
#include "protocol/src/client/messages/messages.h"

#include <utility>

namespace zarnu_protocol::client::messages {
namespace {

using zarnu_common::Err;
using zarnu_common::Result;

DecodeError absent(std::string message, std::string field) {
  return DecodeError{"field is absent", {{std::move(message), std::move(field)}}};
}

}  // namespace

Bytes encode(const google::protobuf::MessageLite& message) { return libp2p::pb::encode(message); }

Result<Event, DecodeError> decode_event(BytesView bytes) {
  auto event = libp2p::pb::decode<Event>(bytes);
  // Presence is tested, not content, so a change that is present but empty passes. A failed decode
  // skips this test and keeps the decoder's own error.
  if (event.ok() && !event->has_change()) return Err(absent("Event", "content"));
  return event;
}

Result<Verdict, DecodeError> decode_verdict(BytesView bytes) {
  auto verdict = libp2p::pb::decode<Verdict>(bytes);
  if (verdict.ok() && !verdict->has_first_distr()) return Err(absent("Verdict", "first_distr"));
  return verdict;
}

Result<Distribution, DecodeError> decode_distribution(BytesView bytes) {
  return libp2p::pb::decode<Distribution>(bytes);
}

Result<MyDistribution, DecodeError> decode_my_distribution(BytesView bytes) {
  return libp2p::pb::decode<MyDistribution>(bytes);
}

Result<PassContent, DecodeError> decode_pass_content(BytesView bytes) { return libp2p::pb::decode<PassContent>(bytes); }

Result<Invite, DecodeError> decode_invite(BytesView bytes) { return libp2p::pb::decode<Invite>(bytes); }

std::string invite_code(const Invite& invite) { return libp2p::base58::encode(encode(invite)); }

Result<Invite, InviteCodeError> read_invite_code(std::string_view code) {
  // The bound goes to the decoder so that an overlong code is turned down before the quadratic
  // work starts.
  auto bytes = libp2p::base58::decode_bounded(code, kLongestInviteCode);
  if (!bytes.ok()) return Err(InviteCodeError(std::move(bytes).error()));
  auto invite = decode_invite(*bytes);
  if (!invite.ok()) return Err(InviteCodeError(std::move(invite).error()));
  return std::move(*invite);
}

}  // namespace zarnu_protocol::client::messages
