// Circuit relay v2 on the wire: the hop protocol (a client to the relay:
// RESERVE, CONNECT) and the stop protocol (the relay to the reserved peer),
// each one length-prefixed protobuf message per turn.
//
// Framing as transport/framing.h: a reader takes exactly one message, since
// after the last STATUS the same stream carries the relayed connection.
// Messages are at most `kMaxMessageSize` bytes.
//
// Coroutines run on the stream's executor; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/proto/relay.pb.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/framing.h"

namespace libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kMaxMessageSize = 4096;

using Status = pb::relay::Status;
using HopMessage = pb::relay::HopMessage;
using StopMessage = pb::relay::StopMessage;

// What the relay allows one relayed connection; 0 means no bound.
struct Limit {
  std::uint32_t duration = 0;  // seconds
  std::uint64_t data = 0;      // bytes in each direction
  bool unlimited() const { return duration == 0 && data == 0; }
  friend bool operator==(const Limit&, const Limit&) = default;
};

// The status's name as the protocol spells it ("NO_RESERVATION").
std::string_view status_name(Status status);

// "Limit { duration: 120, data: 131072 }", "None" for no limit.
std::string debug_form(const std::optional<Limit>& limit);

std::optional<Limit> limit_of(const HopMessage& message);
std::optional<Limit> limit_of(const StopMessage& message);
void set_limit(pb::relay::Limit& out, const Limit& limit);

// One framed message that decodes (transport/framing.h).
transport::Awaitable<transport::IoResult<HopMessage>> read_hop(transport::ByteStream& stream,
                                                               std::size_t max_size = kMaxMessageSize);
transport::Awaitable<transport::IoResult<StopMessage>> read_stop(transport::ByteStream& stream,
                                                                 std::size_t max_size = kMaxMessageSize);

HopMessage hop_status(Status status);
StopMessage stop_status(Status status);

// The peer id of a Peer field, if it holds a valid one.
std::optional<PeerId> peer_of(const pb::relay::Peer& peer);

}  // namespace libp2p::relay
