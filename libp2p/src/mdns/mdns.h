// mDNS peer discovery on the local network, IPv4: 224.0.0.251 port 5353,
// service "_p2p._udp.local" (peer_records.h says what goes on the wire).
//
// - One socket per IPv4 interface address whose interface carries
//   multicast, following the interface watch (netwatch.h): a socket is
//   opened, and a query sent on it, when an address comes, and closed when
//   it goes. Sockets share port 5353 (SO_REUSEADDR and SO_REUSEPORT) and
//   each takes only the multicast of its own interface.
// - Queries: on each new interface address and every `query_interval`.
// - Answers: to every query for the service (our own included, so that
//   others learn passively), on the interface it came from, with the
//   swarm's listen addresses (0.0.0.0 expanded; loopback addresses only on
//   a loopback interface; at most `max_per_peer`), a random peer name and
//   `ttl`. A swarm that listens nowhere answers nothing. Queries that come
//   faster than an answer goes out share one answer.
// - Reading: packets up to 9000 bytes, both sections of an answer, our own
//   peer id ignored. Each address found is held until its TTL runs out
//   (a TTL of 0 ends it at once): at most `max_peers` peers and
//   `max_per_peer` addresses each, as the swarm's address book holds; past
//   that the address (or peer) that would expire first makes room. What
//   comes is a `Discovered` event and an address of source Discovery in
//   the swarm's address book; what goes is an `Expired` event and leaves
//   the address book.
//
// Nothing of it leaves the interfaces of the host it runs on: multicast
// stays on the link (and tests run it inside network namespaces).
//
// Threading: lives on its swarm's executor; call it only from there.
// Nothing throws; `create` fails with the error of the interface watch or
// of the first socket that cannot be set up.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/src/mdns/peer_records.h"
#include "libp2p/src/netwatch/netwatch.h"
#include "libp2p/src/swarm/event_queue.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::mdns {

using transport::Awaitable;
using transport::error_code;
using transport::IoResult;

struct MdnsConfig {
  std::string service_name = std::string(kServiceName);
  std::chrono::seconds ttl{360};
  std::chrono::steady_clock::duration query_interval = std::chrono::seconds(300);
  std::size_t max_peers = 100;
  std::size_t max_per_peer = 16;
  std::size_t event_queue = 1024;
};

using PeerAddresses = std::vector<std::pair<PeerId, Multiaddr>>;
struct Discovered {
  PeerAddresses peers;
};
struct Expired {
  PeerAddresses peers;
};
using Event = std::variant<Discovered, Expired>;

// "Discovered([(PeerId(\"12D3…\"), /ip4/…/tcp/…)])", and Expired alike.
std::string debug_form(const Event& event);

class Mdns final : public std::enable_shared_from_this<Mdns> {
 public:
  static IoResult<std::shared_ptr<Mdns>> create(std::shared_ptr<swarm::Swarm> swarm, MdnsConfig config = {});
  Mdns(std::shared_ptr<swarm::Swarm> swarm, MdnsConfig config);
  ~Mdns();
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  Awaitable<Event> next_event() { return events_.next(); }
  std::optional<Event> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

  // What is held now.
  PeerAddresses discovered() const;
  // The interface addresses it runs on.
  std::vector<boost::asio::ip::address_v4> interfaces() const;

  // Closes the sockets and the watch; what was discovered stays in the
  // address book.
  void close();

 private:
  struct Interface;
  struct Holding {
    std::map<std::string, std::pair<Multiaddr, std::chrono::steady_clock::time_point>> addresses;  // by text
  };

  error_code open(const netwatch::InterfaceAddress& address);
  void drop(const netwatch::InterfaceAddress& address);
  Awaitable<void> receive(std::shared_ptr<Mdns> self, std::shared_ptr<Interface> interface);
  Awaitable<void> send(std::shared_ptr<Mdns> self, std::shared_ptr<Interface> interface);
  Awaitable<void> follow_interfaces(std::shared_ptr<Mdns> self);
  Awaitable<void> query_regularly(std::shared_ptr<Mdns> self);
  Awaitable<void> expire_in_time(std::shared_ptr<Mdns> self);
  void handle(Interface& interface, BytesView packet);
  void learn(const std::vector<Found>& found);
  std::optional<Bytes> answer_for(const Interface& interface) const;
  // Removes what has expired by `now`, with its event.
  void expire(std::chrono::steady_clock::time_point now);
  void forget(const PeerId& peer, const std::string& key, PeerAddresses& gone);

  std::shared_ptr<swarm::Swarm> swarm_;
  MdnsConfig config_;
  std::string peer_name_;
  std::shared_ptr<netwatch::NetWatch> watch_;
  std::map<std::pair<unsigned, std::string>, std::shared_ptr<Interface>> interfaces_;
  std::unordered_map<PeerId, Holding> held_;
  boost::asio::steady_timer query_timer_;
  boost::asio::steady_timer expiry_timer_;
  swarm::EventQueue<Event> events_;
  bool closed_ = false;
};

}  // namespace libp2p::mdns
