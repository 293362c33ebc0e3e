/*
 * Runs a node's connections: dials and accepts them, applies limits and gates, serves incoming
 * streams, exchanges identify and reports what happens as events. Dialled, accepted and relayed
 * connections all end in add_connection, which records a Link and starts four coroutines on it:
 * stream serving, the identify loop, the idle watcher and the close watcher. The close watcher
 * alone removes a link from links_, and wakes the timers of the others. State is shared without
 * locks by coroutines on one executor, so it may have changed after any co_await; that is why
 * closed_ is read again after a transport dial.
 */
#include "libp2p/src/swarm/swarm.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::swarm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// One connection of the swarm with its keep-alive state.
struct Link {
  // The timers take their executor from the connection member, since the parameter has been moved
  // from by then. The connection must therefore stay declared before them. wake starts at the far
  // end of time, so it only fires once watch_idle has given it a deadline.
  Link(std::uint64_t link_id, std::shared_ptr<transport::Connection> c)
      : id(link_id),
        connection(std::move(c)),
        idle_since(Clock::now()),
        wake(connection->get_executor(), Clock::time_point::max()),
        identify_timer(connection->get_executor()) {}

  // Cancelling the wait does not end watch_idle: it goes round its loop and reads busy, idle_since
  // and ended afresh.
  void changed() { wake.cancel(); }

  std::uint64_t id;
  std::shared_ptr<transport::Connection> connection;
  // Number of KeepAlives on this link. The idle clock counts only while it is 0; an open stream by
  // itself does not raise it.
  std::size_t busy = 0;
  Clock::time_point idle_since;
  asio::steady_timer wake;  // the idle watcher's; cancelled on every change
  asio::steady_timer identify_timer;
  // Set before we close the connection ourselves, so that watch_closed reports the end without an
  // error as its cause.
  bool closed_by_us = false;
  // Set by watch_closed once the session is over; lookups and loops treat such a link as gone.
  bool ended = false;
  std::optional<ConnectionLimit> limit;
  // A relayed connection's hold on the connection to its relay.
  KeepAlive carrier;
};

}  // namespace detail

namespace {

const char* describe(int value) {
  switch (static_cast<Errc>(value)) {
    case Errc::no_addresses: return "no known address of the peer";
    case Errc::closed: return "the swarm is closed";
    case Errc::connection_limit: return "connection limit reached";
    case Errc::no_circuit_transport: return "no relay client to dial a circuit address";
    case Errc::refused: return "the connection was refused";
  }
  return nullptr;
}

std::string text(const error_code& ec) { return ec ? ec.message() : "None"; }

bool is_circuit(const Multiaddr& address) { return address.has(Protocol::P2pCircuit); }

}  // namespace

transport::TransportConfig default_transport_config() {
  transport::TransportConfig config;
  config.upgrade.yamux.receive_window = 1024 * 1024;
  return config;
}

// A single static instance, because error codes refer to their category by address and must all
// meet the same one.
const boost::system::error_category& category() {
  static const transport::TextCategory instance("libp2p.swarm", describe, "unknown swarm error");
  return instance;
}

// A dial in progress, shared by every caller that asks for the same peer meanwhile. result stays
// empty until the dial is over, so waiters test it and not just the wake-up.
struct Swarm::PendingDial {
  explicit PendingDial(const asio::any_io_executor& executor) : done(executor) {}
  transport::Notifier done;
  std::optional<IoResult<std::shared_ptr<transport::Connection>>> result;
};

// The link must not be null. Waking the watcher makes it see busy above 0 and give up the deadline
// it was waiting for.
KeepAlive::KeepAlive(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {
  ++link_->busy;
  link_->changed();
}

// What this object held is released before it takes over the other's link; the count does not
// change for the link that moves. Without the self check, moving an object onto itself would drop
// its own hold.
KeepAlive& KeepAlive::operator=(KeepAlive&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
  }
  return *this;
}

// May be called repeatedly, since link_ is empty after the first time. Idle time starts at the
// last release: with two holds, the first release brings busy to 1 and leaves idle_since alone,
// the second brings it to 0 and sets it to now.
void KeepAlive::release() {
  if (!link_) return;
  if (--link_->busy == 0) link_->idle_since = Clock::now();
  link_->changed();
  link_.reset();
}

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor executor, Ed25519PrivateKey identity, SwarmConfig config) {
  return std::make_shared<Swarm>(std::move(executor), std::move(identity), std::move(config));
}

