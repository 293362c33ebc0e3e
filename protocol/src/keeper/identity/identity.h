// The keeper's identity record, `proto::Identity` (generated from
// identity.proto): the address clients reach the keeper at (its own public
// address, or its relay's when `relay` is set), its peer id for this run
// and its credential server public parameters.
//
// Encoding writes only the fields that differ from their default, in
// field-number order (`relay` as 10 01 between `addr` and `id`). Decoding
// follows the rules of libp2p/src/messages/protobuf.h; its error names
// `Identity` and the field ("failed to decode Protobuf message:
// Identity.addr: ..."). Pure functions, callable from any thread.
//
// A record is a few hundred bytes, but clients read it from a name that an
// invite code gives them, so whatever that name points at reaches them:
// decoding refuses more than kMaxBytes, and readers fetch no more than
// kMaxBytes + 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/src/result.h"
#include "libp2p/src/messages/protobuf.h"
#include "protocol/src/keeper/identity/identity.pb.h"

namespace zarnu_protocol::keeper::identity {

using Identity = proto::Identity;
using DecodeError = libp2p::pb::DecodeError;

inline constexpr std::size_t kMaxBytes = 64 * 1024;

std::vector<std::uint8_t> encode(const Identity& identity);
zarnu_common::Result<Identity, DecodeError> decode(std::span<const std::uint8_t> bytes);

}  // namespace zarnu_protocol::keeper::identity
