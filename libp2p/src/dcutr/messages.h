// DCUtR on the wire ("/libp2p/dcutr"): the two halves of the exchange that
// precedes a hole punch, over a stream of a relayed connection.
//
//   initiator (the inbound side of the relayed connection)
//     -> CONNECT {its addresses}, starts a clock
//     <- CONNECT {the other side's addresses}: the clock reads the RTT
//     -> SYNC, then waits RTT/2 and dials
//   responder (the outbound side)
//     reads CONNECT, answers with CONNECT {its addresses}, reads SYNC and
//     dials at once
//
// Messages are length-prefixed HolePunch protobufs of at most
// `kMaxMessageSize` bytes; the addresses are binary multiaddresses.
// `dial_addresses` picks what may be dialled out of the other side's
// CONNECT: TCP addresses only, never a circuit, at most
// `kMaxDialAddresses`.
//
// Coroutines run on the stream's executor; nothing throws. Failures are
// reasons in text, for the events that report them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::size_t kMaxDialAddresses = 8;

using HolePunch = pb::holepunch::HolePunch;

// CONNECT with `addresses` (circuits left out), SYNC.
HolePunch connect_message(std::span<const Multiaddr> addresses);
HolePunch sync_message();

// The addresses of `connect` worth dialling for `peer`: parsed, TCP over
// an IP address or a DNS name, without circuits, without another peer's
// id, each once, at most `kMaxDialAddresses`.
std::vector<Multiaddr> dial_addresses(const HolePunch& connect, const PeerId& peer);

template <typename T>
using Outcome = Result<T, std::string>;

struct Agreed {
  HolePunch connect;  // the responder's CONNECT
  std::chrono::steady_clock::duration rtt;
};

// The initiator's half up to its SYNC: the responder's CONNECT and the RTT.
transport::Awaitable<Outcome<Agreed>> initiate(transport::ByteStream& stream, std::span<const Multiaddr> own);

// The responder's halves: the initiator's CONNECT; then our CONNECT and the
// initiator's SYNC.
transport::Awaitable<Outcome<HolePunch>> read_connect(transport::ByteStream& stream);
transport::Awaitable<zarnu_common::Status<std::string>> answer_connect(transport::ByteStream& stream,
                                                                       std::span<const Multiaddr> own);

}  // namespace libp2p::dcutr