Swarm::Swarm(asio::any_io_executor executor, Ed25519PrivateKey identity, SwarmConfig config)
    : executor_(executor),
      config_(std::move(config)),
      transport_(transport::TcpTransport::create(executor, std::move(identity), config_.transport)),
      address_book_(config_.address_book_peers),
      events_(executor, config_.event_queue) {}

// The swarm's coroutines each hold a shared_ptr to it, so this does not run while one of them is
// still going. An owner that wants the swarm gone calls close(), which closes what they wait on.
Swarm::~Swarm() {
  transport_->close();
  if (interfaces_) interfaces_->close();
}

IoResult<Multiaddr> Swarm::listen(const Multiaddr& address) {
  if (closed_) return Err(make_error_code(Errc::closed));
  if (is_circuit(address)) {
    auto circuit = circuit_.lock();
    if (!circuit) return Err(make_error_code(Errc::no_circuit_transport));
    return circuit->listen_circuit(address);
  }
  // The interface watch is made for the first unspecified address only and then shared by later
  // listeners. It must exist before the expansion below, which would otherwise get no interface
  // addresses to work with.
  if (netwatch::is_unspecified(address) && !interfaces_) {
    auto watch = netwatch::NetWatch::create(executor_);
    if (!watch) return Err(watch.error());
    interfaces_ = std::move(*watch);
    asio::co_spawn(executor_, follow_interfaces(shared_from_this()), asio::detached);
  }
  auto bound = transport_->listen(address);
  if (!bound) return bound;
  for (auto& a : netwatch::expand(*bound, interfaces_ ? interfaces_->addresses() : netwatch::InterfaceAddresses{})) {
    emit(NewListenAddress{std::move(a)});
  }
  // One accept loop serves every listener of the transport, so later calls must not start another.
  if (!accepting_) {
    accepting_ = true;
    asio::co_spawn(executor_, accept_loop(shared_from_this()), asio::detached);
  }
  return bound;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  const auto interfaces = interfaces_ ? interfaces_->addresses() : netwatch::InterfaceAddresses{};
  for (const auto& listener : transport_->listen_addresses()) {
    for (auto& a : netwatch::expand(listener, interfaces)) out.push_back(std::move(a));
  }
  if (auto circuit = circuit_.lock()) {
    for (auto& a : circuit->circuit_addresses()) out.push_back(std::move(a));
  }
  return out;
}

// Interface addresses that come and go make the listen addresses of the
// unspecified listeners come and go.
Awaitable<void> Swarm::follow_interfaces(std::shared_ptr<Swarm> /*alive*/) {
  // A reference of its own keeps the watch alive across the waits. The loop ends when next_event
  // has nothing more to give.
  auto watch = interfaces_;
  while (auto event = co_await watch->next_event()) {
    const bool up = std::holds_alternative<netwatch::AddressUp>(*event);
    const auto& changed =
        up ? std::get<netwatch::AddressUp>(*event).address : std::get<netwatch::AddressDown>(*event).address;
    for (const auto& listener : transport_->listen_addresses()) {
      // A listener on a specific address was announced in full by listen() and does not follow the
      // interfaces.
      if (!netwatch::is_unspecified(listener)) continue;
      // Expanding with just the changed address gives events for that one alone, not again for
      // every interface.
      for (auto& a : netwatch::expand(listener, {changed})) {
        if (up) {
          emit(NewListenAddress{std::move(a)});
        } else {
          emit(ExpiredListenAddress{std::move(a)});
        }
      }
    }
  }
}

void Swarm::add_external_address(const Multiaddr& address) {
  if (std::ranges::find(external_addresses_, address) == external_addresses_.end()) {
    external_addresses_.push_back(address);
  }
}

void Swarm::set_handler(const std::string& protocol, Handler handler) { handlers_[protocol] = std::move(handler); }

// The two identify protocols are answered by the swarm itself and need no handler. serve_stream
// tests for them first, so a handler set under either name would not be called.
std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out = {std::string(identify::kProtocol), std::string(identify::kPushProtocol)};
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

