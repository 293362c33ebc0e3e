// multistream-select 1.0: agreeing on the protocol that the rest of a byte
// stream speaks. A message is uvarint(len(text) + 1) || text || "\n".
//
// The codec functions are pure; `select` and `negotiate` drive one
// negotiation over a `ByteStream` and read no byte past their last
// message, so whatever the peer pipelined after it stays in the stream for
// the protocol that was agreed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"
#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
// Largest length prefix accepted (the text and its newline).
inline constexpr std::size_t kMaxMessage = 1024;
// Proposals a responder answers before it gives up on a peer.
inline constexpr int kMaxProposals = 32;

void encode(std::string_view text, Bytes& out);
Bytes encode(std::string_view text);

struct Decoded {
  std::string text;
  std::size_t consumed;
};
// One message from the front of `in`: nothing while `in` holds only part of
// it; message_too_large for a prefix above kMaxMessage (or longer than two
// bytes); protocol_violation for a non-minimal prefix, an empty message or
// one that does not end in a newline.
transport::IoResult<std::optional<Decoded>> decode(BytesView in);

// Reads exactly one message.
transport::Awaitable<transport::IoResult<std::string>> read_message(transport::ByteStream& stream);

// Initiator: sends the header and the first proposal in one write, then
// waits for the answer to each proposal in turn. Returns the protocol the
// responder echoed, or protocol_not_supported when it refused them all.
transport::Awaitable<transport::IoResult<std::string>> select(transport::ByteStream& stream,
                                                              std::span<const std::string> protocols);

// Responder: sends the header at once, then answers proposals ("na" for
// unknown ones and for "ls") until `supported` accepts one, which it echoes
// and returns. Gives up with protocol_violation after kMaxProposals.
transport::Awaitable<transport::IoResult<std::string>> negotiate(transport::ByteStream& stream,
                                                                 std::function<bool(std::string_view)> supported);

}  // namespace libp2p::multistream
