// Length-prefixed protobuf messages as the libp2p protocols over a stream
// send them (circuit relay, AutoNAT, DCUtR): the message's size as an
// unsigned varint, then the message, one message per turn.
//
// A reader takes exactly one framed message and not a byte more: after a
// relay's last message the same stream carries the relayed connection,
// whose first bytes may already have arrived.
//
// Coroutines run on the stream's executor; nothing throws.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <utility>

#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::transport {

// One framed message of at most `max_size` bytes: eof when the stream ends
// before it, message_too_large for a longer announced length,
// protocol_violation for a prefix that is no varint.
Awaitable<IoResult<Bytes>> read_frame(ByteStream& stream, std::size_t max_size);

// One framed message that decodes as M (protocol_violation otherwise).
template <typename M>
Awaitable<IoResult<M>> read_message(ByteStream& stream, std::size_t max_size) {
  auto frame = co_await read_frame(stream, max_size);
  if (!frame) co_return Err(frame.error());
  auto message = pb::decode<M>(*frame);
  if (!message) co_return Err(make_error_code(Errc::protocol_violation));
  co_return std::move(*message);
}

Awaitable<error_code> write_message(ByteStream& stream, const google::protobuf::MessageLite& message);

}  // namespace libp2p::transport
