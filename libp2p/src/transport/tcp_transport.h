// libp2p over TCP: listening and dialling, each connection upgraded with
// multistream-select, Noise and yamux (connection.h) under one identity.
//
// Port reuse: listeners set SO_REUSEADDR and SO_REUSEPORT, and an outgoing
// connection binds to the port of a listener of its address family, so
// that peers observe the address they can dial back. A transport without
// such a listener binds its outgoing connections to one port of its own,
// picked at its first dial: a NAT then maps them all to one address, the
// address from which a hole punch must come to meet the mapping the peer
// saw (from a fresh port a punch meets no mapping and is dropped). A
// second connection to one peer, whose four-tuple is taken, leaves from an
// ephemeral port instead.
// DNS components (/dns, /dns4, /dns6) are resolved by the system resolver
// before dialling.
//
// Threading: a transport, its listeners and every connection it makes live
// on the one executor given at creation (a strand or a one-thread
// io_context); call it only from there. Nothing throws; failures are error
// codes: Asio's own for sockets and name resolution, Errc for the rest.
//
// Inbound: each accepted socket is upgraded in a task of its own, so a slow
// peer delays nobody else; at most `max_pending_inbound` upgrades run at
// once (further connections wait in the listen backlog until one ends), at
// most `max_pending_per_source` of them for one source (an IPv4 address or
// an IPv6 /64; its further sockets are closed at once), and at most
// `accept_queue` upgraded connections wait for `accept`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "libp2p/src/keys.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/transport/connection.h"
#include "libp2p/src/transport/notifier.h"

namespace libp2p::transport {

struct TransportConfig {
  UpgradeConfig upgrade{};
  std::size_t max_pending_inbound = 64;
  // Well under the total, so that one host alone cannot hold every place.
  std::size_t max_pending_per_source = 8;
  std::size_t accept_queue = 64;
  // Without a listener, dial from one port picked at the first dial (see
  // the top of this file). Off for a dialler whose connections must each
  // come from a fresh port.
  bool reuse_dial_port = true;
};

class TcpTransport final : public std::enable_shared_from_this<TcpTransport> {
 public:
  static std::shared_ptr<TcpTransport> create(boost::asio::any_io_executor executor, Ed25519PrivateKey identity,
                                              TransportConfig config = {});
  TcpTransport(boost::asio::any_io_executor executor, Ed25519PrivateKey identity, TransportConfig config);
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  const PeerId& peer_id() const { return peer_id_; }
  const Ed25519PrivateKey& identity() const { return identity_; }
  boost::asio::any_io_executor get_executor() const { return executor_; }

  // Listens on /ip4/A/tcp/P or /ip6/A/tcp/P (port 0 picks a free one) and
  // returns the address actually bound. unsupported_address for any other
  // form.
  IoResult<Multiaddr> listen(const Multiaddr& address);
  std::vector<Multiaddr> listen_addresses() const;

  // The next inbound connection, upgraded; operation_aborted once closed.
  Awaitable<IoResult<std::shared_ptr<Connection>>> accept();

  // Dials /ip4|ip6|dns|dns4|dns6/HOST/tcp/PORT, optionally ending in
  // /p2p/ID, which the handshake then checks. The TCP connect and the
  // upgrade each get the negotiation time limit. `role` is ours in the
  // upgrade: a hole punch dials as Responder where the peer initiates.
  Awaitable<IoResult<std::shared_ptr<Connection>>> dial(const Multiaddr& address, Role role = Role::Initiator);

  // Stops listening and refuses further accepts; connections already made
  // belong to their holders.
  void close();

 private:
  struct Listener;
  static Awaitable<void> accept_loop(std::weak_ptr<TcpTransport> weak, std::shared_ptr<Listener> listener);
  Awaitable<void> upgrade_inbound(std::shared_ptr<TcpTransport> self, boost::asio::ip::tcp::socket socket,
                                  boost::asio::ip::address source);
  // What the per-source limit counts a remote address as.
  static boost::asio::ip::address source_of(const boost::asio::ip::address& address);
  Awaitable<IoResult<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(const Multiaddr& address);
  // The local endpoint an outgoing connection to `remote` should bind to:
  // a listener's, or the dial port once there is one.
  std::optional<boost::asio::ip::tcp::endpoint> reuse_endpoint(const boost::asio::ip::tcp::endpoint& remote) const;
  // Binds `socket` (open, for `remote`) for port reuse; false when it goes
  // out from an ephemeral port (on a fresh socket when the bind failed).
  bool bind_for_reuse(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& remote);

  boost::asio::any_io_executor executor_;
  Ed25519PrivateKey identity_;
  PeerId peer_id_;
  TransportConfig config_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  // The dial ports of a transport without listeners, by address family.
  std::optional<std::uint16_t> dial_port_v4_;
  std::optional<std::uint16_t> dial_port_v6_;
  std::deque<std::shared_ptr<Connection>> ready_;
  Notifier ready_notifier_;
  std::size_t pending_inbound_ = 0;
  std::map<boost::asio::ip::address, std::size_t> pending_by_source_;
  bool closed_ = false;
};

// The multiaddress of a TCP endpoint (/ip4/A/tcp/P or /ip6/A/tcp/P).
Multiaddr to_multiaddr(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace libp2p::transport