// Picks a direct connection before a relayed one, and the newest among equals. With a relayed link
// 7 and direct links 3 and 5 the answer is 5. Links that are closing but not yet removed are
// passed over; null means no open connection.
std::shared_ptr<transport::Connection> Swarm::connection(const PeerId& peer) const {
  std::shared_ptr<Link> best;
  auto better = [](const Link& a, const Link& b) {
    const bool a_direct = !a.connection->is_relayed(), b_direct = !b.connection->is_relayed();
    return a_direct != b_direct ? a_direct : a.id > b.id;
  };
  for (const auto& [id, link] : links_) {
    if (link->connection->remote_peer() == peer && !link->connection->is_closed() && !link->ended &&
        (!best || better(*link, *best))) {
      best = link;
    }
  }
  return best ? best->connection : nullptr;
}

std::shared_ptr<transport::Connection> Swarm::connection(std::uint64_t id) const {
  auto it = links_.find(id);
  if (it == links_.end() || it->second->ended || it->second->connection->is_closed()) return nullptr;
  return it->second->connection;
}

std::vector<std::shared_ptr<transport::Connection>> Swarm::connections() const {
  std::vector<std::shared_ptr<Link>> open;
  for (const auto& [id, link] : links_) {
    if (!link->ended && !link->connection->is_closed()) open.push_back(link);
  }
  // Ids are handed out in rising order, so this lists the connections oldest first.
  std::ranges::sort(open, {}, [](const auto& link) { return link->id; });
  std::vector<std::shared_ptr<transport::Connection>> out;
  for (const auto& link : open) out.push_back(link->connection);
  return out;
}

std::optional<identify::Info> Swarm::identified(const PeerId& peer) const {
  auto it = identified_.find(peer);
  if (it == identified_.end()) return std::nullopt;
  return it->second;
}

// Matches by object identity, not by peer, since a peer may have several connections. For a
// connection the swarm does not hold, the result is an empty KeepAlive, on which release does
// nothing.
KeepAlive Swarm::keep_alive(const transport::Connection& connection) {
  for (const auto& [id, link] : links_) {
    if (link->connection.get() == &connection) return KeepAlive(link);
  }
  return {};
}

// Reuses an open connection, joins a dial already under way for the peer, or else starts one. Two
// callers at once thus cause one dial, get the same result, and a failure is emitted once.
Awaitable<IoResult<std::shared_ptr<transport::Connection>>> Swarm::dial(const PeerId& peer) {
  if (closed_) co_return Err(make_error_code(Errc::closed));
  if (auto open = connection(peer)) co_return open;
  if (auto it = dials_.find(peer); it != dials_.end()) {
    // Copied out of the map, because the dialling coroutine erases the entry before it wakes the
    // waiters.
    auto pending = it->second;
    while (!pending->result) co_await pending->done.wait();
    co_return *pending->result;
  }
  auto pending = std::make_shared<PendingDial>(executor_);
  dials_[peer] = pending;
  auto result = co_await dial_addresses(peer);
  // Erased before the failure is emitted, so that a dial started from then on makes a new attempt
  // instead of joining this finished one.
  dials_.erase(peer);
  if (!result) emit(DialFailure{peer, result.error()});
  // The result must be in place before the notification, as the waiters loop until they find it.
  pending->result = result;
  pending->done.notify();
  co_return result;
}

Awaitable<IoResult<std::shared_ptr<transport::Connection>>> Swarm::dial_addresses(const PeerId& peer) {
  // This is what the caller gets when the book has nothing for the peer; otherwise it gets the
  // error of the last address tried.
  error_code last = make_error_code(Errc::no_addresses);
  if (links_.size() >= config_.max_connections) co_return Err(make_error_code(Errc::connection_limit));
  // The partition is stable, so the book's order holds within each group: circuit A, direct B,
  // circuit C, direct D are tried as B, D, A, C.
  auto addresses = address_book_.addresses(peer);
  // Direct addresses first: a circuit is the way of last resort.
  std::stable_partition(addresses.begin(), addresses.end(), [](const Multiaddr& a) { return !is_circuit(a); });
  for (const auto& address : addresses) {
    // The target names the peer even when the stored address does not, since the book strips
    // trailing peer ids.
    auto target = address.peer_id() ? address : address.with(Component::p2p(peer));
    if (is_circuit(address)) {
      auto circuit = circuit_.lock();
      if (!circuit) {
        last = make_error_code(Errc::no_circuit_transport);
        continue;
      }
      // The relay client adds the connection to the swarm itself.
      auto made = co_await circuit->dial_circuit(target);
      // The connection needs no close here, unlike the direct case below: close() has closed it if
      // it was already among the links, and add_relayed_connection closes it if it came later.
      if (closed_) co_return Err(make_error_code(Errc::closed));
      if (made) co_return *made;
      last = made.error();
      continue;
    }
    auto made = co_await transport_->dial(target);
    // The swarm may have been closed during the dial. The new connection is not in links_ yet, so
    // close() could not reach it and it has to be closed here.
    if (closed_) {
      if (made) (*made)->close();
      co_return Err(make_error_code(Errc::closed));
    }
    if (made) {
      // A refusal ends the whole dial without trying the remaining addresses. add_connection has
      // already closed the connection.
      if (auto refused = add_connection(*made)) co_return Err(refused);
      co_return *made;
    }
    last = made.error();
  }
  co_return Err(last);
}

