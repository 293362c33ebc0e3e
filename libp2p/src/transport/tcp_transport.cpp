/*
 * Accepts and dials TCP connections and passes each connected socket to upgrade, which makes a
 * Connection of it. Inbound, accept_loop admits sockets within a total and a per-source limit,
 * upgrade_inbound runs the upgrade and queues the result in ready_, and accept takes it from
 * there. Outbound, dial resolves the address, tries the endpoints in turn, from a shared local
 * port where it can, and upgrades the first that connects. Counters, queue and closed_ are shared
 * without locks, so everything has to run on one executor, one piece at a time.
 */
#include "libp2p/src/transport/tcp_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completion errors arrive as the first element of a tuple instead of being thrown.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Must run before bind. Sockets can share a port only if each of them sets these options, which is
// why listen sets the same two on its acceptor.
error_code set_reuse(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.set_option(ReusePort(true), ec);
  return ec;
}

struct Target {
  std::string host;        // an address literal or a DNS name
  bool name = false;       // resolve `host`
  int family = AF_UNSPEC;  // for names: the family /dns4 or /dns6 asks for
  std::uint16_t port = 0;
  std::optional<PeerId> peer;
};

// Accepts a host and tcp, optionally followed by p2p, and nothing longer. IP literals keep the
// defaults, so they are not resolved; a plain dns name keeps AF_UNSPEC, which lets resolve return
// both families.
std::optional<Target> parse_target(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.size() < 2 || parts[1].protocol() != Protocol::Tcp) return std::nullopt;
  if (parts.size() > 3 || (parts.size() == 3 && parts[2].protocol() != Protocol::P2p)) return std::nullopt;
  Target target;
  switch (parts[0].protocol()) {
    case Protocol::Ip4:
    case Protocol::Ip6: break;
    case Protocol::Dns: target.name = true; break;
    case Protocol::Dns4:
      target.name = true;
      target.family = AF_INET;
      break;
    case Protocol::Dns6:
      target.name = true;
      target.family = AF_INET6;
      break;
    default: return std::nullopt;
  }
  target.host = parts[0].value_text();
  // The check for Tcp above is what allows the port to be dereferenced.
  target.port = *parts[1].port();
  if (parts.size() == 3) target.peer = parts[2].peer_id();
  return target;
}

}  // namespace

Multiaddr to_multiaddr(const tcp::endpoint& endpoint) {
  Multiaddr address;
  auto ip = endpoint.address();
  // An IPv4 peer seen through an IPv6 socket is reported as ip4, so one host has one form.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    address.push(Component::ip4(ip.to_v4().to_bytes()));
  } else {
    address.push(Component::ip6(ip.to_v6().to_bytes()));
  }
  address.push(Component::tcp(endpoint.port()));
  return address;
}

// Shared by listeners_ and its accept loop, so it outlives the transport until the loop has ended.
// local is stored once after binding and stays readable when the acceptor is closed.
struct TcpTransport::Listener {
  explicit Listener(const asio::any_io_executor& executor) : acceptor(executor), room(executor) {}
  tcp::acceptor acceptor;
  tcp::endpoint local;
  // Wakes the accept loop once an upgrade ends (or the transport closes).
  // The listener's, not the transport's: the loop waits on it without
  // keeping the transport alive.
  Notifier room;
};

std::shared_ptr<TcpTransport> TcpTransport::create(asio::any_io_executor executor, Ed25519PrivateKey identity,
                                                   TransportConfig config) {
  // The transport has to live in a shared_ptr, because listen, accept and dial take weak or shared
  // references to themselves.
  return std::make_shared<TcpTransport>(std::move(executor), std::move(identity), config);
}

TcpTransport::TcpTransport(asio::any_io_executor executor, Ed25519PrivateKey identity, TransportConfig config)
    : executor_(std::move(executor)),
      identity_(std::move(identity)),
      peer_id_(PeerId::from_public_key(identity_.public_key())),
      config_(config),
      ready_notifier_(executor_) {}

TcpTransport::~TcpTransport() { close(); }

