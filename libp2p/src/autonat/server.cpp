/*
 * Answers requests to be dialed back. For each stream, serve reads one message, gets a reply from
 * answer and writes it, with a separate deadline for reading and for writing. In answer,
 * dial_back_addresses turns the request into targets or a refusal, admit applies the rate limits,
 * and dial_back starts all dials at once and waits for the first success, the last failure or the
 * timeout. The dials hold their shared state and the dialer jointly, since they may outlast the
 * answer.
 */
#include "libp2p/src/autonat/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/ip_scope.h"
#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::autonat {

namespace asio = boost::asio;
using transport::Awaitable;
using transport::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Cancelling a timer is the normal wake-up signal here, so it must come back as a value and not as
// an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Names are accepted as well as IPs, because at_observed_ip replaces the host and never resolves
// it.
bool host(const Component& c) {
  switch (c.protocol()) {
    case Protocol::Ip4:
    case Protocol::Ip6:
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6: return true;
    default: return false;
  }
}

// HOST/tcp/PORT[/p2p/ASKER] with the observed IP for HOST; nothing for
// every other form.
std::optional<Multiaddr> at_observed_ip(const Multiaddr& address, const Component& observed, const PeerId& asker) {
  const auto& parts = address.components();
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  if (!host(parts[0]) || parts[1].protocol() != Protocol::Tcp) return std::nullopt;
  if (parts.size() == 3 && (parts[2].protocol() != Protocol::P2p || parts[2].peer_id() != asker)) return std::nullopt;
  return Multiaddr({observed, parts[1]});
}

// The state of one dial-back shared by its dials: the first to reach the
// asker, or the last to fail, wakes the answer.
struct DialBack {
  explicit DialBack(const asio::any_io_executor& executor) : done(executor) {}
  asio::steady_timer done;
  // Dials not yet finished; above 0 after the wait with nothing reached, it means a timeout.
  std::size_t pending = 0;
  std::optional<Multiaddr> reached;
  // Each failure overwrites it, so the reply reports the latest one.
  error_code last;
};

Awaitable<void> dial_one(std::shared_ptr<transport::TcpTransport> dialer, std::shared_ptr<DialBack> state,
                         Multiaddr address, PeerId peer) {
  // The peer id is only added for the dial; the address reported as reached stays without it.
  const auto target = address.with(Component::p2p(peer));
  auto made = co_await dialer->dial(target);
  // Counted down before the outcome is looked at, so the failure path below sees how many other
  // dials remain.
  --state->pending;
  if (made) {
    // Reaching it was the point; nothing more goes over this connection.
    (*made)->close();
    if (!state->reached) state->reached = std::move(address);
    state->done.cancel();
    co_return;
  }
  state->last = made.error();
  // With three dials, the first two failures leave the answer waiting; only the third wakes it.
  if (state->pending == 0) state->done.cancel();
}

}  // namespace

Result<std::vector<Multiaddr>, Refusal> dial_back_addresses(const Message& request, const Requester& requester,
                                                            const ServerConfig& config) {
  if (requester.remote_address.has(Protocol::P2pCircuit)) {
    return Err(Refusal{Message::E_DIAL_REFUSED, "relayed connection"});
  }
  // DIAL is the zero value: a peer may leave the type out.
  const auto type = request.has_type() ? request.type() : Message::DIAL;
  if (type != Message::DIAL || !request.has_dial() || !request.dial().has_peer()) {
    return Err(Refusal{Message::E_BAD_REQUEST, "no dial request"});
  }
  const auto& info = request.dial().peer();
  if (info.has_id()) {
    auto id = PeerId::from_bytes(as_bytes(info.id()));
    // The id may be left out, but one that is given must be that of the peer on this connection.
    if (!id || *id != requester.peer) return Err(Refusal{Message::E_BAD_REQUEST, "peer id mismatch"});
  }
  const auto& parts = requester.remote_address.components();
  if (parts.empty() || (parts[0].protocol() != Protocol::Ip4 && parts[0].protocol() != Protocol::Ip6)) {
    return Err(Refusal{Message::E_DIAL_REFUSED, "no observed IP address"});
  }
  const Component& observed = parts[0];
  if (!config.allow_private_dialback && !is_global_ip(observed)) {
    return Err(Refusal{Message::E_DIAL_REFUSED, "non-global address"});
  }
  std::vector<Multiaddr> out;
  for (const auto& raw : info.addrs()) {
    // Counts accepted targets, so entries that do not parse or repeat a target use up no room.
    if (out.size() >= config.max_addresses) break;
    auto address = Multiaddr::from_bytes(as_bytes(raw));
    if (!address) continue;
    auto target = at_observed_ip(*address, observed, requester.peer);
    // Different hosts with the same port become the same target once the observed IP is put in, so
    // duplicates are dropped after the rewrite.
    if (target && std::ranges::find(out, *target) == out.end()) out.push_back(std::move(*target));
  }
  // dial_back relies on a non-empty list: with no dial to cancel its timer, it would sit out the
  // whole timeout.
  if (out.empty()) return Err(Refusal{Message::E_DIAL_REFUSED, "no dialable addresses"});
  return out;
}