// Dials exactly this address, even if the peer is already connected or being dialled. A
// DialFailure has to name a peer, so when the address holds no peer id a failed dial is told to
// the caller alone.
Awaitable<IoResult<std::shared_ptr<transport::Connection>>> Swarm::dial(const Multiaddr& address,
                                                                        transport::Role role) {
  if (closed_) co_return Err(make_error_code(Errc::closed));
  auto peer = address.peer_id();
  if (links_.size() >= config_.max_connections) {
    if (peer) emit(DialFailure{*peer, make_error_code(Errc::connection_limit)});
    co_return Err(make_error_code(Errc::connection_limit));
  }
  if (is_circuit(address)) {
    auto circuit = circuit_.lock();
    if (!circuit) co_return Err(make_error_code(Errc::no_circuit_transport));
    auto made = co_await circuit->dial_circuit(address);
    if (!made && peer) emit(DialFailure{*peer, made.error()});
    if (made) address_book_.add((*made)->remote_peer(), address.without_peer(), AddressSource::Explicit);
    co_return made;
  }
  auto made = co_await transport_->dial(address, role);
  if (closed_) {
    if (made) (*made)->close();
    co_return Err(make_error_code(Errc::closed));
  }
  if (!made) {
    if (peer) emit(DialFailure{*peer, made.error()});
    co_return made;
  }
  // The handshake is done, so the remote peer is known even if the address did not name it. The
  // address proved reachable and is registered before the limits and gates have their say, so it
  // stays in the book when they refuse the connection.
  address_book_.add((*made)->remote_peer(), address, AddressSource::Explicit);
  if (auto refused = add_connection(*made)) {
    emit(DialFailure{(*made)->remote_peer(), refused});
    co_return Err(refused);
  }
  co_return made;
}

// The relay client hands over its finished connections here. One that arrives after close() is
// closed at once, as nothing would close it later. carrier goes into the link and keeps the
// connection to the relay from idling out for as long as the relayed one lives.
error_code Swarm::add_relayed_connection(std::shared_ptr<transport::Connection> connection,
                                         std::optional<ConnectionLimit> limit, KeepAlive carrier) {
  if (closed_) {
    connection->close();
    return make_error_code(Errc::closed);
  }
  return add_connection(std::move(connection), limit, std::move(carrier));
}

bool Swarm::within_limits(const transport::Connection& connection) const {
  if (links_.size() >= config_.max_connections) return false;
  // Relayed connections count for their peer, not for the relay's address.
  const auto ip = connection.remote_ip();
  std::size_t same_peer = 0, same_ip = 0;
  for (const auto& [id, link] : links_) {
    if (link->ended) continue;
    if (link->connection->remote_peer() == connection.remote_peer()) ++same_peer;
    if (!ip.empty() && link->connection->remote_ip() == ip) ++same_ip;
  }
  // The new connection is not counted yet, hence the strict comparison: with a limit of 2 per
  // peer, a second connection finds 1 and passes, a third finds 2 and is refused.
  return same_peer < config_.max_connections_per_peer && same_ip < config_.max_connections_per_ip;
}

// Gives the error code for the caller and a text for the event, or nothing if the connection may
// stay. The limits come first, so gates are not asked about a connection that would not fit; the
// first gate to return a reason decides.
std::optional<std::pair<error_code, std::string>> Swarm::refusal(const transport::Connection& connection) const {
  if (!within_limits(connection)) {
    const auto limit = make_error_code(Errc::connection_limit);
    return std::pair(limit, limit.message());
  }
  for (const auto& gate : gates_) {
    if (auto reason = gate(connection)) return std::pair(make_error_code(Errc::refused), std::move(*reason));
  }
  return std::nullopt;
}

