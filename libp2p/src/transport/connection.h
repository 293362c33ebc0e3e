// An upgraded libp2p connection: a byte stream (TCP) made secure with Noise
// and multiplexed with yamux, after multistream-select agreed on each of
// them. The initiator of every step, and the yamux client, is the dialer,
// except on a hole-punched connection: there both sides dial, and the
// hole-punching protocol deals the roles.
//
// `upgrade` runs the three negotiations under one time limit; a peer that
// stalls, sends garbage or proves the wrong identity loses its connection
// and nothing else. Streams are negotiated with `open_stream` (ours, waits
// for the answer: never lazy) and `negotiate_inbound` (theirs).
//
// Threading: a connection, its session and its streams live on the
// executor of the raw stream (a strand or a one-thread io_context) and are
// used only from there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/src/keys.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/yamux.h"

namespace libp2p::transport {

struct UpgradeConfig {
  // multistream-select, Noise and the muxer's multistream-select together.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  // Protocol negotiation on each stream.
  std::chrono::steady_clock::duration stream_negotiation_timeout = std::chrono::seconds(10);
  yamux::Config yamux{};
};

enum class Direction { Inbound, Outbound };

// Who leads the upgrade: the initiator proposes in multistream-select,
// sends the first Noise message and is the yamux client (odd stream ids).
enum class Role { Initiator, Responder };
inline Role role_of(Direction direction) {
  return direction == Direction::Outbound ? Role::Initiator : Role::Responder;
}

struct ProtocolStream {
  std::shared_ptr<yamux::Stream> stream;
  std::string protocol;
};

class Connection {
 public:
  Connection(std::shared_ptr<yamux::Session> session, PublicKey remote_key, Direction direction,
             Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config);
  // Closes the session.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const PeerId& remote_peer() const { return remote_peer_; }
  const PublicKey& remote_key() const { return remote_key_; }
  Direction direction() const { return direction_; }
  const Multiaddr& local_address() const { return local_address_; }
  const Multiaddr& remote_address() const { return remote_address_; }
  // Made through a circuit relay: the remote address holds /p2p-circuit.
  bool is_relayed() const;
  // The IP address the connection comes from, as bytes; empty for a
  // relayed connection and for one whose address has no IP in front.
  Bytes remote_ip() const;
  const std::shared_ptr<yamux::Session>& session() const { return session_; }
  boost::asio::any_io_executor get_executor() { return session_->get_executor(); }

  // A new stream on which the first of `protocols` that the peer accepts
  // was agreed; protocol_not_supported when it accepts none.
  Awaitable<IoResult<ProtocolStream>> open_stream(std::span<const std::string> protocols);
  Awaitable<IoResult<ProtocolStream>> open_stream(std::string protocol);
  // The next stream the peer opened, not yet negotiated: hand it to
  // `negotiate_inbound`, each in a task of its own.
  Awaitable<IoResult<std::shared_ptr<yamux::Stream>>> accept_stream() { return session_->accept_stream(); }
  // Answers the peer's proposals on `stream` until `supported` accepts one;
  // the stream is reset when that takes longer than the stream limit.
  Awaitable<IoResult<std::string>> negotiate_inbound(yamux::Stream& stream,
                                                     std::function<bool(std::string_view)> supported);

  void close() { session_->close(); }
  bool is_closed() const { return session_->is_closed(); }

 private:
  std::shared_ptr<yamux::Session> session_;
  PublicKey remote_key_;
  PeerId remote_peer_;
  Direction direction_;
  Multiaddr local_address_;
  Multiaddr remote_address_;
  UpgradeConfig config_;
};

struct UpgradeRequest {
  // Who dialled: what the connection reports as its direction.
  Direction direction;
  Role role;
  const Ed25519PrivateKey& identity;
  // The peer id the dialled address (or the relay, or the hole punch)
  // named, checked in the handshake in either role.
  std::optional<PeerId> expected_peer;
  Multiaddr local_address;
  Multiaddr remote_address;
};

// multistream-select "/noise", the Noise handshake, multistream-select
// "/yamux/1.0.0", then the yamux session; all within
// `config.negotiation_timeout` (Errc::timeout when it runs out).
Awaitable<IoResult<std::shared_ptr<Connection>>> upgrade(std::unique_ptr<ByteStream> raw, UpgradeRequest request,
                                                         const UpgradeConfig& config);

}  // namespace libp2p::transport
