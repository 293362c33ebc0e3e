// The swarm: one node's connections to other peers, by peer id, over the
// TCP transport (tcp_transport.h), with identify on every connection and an
// address book to dial from.
//
// - Inbound streams are negotiated against the protocols that have a
//   handler (`set_handler`) and handed to it, each in a task of its own.
// - identify runs in both roles: we answer "/ipfs/id/1.0.0" with our key,
//   listen and external addresses, protocols and the address under which
//   we see the asker; we ask every new connection at once and again every
//   `identify_interval`; pushes ("/ipfs/id/push/1.0.0") are received, never
//   sent. What a peer announces feeds the address book; the address under
//   which it sees us comes up as an `Identified` event.
// - Keep-alive: a connection stays open while some exchange holds a
//   `KeepAlive` on it and for `idle_timeout` after the last one ended;
//   then we close it. A later `dial(peer)` dials again from the address
//   book.
// - Events (connections made and closed, dial failures, listen addresses,
//   identify results) queue up for `next_event`, at most `event_queue`
//   of them; the oldest go first when nobody reads.
// - Circuit addresses (with /p2p-circuit) are dialled and listened on
//   through the `CircuitTransport` given with `set_circuit_transport` (the
//   relay client); everything else through TCP. `dial(peer)` tries the
//   direct addresses first. A relayed connection joins the swarm marked
//   with the relay's limit and holds the connection it rides open.
// - Connection limits: at most `max_connections` in all, of which at most
//   `max_connections_per_ip` come from one IP address (relayed ones count
//   for their peer, not for the relay's address) and
//   `max_connections_per_peer` go to one peer id. A connection beyond them
//   is closed at once: a dial fails with `connection_limit`, an inbound one
//   comes up as `ConnectionRefused`. The gates added with
//   `add_connection_gate` are asked next, in their order; the first that
//   names a reason refuses the connection the same way (`refused`).
// - Observers (`observe`) see every event as it happens, in the order they
//   were added, before it queues for `next_event`: the protocols built on
//   the swarm follow connections and identify results through them.
// - `connection(peer)` is the newest direct connection to the peer, a
//   relayed one only when there is no direct one: new streams take the
//   direct way as soon as there is one.
// - A listener on 0.0.0.0 or :: stands for one listen address per address
//   of that family on the host's interfaces (netwatch.h): each comes as a
//   `NewListenAddress` and goes as an `ExpiredListenAddress` with its
//   interface address, and identify announces those there are.
//
// Threading: a swarm and everything it owns live on the one executor given
// at creation (a strand or a one-thread io_context); call it only from
// there. Nothing throws; failures are error codes. `close` ends its
// listeners, connections and tasks; a swarm that is dropped without it
// lingers until its connections end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libp2p/src/identify/identify.h"
#include "libp2p/src/netwatch/netwatch.h"
#include "libp2p/src/swarm/address_book.h"
#include "libp2p/src/swarm/event_queue.h"
#include "libp2p/src/transport/tcp_transport.h"

namespace libp2p::swarm {

using transport::Awaitable;
using transport::error_code;
using transport::IoResult;

// The transport's settings with a 1 MiB yamux window: room for the
// largest request-response message in flight, and enough that a sender
// keeps encrypting while the receiver decrypts (over four times the
// throughput of the protocol's 256 KiB on loopback).
transport::TransportConfig default_transport_config();

struct SwarmConfig {
  transport::TransportConfig transport = default_transport_config();
  // How long a connection without exchanges stays open.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration identify_interval = std::chrono::seconds(300);
  // An identify exchange that takes longer is given up.
  std::chrono::steady_clock::duration identify_timeout = std::chrono::seconds(5);
  std::string protocol_version = "/ipfs/id/1.0.0";
  std::string agent_version = "libp2p-subset/0.1.0";
  std::size_t address_book_peers = 100;
  std::size_t event_queue = 1024;
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_ip = 64;
  std::size_t max_connections_per_peer = 8;
};

// Errors of the swarm itself, beside the transport's.
enum class Errc {
  no_addresses = 1,      // the address book knows no dialable address of the peer
  closed,                // the swarm was closed
  connection_limit,      // one of the connection limits is reached
  no_circuit_transport,  // a circuit address, and no relay client to dial it
  refused,               // a connection gate refused the connection
};
const boost::system::error_category& category();
inline error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// What a relay allows one relayed connection; 0 means no bound.
struct ConnectionLimit {
  std::uint32_t duration = 0;  // seconds
  std::uint64_t data = 0;      // bytes in each direction
  friend bool operator==(const ConnectionLimit&, const ConnectionLimit&) = default;
};

struct ConnectionEstablished {
  PeerId peer;
  std::uint64_t connection;
  transport::Direction direction;
  Multiaddr remote_address;
  bool relayed = false;
  // A relayed connection's limit, when the relay set one.
  std::optional<ConnectionLimit> limit = std::nullopt;
};
struct ConnectionClosed {
  PeerId peer;
  std::uint64_t connection;
  // Empty when we closed it as idle or on request.
  error_code cause;
};
struct DialFailure {
  PeerId peer;
  error_code error;
};
struct NewListenAddress {
  Multiaddr address;
};
// A peer answered identify (or pushed) on `connection`: `info` is what we
// now know of it, and `info.observed_addr` the address under which it sees
// us.
struct Identified {
  PeerId peer;
  std::uint64_t connection;
  identify::Info info;
  bool pushed;
};
struct IdentifyFailure {
  PeerId peer;
  error_code error;
};
// An inbound connection closed at once: a connection limit is reached, or
// a gate refused it.
struct ConnectionRefused {
  PeerId peer;
  Multiaddr remote_address;
  std::string reason;
};
// A listen address that is gone (a relay reservation that lapsed, an
// interface address that went).
struct ExpiredListenAddress {
  Multiaddr address;
};
using Event = std::variant<ConnectionEstablished, ConnectionClosed, DialFailure, NewListenAddress, Identified,
                           IdentifyFailure, ConnectionRefused, ExpiredListenAddress>;

// A readable one-line form for logs, e.g. "ConnectionClosed { peer: ..., ... }".
std::string debug_form(const Event& event);

class Swarm;
namespace detail {
struct Link;
}

// Holds a connection open while it lives (move-only).
class KeepAlive {
 public:
  KeepAlive() = default;
  KeepAlive(KeepAlive&& other) noexcept : link_(std::move(other.link_)) {}
  KeepAlive& operator=(KeepAlive&& other) noexcept;
  ~KeepAlive() { release(); }