std::shared_ptr<Server> Server::create(std::shared_ptr<swarm::Swarm> swarm, ServerConfig config) {
  auto server = std::make_shared<Server>(swarm, config);
  std::weak_ptr<Server> weak = server;
  // The handler holds the server weakly. The server owns the swarm, so a strong pointer stored in
  // the swarm would keep both alive forever.
  swarm->set_handler(std::string(kProtocol),
                     [weak](std::shared_ptr<transport::Connection> connection, std::shared_ptr<yamux::Stream> stream,
                            std::string) { return serve(weak, std::move(connection), std::move(stream)); });
  return server;
}

namespace {
// Every dial-back from a fresh port: one the asker never sent to.
transport::TransportConfig dialer_config(transport::TransportConfig config) {
  config.reuse_dial_port = false;
  return config;
}
}  // namespace

Server::Server(std::shared_ptr<swarm::Swarm> swarm, ServerConfig config)
    : swarm_(std::move(swarm)),
      config_(config),
      dialer_(transport::TcpTransport::create(swarm_->get_executor(), Ed25519PrivateKey::generate(),
                                              dialer_config(swarm_->config().transport))) {}

// Running dials share ownership of the dialer and may outlive the server, so it is closed
// explicitly.
Server::~Server() { dialer_->close(); }

// A sliding window over admitted requests, oldest first, so expired ones are all at the front. If
// a peer may make 3 per period, its fourth is refused until the oldest of them ages out.
bool Server::admit(const PeerId& peer) {
  const auto now = Clock::now();
  while (!recent_.empty() && now - recent_.front().first >= config_.throttle_period) recent_.pop_front();
  if (recent_.size() >= config_.max_requests) return false;
  const auto same = std::ranges::count_if(recent_, [&](const auto& r) { return r.second == peer; });
  if (static_cast<std::size_t>(same) >= config_.max_requests_per_peer) return false;
  // Refused requests are not recorded, so asking again does not lengthen the wait.
  recent_.emplace_back(now, peer);
  return true;
}

Awaitable<Result<Multiaddr, std::string>> Server::dial_back(const PeerId& peer,
                                                            const std::vector<Multiaddr>& addresses) {
  auto state = std::make_shared<DialBack>(swarm_->get_executor());
  // Set to the full count before any dial starts, so an early failure cannot look like the last
  // one.
  state->pending = addresses.size();
  state->done.expires_after(config_.dial_timeout);
  for (const auto& address : addresses) {
    asio::co_spawn(swarm_->get_executor(), dial_one(dialer_, state, address, peer), asio::detached);
  }
  // Dials that outlast the answer end by their own limits and close
  // whatever they reach.
  co_await state->done.async_wait(kNoThrow);
  // Tested first, since other dials may still be pending when one has succeeded.
  if (state->reached) co_return *state->reached;
  if (state->pending > 0) co_return Err(std::string("dial-back timed out"));
  co_return Err("dial-back failed: " + state->last.message());
}

Awaitable<Message> Server::answer(const Message& request, const Requester& requester) {
  auto addresses = dial_back_addresses(request, requester, config_);
  if (!addresses) co_return dial_response(addresses.error().status, addresses.error().text);
  // Comes after the request is checked, so a malformed or undialable one uses up no quota.
  if (!admit(requester.peer)) co_return dial_response(Message::E_DIAL_REFUSED, "too many requests");
  auto reached = co_await dial_back(requester.peer, *addresses);
  if (!reached) co_return dial_response(Message::E_DIAL_ERROR, reached.error());
  co_return dial_response(Message::OK, "", *reached);
}

Awaitable<void> Server::serve(std::weak_ptr<Server> weak, std::shared_ptr<transport::Connection> connection,
                              std::shared_ptr<yamux::Stream> stream) {
  // Held to the end of the coroutine, so the config and dialer stay valid while the dial-back
  // runs.
  auto self = weak.lock();
  if (!self) co_return;
  // The dial-back takes as long as the idle limit: the asker's connection
  // must outlast it to carry the answer.
  auto keep = self->swarm_->keep_alive(*connection);
  transport::IoResult<Message> request = Err(error_code());
  bool expired = false;
  {
    // Lives only in this block: the read limit must not run on into the dial-back, which has its
    // own. Whether it expired has to be asked before it goes.
    transport::Deadline deadline(*stream, self->config_.message_timeout);
    request = co_await read_message(*stream);
    expired = deadline.expired();
  }
  Message reply;
  if (request) {
    // Named: g++ 12 mishandles the lifetime of a temporary argument to co_await.
    const Requester requester{connection->remote_peer(), connection->remote_address()};
    reply = co_await self->answer(*request, requester);
  } else {
    const auto& ec = request.error();
    // Only a complete but bad or oversized message earns a reply. After a timeout, an early end or
    // another stream error, the stream is reset.
    if (expired || (ec != transport::Errc::protocol_violation && ec != transport::Errc::message_too_large)) {
      stream->abort();
      co_return;
    }
    reply = dial_response(Message::E_BAD_REQUEST, "malformed message");
  }
  // A fresh limit for the reply, so a peer that stops reading cannot hold the coroutine and its
  // connection open.
  transport::Deadline deadline(*stream, self->config_.message_timeout);
  auto ec = co_await transport::write_message(*stream, reply);
  if (!ec) co_await stream->close_write();
}

}  // namespace libp2p::autonat