void TcpTransport::close() {
  // Set first, so that whatever wakes up below sees it. Closing an acceptor ends a pending accept,
  // room wakes a loop waiting for a free place, and ready_notifier_ wakes callers of accept, which
  // find the queue empty and return operation_aborted. Repeating the call is harmless, and the
  // destructor relies on that.
  closed_ = true;
  for (auto& listener : listeners_) {
    error_code ignored;
    listener->acceptor.close(ignored);
    listener->room.notify();
  }
  ready_.clear();
  ready_notifier_.notify();
}

IoResult<Multiaddr> TcpTransport::listen(const Multiaddr& address) {
  const auto& parts = address.components();
  if (closed_) return Err(make_error_code(asio::error::operation_aborted));
  // Exactly an IP literal and a tcp port: names and a trailing p2p component are refused.
  if (parts.size() != 2 || parts[1].protocol() != Protocol::Tcp ||
      (parts[0].protocol() != Protocol::Ip4 && parts[0].protocol() != Protocol::Ip6)) {
    return Err(make_error_code(Errc::unsupported_address));
  }
  error_code ec;
  auto ip = asio::ip::make_address(parts[0].value_text(), ec);
  if (ec) return Err(make_error_code(Errc::unsupported_address));
  tcp::endpoint endpoint(ip, *parts[1].port());

  auto listener = std::make_shared<Listener>(executor_);
  auto& acceptor = listener->acceptor;
  // The first error skips all later steps and is returned; the acceptor then closes with the
  // listener, which has not been added to listeners_ yet.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
  }
  // Keeps an IPv6 listener from taking IPv4 traffic too, so both families can listen on the same
  // port number. It has to be set before bind.
  if (!ec && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // For a requested port 0 this is where the port actually assigned becomes known, and it is the
  // one returned and advertised.
  if (!ec) listener->local = acceptor.local_endpoint(ec);
  if (ec) return Err(ec);
  listeners_.push_back(listener);
  // The loop gets only a weak reference, or a listening transport would never be destroyed.
  asio::co_spawn(executor_, accept_loop(weak_from_this(), listener), asio::detached);
  return to_multiaddr(listener->local);
}

std::vector<Multiaddr> TcpTransport::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& listener : listeners_) out.push_back(to_multiaddr(listener->local));
  return out;
}