 private:
  friend class Swarm;
  explicit KeepAlive(std::shared_ptr<detail::Link> link);
  void release();
  std::shared_ptr<detail::Link> link_;
};

// Dials and listens on circuit addresses for a swarm: the relay client.
// Called on the swarm's executor.
class CircuitTransport {
 public:
  virtual ~CircuitTransport() = default;
  // Dials ADDR/p2p-circuit/p2p/ID; the connection has joined the swarm
  // (`add_relayed_connection`) when it comes back.
  virtual Awaitable<IoResult<std::shared_ptr<transport::Connection>>> dial_circuit(const Multiaddr& address) = 0;
  // Starts listening through the relay of RELAY/p2p-circuit.
  virtual IoResult<Multiaddr> listen_circuit(const Multiaddr& address) = 0;
  // The circuit addresses under which we can be reached now.
  virtual std::vector<Multiaddr> circuit_addresses() const = 0;
};

class Swarm final : public std::enable_shared_from_this<Swarm> {
 public:
  // Runs on an inbound stream whose protocol was agreed.
  using Handler = std::function<Awaitable<void>(std::shared_ptr<transport::Connection>, std::shared_ptr<yamux::Stream>,
                                                std::string protocol)>;
  // Asked before a connection (inbound, dialled, relayed) joins: a reason
  // refuses it.
  using ConnectionGate = std::function<std::optional<std::string>(const transport::Connection&)>;
  using Observer = std::function<void(const Event&)>;

  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor executor, Ed25519PrivateKey identity,
                                       SwarmConfig config = {});
  Swarm(boost::asio::any_io_executor executor, Ed25519PrivateKey identity, SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer() const { return transport_->peer_id(); }
  const Ed25519PrivateKey& identity() const { return transport_->identity(); }
  boost::asio::any_io_executor get_executor() const { return executor_; }
  const SwarmConfig& config() const { return config_; }

  // Listens (tcp_transport.h, or the circuit transport for a circuit
  // address) and serves whoever connects. The first listener on 0.0.0.0 or
  // :: starts the interface watch, and fails with its error when the watch
  // cannot be set up.
  IoResult<Multiaddr> listen(const Multiaddr& address);
  // TCP listen addresses (0.0.0.0 and :: expanded to the interface
  // addresses), then circuit addresses.
  std::vector<Multiaddr> listen_addresses() const;

  // The relay client, held weakly (it holds the swarm).
  void set_circuit_transport(std::weak_ptr<CircuitTransport> circuit) { circuit_ = std::move(circuit); }
  // A connection made through a relay: it joins the swarm with the relay's
  // limit, and `carrier` keeps the connection to the relay open while it
  // lives. At a connection limit or a gate's refusal it is closed, and the
  // error says which.
  error_code add_relayed_connection(std::shared_ptr<transport::Connection> connection,
                                    std::optional<ConnectionLimit> limit, KeepAlive carrier);
  // Listen addresses that appeared or went outside `listen` (the circuit
  // transport's reservations).
  void announce_listen_address(const Multiaddr& address) { emit(NewListenAddress{address}); }
  void expire_listen_address(const Multiaddr& address) { emit(ExpiredListenAddress{address}); }
  // Addresses under which others reach us (for example one a peer observed
  // and the application confirmed); identify announces them.
  void add_external_address(const Multiaddr& address);
  const std::vector<Multiaddr>& external_addresses() const { return external_addresses_; }

  AddressBook& address_book() { return address_book_; }
  // Registers an address of `peer` for later dials.
  void add_address(const PeerId& peer, const Multiaddr& address) {
    address_book_.add(peer, address, AddressSource::Explicit);
  }

  void set_handler(const std::string& protocol, Handler handler);
  void add_connection_gate(ConnectionGate gate) { gates_.push_back(std::move(gate)); }
  void observe(Observer observer) { observers_.push_back(std::move(observer)); }
  // The protocols we serve, as identify announces them.
  std::vector<std::string> protocols() const;

  // An open connection to `peer`: the newest we have, or one dialled from
  // the address book (address by address until one works). Concurrent
  // calls for one peer share one dial attempt.
  Awaitable<IoResult<std::shared_ptr<transport::Connection>>> dial(const PeerId& peer);
  // Dials `address` (which may end in /p2p/ID); the connection joins the
  // swarm. `role` is ours in the upgrade of a TCP connection (a hole punch
  // may take the responder's); circuits are always dialled as initiator.
  Awaitable<IoResult<std::shared_ptr<transport::Connection>>> dial(const Multiaddr& address,
                                                                   transport::Role role = transport::Role::Initiator);
  // The newest open connection to `peer`, a direct one if there is any.
  std::shared_ptr<transport::Connection> connection(const PeerId& peer) const;
  // The open connection of that id (as the events name it).
  std::shared_ptr<transport::Connection> connection(std::uint64_t id) const;
  bool is_connected(const PeerId& peer) const { return connection(peer) != nullptr; }
  // Every open connection, oldest first.
  std::vector<std::shared_ptr<transport::Connection>> connections() const;
  std::size_t connection_count() const { return links_.size(); }
  // What the peer last told us through identify.
  std::optional<identify::Info> identified(const PeerId& peer) const;

  // Keeps `connection` open until the guard goes (see the top of this file).
  KeepAlive keep_alive(const transport::Connection& connection);

  Awaitable<Event> next_event() { return events_.next(); }
  std::optional<Event> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

  // Closes the listeners and every connection; dials fail with `closed`.
  void close();
  bool is_closed() const { return closed_; }

 private:
  using Link = detail::Link;
  struct PendingDial;

  // Adds a connection unless a limit or a gate refuses it (and closes it then).
  error_code add_connection(std::shared_ptr<transport::Connection> connection,
                            std::optional<ConnectionLimit> limit = std::nullopt, KeepAlive carrier = {});
  // Why `connection` may not join (the error and its reason), or nothing.
  std::optional<std::pair<error_code, std::string>> refusal(const transport::Connection& connection) const;
  bool within_limits(const transport::Connection& connection) const;
  void emit(Event event);
  identify::Info local_info(const transport::Connection& connection) const;
  Awaitable<void> accept_loop(std::shared_ptr<Swarm> self);
  Awaitable<void> serve_streams(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link);
  Awaitable<void> serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link,
                               std::shared_ptr<yamux::Stream> stream);
  Awaitable<void> answer_identify(std::shared_ptr<transport::Connection> connection,
                                  std::shared_ptr<yamux::Stream> stream);
  Awaitable<void> receive_push(std::shared_ptr<Link> link, std::shared_ptr<yamux::Stream> stream);
  Awaitable<void> identify_loop(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link);
  Awaitable<void> watch_idle(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link);
  Awaitable<void> watch_closed(std::shared_ptr<Swarm> self, std::shared_ptr<Link> link);
  Awaitable<void> follow_interfaces(std::shared_ptr<Swarm> self);
  void learn(const PeerId& peer, std::uint64_t connection, identify::Info info, bool pushed);
  Awaitable<IoResult<std::shared_ptr<transport::Connection>>> dial_addresses(const PeerId& peer);

  boost::asio::any_io_executor executor_;
  SwarmConfig config_;
  std::shared_ptr<transport::TcpTransport> transport_;
  std::weak_ptr<CircuitTransport> circuit_;
  std::shared_ptr<netwatch::NetWatch> interfaces_;
  AddressBook address_book_;
  std::vector<Multiaddr> external_addresses_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<ConnectionGate> gates_;
  std::vector<Observer> observers_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Link>> links_;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials_;
  std::unordered_map<PeerId, identify::Info> identified_;
  EventQueue<Event> events_;
  std::uint64_t next_link_ = 1;
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace libp2p::swarm

template <>
struct boost::system::is_error_code_enum<libp2p::swarm::Errc> : std::true_type {};
