// identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0"):
// what a peer says about itself (its key, the addresses it listens on, the
// protocols it serves, the address under which it sees us).
//
// The requester opens a stream and sends nothing; the responder writes its
// message and closes. A push is the same message sent unasked on the push
// protocol; fields it leaves out mean "unchanged". Readers take at most
// kMaxMessages messages of at most kMaxMessageSize bytes each until the
// stream ends, and at most kMaxListenAddrs addresses and kMaxProtocols
// protocols in all (a two-byte entry on the wire is far larger in memory),
// so a peer cannot make us hold more than that.
//
// Encoding and decoding are pure; `read` and `write` run over a stream on
// its executor and throw nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/keys.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::identify {

inline constexpr std::string_view kProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t kMaxMessageSize = 8192;
inline constexpr int kMaxMessages = 10;
inline constexpr std::size_t kMaxListenAddrs = 128;
inline constexpr std::size_t kMaxProtocols = 256;

// One peer's identify message; absent fields were not sent.
struct Info {
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;

  friend bool operator==(const Info&, const Info&) = default;
};

// Length prefix and message in one buffer.
Bytes encode(const Info& info);
// One message without its length prefix. Strict protobuf; addresses that
// do not parse are left out (a peer may list forms we do not know), a
// public key that does not decode is an error (protocol_violation).
transport::IoResult<Info> decode(BytesView message);

// `update` over `base`: present fields replace, lists that `update` sends
// replace the earlier ones.
void merge(Info& base, Info update);

// Every message until the end of the stream, merged in order (lists
// append); message_too_large past the limits, protocol_violation for bytes
// that do not decode.
transport::Awaitable<transport::IoResult<Info>> read(transport::ByteStream& stream);
// Writes `info` and closes our side.
transport::Awaitable<transport::error_code> write(transport::ByteStream& stream, const Info& info);

// Whether `info` may describe `peer`: its key, when it sent one, must be
// the peer's.
bool matches(const Info& info, const PeerId& peer);

// A readable one-line form for logs.
std::string debug_form(const Info& info);

}  // namespace libp2p::identify
