/*
 * Turns a raw byte stream into a multiplexed connection and negotiates a protocol on each stream
 * opened over it. The upgrade agrees on Noise, runs its handshake, wraps the raw stream in the
 * encrypted channel, agrees on yamux inside that channel and then starts the session. Ownership
 * moves along the same path, from raw stream to channel to session, which the finished connection
 * shares. Every negotiation runs under a deadline that aborts its stream, and a failure seen after
 * the deadline expired is reported as a timeout.
 */
#include "libp2p/src/transport/connection.h"

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/src/transport/multistream.h"
#include "libp2p/src/transport/noise.h"
#include "libp2p/src/transport/secure_channel.h"

namespace libp2p::transport {

namespace {

// A limit that ran out shows as the abort it caused; say what happened.
error_code timed(const Deadline& deadline, error_code ec) {
  return deadline.expired() ? make_error_code(Errc::timeout) : ec;
}

// The initiator offers exactly one protocol and the responder accepts exactly that one, so success
// means both sides hold the same string.
Awaitable<IoResult<std::string>> agree(ByteStream& stream, Role role, std::string_view protocol) {
  if (role == Role::Initiator) {
    const std::string proposals[] = {std::string(protocol)};
    co_return co_await multistream::select(stream, proposals);
  }
  auto supported = [protocol](std::string_view proposed) { return proposed == protocol; };
  co_return co_await multistream::negotiate(stream, supported);
}

}  // namespace

Connection::Connection(std::shared_ptr<yamux::Session> session, PublicKey remote_key, Direction direction,
                       Multiaddr local_address, Multiaddr remote_address, UpgradeConfig config)
    : session_(std::move(session)),
      remote_key_(std::move(remote_key)),
      remote_peer_(PeerId::from_public_key(remote_key_)),
      direction_(direction),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      config_(config) {}

// Others may hold the session through `session()`, so dropping our reference might not end it; it
// is closed explicitly.
Connection::~Connection() { session_->close(); }

bool Connection::is_relayed() const { return remote_address_.has(Protocol::P2pCircuit); }

Bytes Connection::remote_ip() const {
  const auto& parts = remote_address_.components();
  // A relayed address can begin with the relay's IP, which must not pass for the peer's, so the
  // relay check comes before the first component is looked at.
  if (is_relayed() || parts.empty() || (parts[0].protocol() != Protocol::Ip4 && parts[0].protocol() != Protocol::Ip6)) {
    return {};
  }
  return parts[0].value();
}

Awaitable<IoResult<ProtocolStream>> Connection::open_stream(std::span<const std::string> protocols) {
  auto opened = session_->open_stream();
  if (!opened) co_return Err(opened.error());
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);
  // Declared after `stream`, so it is destroyed first. On success the result takes over the
  // reference before that, which keeps the stream alive for as long as the deadline points to it.
  Deadline deadline(*stream, config_.stream_negotiation_timeout);
  auto agreed = co_await multistream::select(*stream, protocols);
  if (!agreed) {
    stream->abort();
    co_return Err(timed(deadline, agreed.error()));
  }
  co_return ProtocolStream{std::move(stream), std::move(*agreed)};
}

Awaitable<IoResult<ProtocolStream>> Connection::open_stream(std::string protocol) {
  const std::string protocols[] = {std::move(protocol)};
  // Awaited here instead of handing back the inner awaitable: the span only borrows `protocols`,
  // which lives in this coroutine's frame.
  co_return co_await open_stream(std::span<const std::string>(protocols));
}

// The stream is borrowed, so the caller must keep it alive until this finishes. A failed
// negotiation aborts it, and the caller has nothing left to reset.
Awaitable<IoResult<std::string>> Connection::negotiate_inbound(yamux::Stream& stream,
                                                               std::function<bool(std::string_view)> supported) {
  Deadline deadline(stream, config_.stream_negotiation_timeout);
  auto agreed = co_await multistream::negotiate(stream, std::move(supported));
  if (!agreed) {
    stream.abort();
    co_return Err(timed(deadline, agreed.error()));
  }
  co_return std::move(*agreed);
}

Awaitable<IoResult<std::shared_ptr<Connection>>> upgrade(std::unique_ptr<ByteStream> raw, UpgradeRequest request,
                                                         const UpgradeConfig& config) {
  const Role role = request.role;
  Deadline deadline(*raw, config.negotiation_timeout);
  // Usable only while `raw` still owns the stream. Once it has been moved into the channel the
  // pointer is null, so later failures go through `channel` instead.
  auto failed = [&](error_code ec) {
    raw->abort();
    return Err(timed(deadline, ec));
  };

  auto security = co_await agree(*raw, role, noise::kProtocolId);
  if (!security) co_return failed(security.error());
  // No muxers in the payload: the muxer is always agreed by
  // multistream-select inside the channel, which every peer supports.
  const std::span<const std::string> no_muxers;
  const auto noise_role = role == Role::Initiator ? noise::Role::Initiator : noise::Role::Responder;
  auto secured = co_await noise::handshake(*raw, noise_role, request.identity, no_muxers, request.expected_peer);
  if (!secured) co_return failed(secured.error());

  auto channel = std::make_unique<noise::SecureChannel>(std::move(raw), secured->send, secured->receive);
  // The deadline still holds the raw stream, now inside the channel.
  auto muxer = co_await agree(*channel, role, yamux::kProtocolId);
  if (!muxer) {
    channel->abort();
    co_return Err(timed(deadline, muxer.error()));
  }
  // The limit can run out just as the last answer arrives, so the negotiation succeeds although
  // the raw stream has been aborted. Without this check a session would start on a dead stream.
  if (deadline.expired()) co_return Err(make_error_code(Errc::timeout));

  // The yamux side follows the role and not the direction, which is merely passed on for
  // reporting. Where both ends dialled, this still gives one client and one server.
  auto session = yamux::Session::start(
      std::move(channel), role == Role::Initiator ? yamux::Session::Role::Client : yamux::Session::Role::Server,
      config.yamux);
  co_return std::make_shared<Connection>(std::move(session), std::move(secured->remote.key), request.direction,
                                         std::move(request.local_address), std::move(request.remote_address), config);
}

}  // namespace libp2p::transport