Awaitable<void> TcpTransport::accept_loop(std::weak_ptr<TcpTransport> weak, std::shared_ptr<Listener> listener) {
  for (;;) {
    {
      // self lives only in this block, so no strong reference is held while the loop waits for a
      // connection. Every other wait in the loop resets it first for the same reason.
      auto self = weak.lock();
      if (!self || self->closed_ || !listener->acceptor.is_open()) co_return;
      if (self->pending_inbound_ >= self->config_.max_pending_inbound) {
        // Accepting only to close would turn away every peer while one host
        // keeps the upgrades busy; left in the backlog, a connection waits
        // for a free place instead.
        self.reset();
        // Wake-ups may be spurious and the transport may be gone by now, so all conditions are
        // checked again from the top.
        co_await listener->room.wait();
        continue;
      }
    }
    auto [ec, socket] = co_await listener->acceptor.async_accept(kNoThrow);
    // The wait may have lasted long: the transport can have been closed or destroyed meanwhile, in
    // which case the new socket is simply dropped.
    auto self = weak.lock();
    if (!self || self->closed_ || !listener->acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the listener itself is fine, but
      // trying again at once would only spin.
      self.reset();
      asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    auto source = source_of(remote.address());
    // A reference into the map, with a new source starting at 0. The increment below therefore
    // updates the stored count.
    auto& from_source = self->pending_by_source_[source];
    if (from_source >= self->config_.max_pending_per_source) {
      // Only this source waits: its upgrades in progress hold the places
      // it is allowed.
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Both places are taken before the upgrade is spawned, so the next pass counts it even if its
    // coroutine has not started. upgrade_inbound gives them back.
    ++from_source;
    ++self->pending_inbound_;
    asio::co_spawn(self->executor_, self->upgrade_inbound(self, std::move(socket), source), asio::detached);
  }
}

asio::ip::address TcpTransport::source_of(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // One host commonly holds a whole /64, and takes a fresh address in it
  // at will: counted by address, it would get as many places as it likes.
  auto bytes = v6.to_bytes();
  // Keeps the first 8 bytes, the /64 prefix, and clears the other 8, so all addresses of one
  // prefix share a count. IPv4-mapped addresses were already turned into plain IPv4 above and are
  // counted per address.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// self is not used by name, but as a coroutine parameter it keeps this object alive until the
// upgrade ends.
Awaitable<void> TcpTransport::upgrade_inbound([[maybe_unused]] std::shared_ptr<TcpTransport> self, tcp::socket socket,
                                              asio::ip::address source) {
  error_code ec;
  auto local = socket.local_endpoint(ec);
  auto remote = socket.remote_endpoint(ec);
  UpgradeRequest request{Direction::Inbound, Role::Responder,     identity_,
                         std::nullopt,       to_multiaddr(local), to_multiaddr(remote)};
  auto stream = std::make_unique<TcpStream>(std::move(socket));
  auto connection = co_await upgrade(std::move(stream), std::move(request), config_.upgrade);
  // The places are returned whether or not the upgrade succeeded, and before the notification, so
  // that a woken loop sees the lower count.
  --pending_inbound_;
  // Entries are erased at zero, so the map does not grow with every source ever seen.
  if (auto it = pending_by_source_.find(source); it != pending_by_source_.end() && --it->second == 0) {
    pending_by_source_.erase(it);
  }
  // The total limit spans all listeners, so any of their loops may be waiting for this place.
  for (auto& listener : listeners_) listener->room.notify();
  // close may have run during the upgrade; a connection queued after it would stay in ready_.
  if (!connection || closed_) co_return;
  if (ready_.size() >= config_.accept_queue) co_return;  // nobody accepts: dropped
  ready_.push_back(std::move(*connection));
  ready_notifier_.notify();
}

// Several callers may wait at once. A notification wakes them all, the first takes the connection,
// and the others find the queue empty and wait again.
Awaitable<IoResult<std::shared_ptr<Connection>>> TcpTransport::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!ready_.empty()) {
      auto connection = std::move(ready_.front());
      ready_.pop_front();
      co_return connection;
    }
    if (closed_) co_return Err(make_error_code(asio::error::operation_aborted));
    co_await ready_notifier_.wait();
  }
}

// Chooses the local endpoint to dial from: a listener of the same family first, so that the peer
// sees the listening port, otherwise the port an earlier dial of that family picked. Empty when
// there is neither.
std::optional<tcp::endpoint> TcpTransport::reuse_endpoint(const tcp::endpoint& remote) const {
  for (const auto& listener : listeners_) {
    const auto& local = listener->local;
    if (local.protocol() != remote.protocol()) continue;
    // A listener on one interface only lends its port to peers it can reach.
    if (!local.address().is_unspecified() && local.address().is_loopback() != remote.address().is_loopback()) {
      continue;
    }
    return local;
  }
  const auto& dial_port = remote.address().is_v4() ? dial_port_v4_ : dial_port_v6_;
  if (dial_port) return tcp::endpoint(remote.protocol(), *dial_port);
  return std::nullopt;
}

// Returns true when the socket is bound to a shared port. On false it is still open and usable,
// but unbound, so connect gives it an ephemeral port.
bool TcpTransport::bind_for_reuse(tcp::socket& socket, const tcp::endpoint& remote) {
  auto local = reuse_endpoint(remote);
  const bool pick = !local && config_.reuse_dial_port;
  if (!local && !pick) return false;
  error_code ec = set_reuse(socket);
  // Port 0: the system picks the port that every later dial shares.
  if (!ec) socket.bind(local ? *local : tcp::endpoint(remote.protocol(), 0), ec);
  auto& dial_port = remote.address().is_v4() ? dial_port_v4_ : dial_port_v6_;
  // Remembers the port the system chose. The next dial of this family gets it from reuse_endpoint
  // and binds to it instead of picking again.
  if (!ec && pick) dial_port = socket.local_endpoint(ec).port();
  if (ec) {
    // Someone else holds the dial port now: the next dial picks another.
    if (dial_port && local && local->port() == *dial_port) dial_port.reset();
    // This one goes out from an ephemeral port, on a fresh socket.
    error_code ignored;
    // Closing drops the options set so far along with the failed bind; the caller goes on with the
    // same socket object.
    socket.close(ignored);
    socket.open(remote.protocol(), ignored);
    return false;
  }
  return true;
}