error_code Swarm::add_connection(std::shared_ptr<transport::Connection> connection,
                                 std::optional<ConnectionLimit> limit, KeepAlive carrier) {
  if (auto refused = refusal(*connection)) {
    connection->close();
    // Only an inbound refusal is reported here, for nobody is waiting on it. For an outbound one
    // the error returned reaches the dialling code, which reports it as a DialFailure.
    if (connection->direction() == transport::Direction::Inbound) {
      emit(ConnectionRefused{connection->remote_peer(), connection->remote_address(), refused->second});
    }
    return refused->first;
  }
  auto link = std::make_shared<Link>(next_link_++, std::move(connection));
  // The link is completed and entered in links_ before the event goes out, because observers run
  // inside emit and may look the connection up by its id at once.
  link->limit = limit;
  link->carrier = std::move(carrier);
  links_[link->id] = link;
  const auto& c = *link->connection;
  emit(ConnectionEstablished{c.remote_peer(), link->id, c.direction(), c.remote_address(), c.is_relayed(), limit});
  auto self = shared_from_this();
  // Started after the event, so ConnectionEstablished comes before anything these four report
  // about the link. Each holds the swarm and the link until it returns.
  asio::co_spawn(executor_, serve_streams(self, link), asio::detached);
  asio::co_spawn(executor_, identify_loop(self, link), asio::detached);
  asio::co_spawn(executor_, watch_idle(self, link), asio::detached);
  asio::co_spawn(executor_, watch_closed(self, link), asio::detached);
  return {};
}

// Observers run first, synchronously, and the event is queued after them. An event that an
// observer causes in turn is therefore queued ahead of the one it reacted to.
void Swarm::emit(Event event) {
  for (const auto& observer : observers_) observer(event);
  events_.push(std::move(event));
}

void Swarm::close() {
  if (closed_) return;
  // Set before anything is closed, so that coroutines woken by the closing already see it. The
  // links are not removed here: watch_closed does that for each one and emits its
  // ConnectionClosed.
  closed_ = true;
  transport_->close();
  if (interfaces_) interfaces_->close();
  for (const auto& [id, link] : links_) {
    link->closed_by_us = true;
    link->connection->close();
  }
}

Awaitable<void> Swarm::accept_loop(std::shared_ptr<Swarm> /*alive*/) {
  for (;;) {
    auto accepted = co_await transport_->accept();
    if (!accepted) co_return;
    if (closed_) {
      (*accepted)->close();
      co_return;
    }
    // The result can be dropped, since add_connection has itself closed and reported a refused
    // connection.
    add_connection(std::move(*accepted));
  }
}

Awaitable<void> Swarm::serve_streams(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link) {
  for (;;) {
    auto stream = co_await link->connection->accept_stream();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so a slow negotiation or a long handler does not hold up
    // the streams after it.
    asio::co_spawn(executor_, serve_stream(self, link, std::move(*stream)), asio::detached);
  }
}

// Negotiates the protocol, then answers it here or passes the stream to its handler. Serving a
// stream does not keep the connection from idling out; a handler that needs this takes a
// KeepAlive.
Awaitable<void> Swarm::serve_stream(std::shared_ptr<Swarm> /*alive*/, std::shared_ptr<Link> link,
                                    std::shared_ptr<yamux::Stream> stream) {
  auto supported = [this](std::string_view p) {
    return p == identify::kProtocol || p == identify::kPushProtocol || handlers_.contains(p);
  };
  auto agreed = co_await link->connection->negotiate_inbound(*stream, supported);
  if (!agreed) co_return;
  if (*agreed == identify::kProtocol) {
    co_await answer_identify(link->connection, std::move(stream));
  } else if (*agreed == identify::kPushProtocol) {
    co_await receive_push(link, std::move(stream));
  } else if (auto it = handlers_.find(*agreed); it != handlers_.end()) {
    Handler handler = it->second;  // may be replaced while it runs
    co_await handler(link->connection, std::move(stream), std::move(*agreed));
  }
}

// Built for each connection, since observed_addr tells the peer the address under which we see it.
// External addresses follow the listen addresses, and one that appears in both is sent once.
identify::Info Swarm::local_info(const transport::Connection& connection) const {
  identify::Info info;
  info.public_key = transport_->identity().public_key();
  for (const auto& a : listen_addresses()) {
    if (std::ranges::find(info.listen_addrs, a) == info.listen_addrs.end()) info.listen_addrs.push_back(a);
  }
  for (const auto& a : external_addresses_) {
    if (std::ranges::find(info.listen_addrs, a) == info.listen_addrs.end()) info.listen_addrs.push_back(a);
  }
  info.protocols = protocols();
  info.observed_addr = connection.remote_address().without_peer();
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  return info;
}

