// AutoNAT v1 on the wire ("/libp2p/autonat/1.0.0"): the client sends one
// length-prefixed DIAL message with its peer id and the addresses it wants
// checked, the server dials them back and answers with one DIAL_RESPONSE.
// Messages are at most `kMaxMessageSize` bytes.
//
// Coroutines run on the stream's executor; nothing throws.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/proto/autonat.pb.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/framing.h"

namespace libp2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
inline constexpr std::size_t kMaxMessageSize = 4096;

using Message = pb::autonat::Message;
using ResponseStatus = pb::autonat::Message::ResponseStatus;

// The status's name as the protocol spells it ("E_DIAL_REFUSED").
std::string_view status_name(ResponseStatus status);

Message dial_request(const PeerId& peer, std::span<const Multiaddr> addresses);
Message dial_response(ResponseStatus status, const std::string& text,
                      const std::optional<Multiaddr>& address = std::nullopt);

// One framed message that decodes (transport/framing.h): eof when the
// stream ends first, message_too_large past `kMaxMessageSize`,
// protocol_violation for bytes that are no message.
transport::Awaitable<transport::IoResult<Message>> read_message(transport::ByteStream& stream);

}  // namespace libp2p::autonat
