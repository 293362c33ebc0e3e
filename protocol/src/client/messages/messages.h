// The client's own protobuf messages (generated from messages.proto,
// namespace `proto`): `Event` with its `Change`, `Distribution`,
// `MyDistribution`, `PassContent`, `Verdict` and `Invite`, and invite codes.
//
// Encoding writes fields in field-number order and leaves out every field
// at its default, except a present message field (`first_distr`, the
// `change` of an `Event`), which is written even when empty. Decoding
// follows the rules of libp2p/src/messages/protobuf.h; its error text is
// "failed to decode Protobuf message: ", the enclosing fields innermost
// first ("Change.key: Event.content: "), then the fault.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/result.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/messages/protobuf.h"
#include "protocol/src/client/messages/messages.pb.h"

namespace zarnu_protocol::client::messages {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

using Event = proto::Event;
using Change = proto::Event::Change;
using Distribution = proto::Distribution;
using MyDistribution = proto::MyDistribution;
using PassContent = proto::PassContent;
using Verdict = proto::Verdict;
using Invite = proto::Invite;

using DecodeError = libp2p::pb::DecodeError;

Bytes encode(const google::protobuf::MessageLite& message);

// An Event needs its change and a Verdict its first distribution: their
// readers have nothing to go on without them, so a message that lacks them
// is refused as undecodable ("Event.content: field is absent").
zarnu_common::Result<Event, DecodeError> decode_event(BytesView bytes);
zarnu_common::Result<Verdict, DecodeError> decode_verdict(BytesView bytes);
zarnu_common::Result<Distribution, DecodeError> decode_distribution(BytesView bytes);
zarnu_common::Result<MyDistribution, DecodeError> decode_my_distribution(BytesView bytes);
zarnu_common::Result<PassContent, DecodeError> decode_pass_content(BytesView bytes);
zarnu_common::Result<Invite, DecodeError> decode_invite(BytesView bytes);

// An invite code is the Base58 text of the encoded Invite, nothing added.
std::string invite_code(const Invite& invite);

// Text that is not Base58, or bytes that are no Invite. Base58 decoding
// takes time quadratic in the text's length, so a code longer than
// kLongestInviteCode characters is refused before decoding (an issued code
// takes about 200).
inline constexpr std::size_t kLongestInviteCode = 4096;
// The most characters that the code of an encoded Invite of `bytes` bytes
// can take (a zero byte takes one, any other about 1.3657).
constexpr std::size_t longest_code_for(std::size_t bytes) { return bytes * 1366 / 1000 + 1; }
using InviteCodeError = std::variant<libp2p::base58::Error, DecodeError>;
zarnu_common::Result<Invite, InviteCodeError> read_invite_code(std::string_view code);

}  // namespace zarnu_protocol::client::messages
