// The "/zarnu/0.1.0" messages: `Request` and `Response` (generated from
// wire.proto, namespace `proto`), their encoding and their strict decoding.
//
// Encoding writes fields in field-number order, leaves out scalars at their
// default, writes a set `permissions` even when empty and the chosen kind
// of `content` even when it has no fields (a Request with Credential is
// 0A 00); a message without `content` is zero bytes. Decoding takes fields
// in any order, skips unknown ones at every level (a `content` tag above
// the known kinds leaves `content` absent), merges what comes twice, and
// refuses wrong wire types, truncated or overlong values, strings that are
// not UTF-8 and nesting beyond 100 levels. Zero bytes decode to a message
// whose `content` is absent, which receivers treat as unexpected.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/src/result.h"
#include "libp2p/src/messages/protobuf.h"
#include "protocol/src/p2p/debug_form.h"
#include "protocol/src/p2p/wire.pb.h"

namespace zarnu_protocol::p2p {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

using Request = proto::Request;
using Response = proto::Response;

// "failed to decode Protobuf message: " with the fields the fault sits in,
// innermost first ("Pull.permissions: Request.content: "), then the fault.
using DecodeError = libp2p::pb::DecodeError;

// The encoding, allocated once at its exact size.
Bytes encode(const Request& request);
Bytes encode(const Response& response);

zarnu_common::Result<Request, DecodeError> decode_request(BytesView bytes);
zarnu_common::Result<Response, DecodeError> decode_response(BytesView bytes);

}  // namespace zarnu_protocol::p2p