Awaitable<void> Swarm::answer_identify(std::shared_ptr<transport::Connection> connection,
                                       std::shared_ptr<yamux::Stream> stream) {
  // Covers the write and the wait for the asker's close together, so an asker that never closes
  // does not hold the exchange open.
  transport::Deadline deadline(*stream, config_.identify_timeout);
  if (co_await identify::write(*stream, local_info(*connection))) co_return;
  // The asker closes once it has read everything; waiting for that lets the
  // stream end cleanly instead of with a reset.
  std::array<std::uint8_t, 64> sink{};
  while (co_await stream->read_some(sink)) {
  }
}

Awaitable<void> Swarm::receive_push(std::shared_ptr<Link> link, std::shared_ptr<yamux::Stream> stream) {
  transport::Deadline deadline(*stream, config_.identify_timeout);
  auto info = co_await identify::read(*stream);
  const auto& peer = link->connection->remote_peer();
  if (!info) {
    // When the deadline has passed, the read's own error is only a consequence, so timeout is
    // reported instead.
    emit(IdentifyFailure{peer, deadline.expired() ? make_error_code(transport::Errc::timeout) : info.error()});
    co_return;
  }
  co_await stream->close_write();
  // Info that does not match the connection's peer is reported and dropped; neither identified_
  // nor the address book sees it.
  if (!identify::matches(*info, peer)) {
    emit(IdentifyFailure{peer, make_error_code(transport::Errc::peer_id_mismatch)});
    co_return;
  }
  learn(peer, link->id, std::move(*info), true);
}