Awaitable<IoResult<std::vector<tcp::endpoint>>> TcpTransport::resolve(const Multiaddr& address) {
  auto target = parse_target(address);
  if (!target) co_return Err(make_error_code(Errc::unsupported_address));
  std::vector<tcp::endpoint> endpoints;
  // Literals give exactly one endpoint without a lookup.
  if (!target->name) {
    error_code ec;
    auto ip = asio::ip::make_address(target->host, ec);
    if (ec) co_return Err(make_error_code(Errc::unsupported_address));
    endpoints.emplace_back(ip, target->port);
    co_return endpoints;
  }
  tcp::resolver resolver(executor_);
  auto [ec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                       tcp::resolver::numeric_service, kNoThrow);
  if (ec) co_return Err(ec);
  for (const auto& entry : results) {
    auto endpoint = entry.endpoint();
    // Applies the family asked for; AF_UNSPEC passes both tests and keeps everything.
    if (target->family == AF_INET && !endpoint.address().is_v4()) continue;
    if (target->family == AF_INET6 && !endpoint.address().is_v6()) continue;
    endpoints.push_back(endpoint);
  }
  // The lookup can succeed and still leave nothing, for example a dns6 name that has only IPv4
  // addresses.
  if (endpoints.empty()) co_return Err(make_error_code(asio::error::host_not_found));
  co_return endpoints;
}

Awaitable<IoResult<std::shared_ptr<Connection>>> TcpTransport::dial(const Multiaddr& address, Role role) {
  auto self = shared_from_this();
  auto target = parse_target(address);
  if (!target) co_return Err(make_error_code(Errc::unsupported_address));
  auto endpoints = co_await resolve(address);
  if (!endpoints) co_return Err(endpoints.error());

  // Overwritten by each failed attempt, so the caller gets the error of the last endpoint tried.
  error_code last = make_error_code(asio::error::host_unreachable);
  for (const auto& endpoint : *endpoints) {
    // The socket is wrapped in its stream before connecting because the deadline works on a
    // stream. socket stays a reference into it.
    auto stream = std::make_unique<TcpStream>(tcp::socket(executor_));
    auto& socket = stream->socket();
    // The connect gets the negotiation limit too: a black hole must not
    // hold the dial for the system's connect timeout.
    std::optional<Deadline> deadline;
    // Built anew for each endpoint: one that is refused quickly takes no time from the next.
    deadline.emplace(*stream, config_.upgrade.negotiation_timeout);
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    const bool reused = bind_for_reuse(socket, endpoint);
    std::tie(ec) = co_await socket.async_connect(endpoint, kNoThrow);
    // Retries only when the socket was bound to a shared port and is still open. The second
    // attempt runs under the same deadline as the first.
    if (ec && socket.is_open() && reused && ec == boost::system::errc::address_not_available) {
      // The same four-tuple exists already (a second connection to one
      // peer from the reused port): retry from an ephemeral port.
      error_code ignored;
      socket.close(ignored);
      socket.open(endpoint.protocol(), ec);
      if (!ec) std::tie(ec) = co_await socket.async_connect(endpoint, kNoThrow);
    }
    if (ec) {
      // Once the deadline has expired, the connect error is only its consequence, so timeout is
      // reported instead. It also ends the dial: the remaining endpoints are not tried.
      last = deadline->expired() ? make_error_code(Errc::timeout) : ec;
      if (deadline->expired()) break;
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto local = socket.local_endpoint(ignored);
    // Must go before the stream is moved away: the deadline was set on it for the connect alone,
    // and upgrade receives its own configuration.
    deadline.reset();
    UpgradeRequest request{Direction::Outbound, role, identity_, target->peer, to_multiaddr(local), address};
    // The first endpoint that connects decides the result. If its upgrade fails, that error is
    // returned and no further endpoint is tried.
    co_return co_await upgrade(std::move(stream), std::move(request), config_.upgrade);
  }
  co_return Err(last);
}

}  // namespace libp2p::transport