Awaitable<void> Swarm::identify_loop(std::shared_ptr<Swarm> /*alive*/, std::shared_ptr<Link> link) {
  const auto peer = link->connection->remote_peer();
  for (;;) {
    // Checked on every round, because watch_closed cuts the wait at the bottom short by cancelling
    // its timer.
    if (link->ended || link->connection->is_closed()) co_return;
    // The exchange has its own scope: its stream goes before the wait, a
    // failed one reset rather than held open until the next round.
    {
      auto opened = co_await link->connection->open_stream(std::string(identify::kProtocol));
      if (!opened) {
        // A failure that merely follows from the connection's end is not reported as an identify
        // failure.
        if (link->ended || link->connection->is_closed()) co_return;
        emit(IdentifyFailure{peer, opened.error()});
        // Asking again would not help on this connection, so the loop ends. After other failures
        // it tries again at the next interval.
        if (opened.error() == transport::Errc::protocol_not_supported) co_return;
      } else {
        auto& stream = *opened->stream;
        transport::Deadline deadline(stream, config_.identify_timeout);
        auto info = co_await identify::read(stream);
        if (!info) {
          if (link->ended || link->connection->is_closed()) co_return;
          emit(IdentifyFailure{peer, deadline.expired() ? make_error_code(transport::Errc::timeout) : info.error()});
        } else if (!identify::matches(*info, peer)) {
          emit(IdentifyFailure{peer, make_error_code(transport::Errc::peer_id_mismatch)});
        } else {
          co_await stream.close_write();
          learn(peer, link->id, std::move(*info), false);
        }
      }
    }
    link->identify_timer.expires_after(config_.identify_interval);
    // as_tuple makes a cancelled wait return normally instead of throwing, so the loop reaches its
    // check at the top.
    co_await link->identify_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Stores the info per peer, not per connection: an answer replaces what was known, a push is
// merged into it.
void Swarm::learn(const PeerId& peer, std::uint64_t connection, identify::Info info, bool pushed) {
  auto& known = identified_[peer];
  if (pushed) {
    // What a push leaves out stays as it was, but the address under which
    // it sees us is only ever the latest answer's.
    auto observed = known.observed_addr;
    identify::merge(known, std::move(info));
    if (!known.observed_addr) known.observed_addr = observed;
  } else {
    known = std::move(info);
  }
  // This replaces the peer's whole announced list, so it is given the merged addresses and not
  // just those in the push.
  address_book_.set_identified(peer, known.listen_addrs);
  emit(Identified{peer, connection, known, pushed});
}

// Closes the link once it has had no KeepAlive for idle_timeout. With a timeout of 30 s and
// idle_since at 100 the deadline is 130; a hold taken at 120 wakes the loop, which then waits
// without a deadline, and its release at 200 moves the deadline to 230. Nothing suspends between
// reading busy and starting the wait, so a change cannot slip in between.
Awaitable<void> Swarm::watch_idle(std::shared_ptr<Swarm> /*alive*/, std::shared_ptr<Link> link) {
  for (;;) {
    if (link->ended || link->connection->is_closed()) co_return;
    if (link->busy > 0) {
      link->wake.expires_at(Clock::time_point::max());
    } else {
      auto deadline = link->idle_since + config_.idle_timeout;
      if (Clock::now() >= deadline) {
        link->closed_by_us = true;
        link->connection->close();
        co_return;
      }
      link->wake.expires_at(deadline);
    }
    co_await link->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The one place where a link ends, whoever closed it. This coroutine's own reference keeps the
// link usable after it has left links_.
Awaitable<void> Swarm::watch_closed(std::shared_ptr<Swarm> /*alive*/, std::shared_ptr<Link> link) {
  co_await link->connection->session()->wait_closed();
  link->ended = true;
  // Lets go of the connection to the relay, which may now idle out if nothing else holds it.
  link->carrier = KeepAlive();
  link->changed();
  link->identify_timer.cancel();
  links_.erase(link->id);
  const auto& peer = link->connection->remote_peer();
  // Emitted while identified_ still has the peer's entry, so observers can look up what was known
  // about it.
  emit(ConnectionClosed{peer, link->id,
                        link->closed_by_us ? error_code() : link->connection->session()->close_reason()});
  // The info is shared by all connections to the peer, so it goes only with the last open one.
  // This link has left links_ already and is not found here.
  if (!connection(peer)) identified_.erase(peer);
}

// Gives an event as one line of text. The names printed are not always those of the types: a
// DialFailure reads "OutgoingConnectionError" and an IdentifyFailure "Error". std::visit needs an
// overload for each kind of event, so a new kind does not compile until it has one here.
std::string debug_form(const Event& event) {
  struct Visitor {
    std::string operator()(const ConnectionEstablished& e) const {
      std::string relayed;
      // Only relayed connections get these fields. A limit of 120 s and 131072 bytes adds ",
      // relayed: true, limit: { duration: 120, data: 131072 }"; without a limit it ends in "None".
      if (e.relayed) {
        relayed = ", relayed: true, limit: ";
        relayed += e.limit ? "{ duration: " + std::to_string(e.limit->duration) +
                                 ", data: " + std::to_string(e.limit->data) + " }"
                           : "None";
      }
      return "ConnectionEstablished { peer_id: " + e.peer.to_base58() +
             ", connection_id: " + std::to_string(e.connection) +
             ", endpoint: " + (e.direction == transport::Direction::Outbound ? "Dialer" : "Listener") +
             ", address: " + e.remote_address.to_string() + relayed + " }";
    }
    std::string operator()(const ConnectionRefused& e) const {
      return "ConnectionRefused { peer_id: " + e.peer.to_base58() + ", address: " + e.remote_address.to_string() +
             ", error: " + e.reason + " }";
    }
    std::string operator()(const ExpiredListenAddress& e) const {
      return "ExpiredListenAddr { address: " + e.address.to_string() + " }";
    }
    std::string operator()(const ConnectionClosed& e) const {
      return "ConnectionClosed { peer_id: " + e.peer.to_base58() + ", connection_id: " + std::to_string(e.connection) +
             ", cause: " + text(e.cause) + " }";
    }
    std::string operator()(const DialFailure& e) const {
      return "OutgoingConnectionError { peer_id: " + e.peer.to_base58() + ", error: " + e.error.message() + " }";
    }
    std::string operator()(const NewListenAddress& e) const {
      return "NewListenAddr { address: " + e.address.to_string() + " }";
    }
    std::string operator()(const Identified& e) const {
      return std::string(e.pushed ? "Pushed" : "Received") + " { peer_id: " + e.peer.to_base58() +
             ", info: " + identify::debug_form(e.info) + " }";
    }
    std::string operator()(const IdentifyFailure& e) const {
      return "Error { peer_id: " + e.peer.to_base58() + ", error: " + e.error.message() + " }";
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace libp2p::swarm
