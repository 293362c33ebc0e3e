// The network behaviour of every node of the system, the keeper's and each
// client connection's: six parts over one swarm, made in this order with
// these settings (`BehaviourConfig`):
//
//   autonat   NAT detection, "/libp2p/autonat/1.0.0": the client (first
//             probe 2 s after the start, then one a day, each within
//             30 s, full confidence after 3, a server not asked again
//             within 90 s, connected peers at global addresses as servers)
//             and the server (at most 16 addresses dialled back per
//             request, 30 dial-backs in all and 3 per asker each second,
//             askers at non-global addresses refused)
//   relay     the circuit relay client, as the caller made it
//   dcutr     hole punching, "/libp2p/dcutr"
//   mdns      mDNS discovery, "_p2p._udp.local": records for 360 s, a
//             query every 300 s, IPv4
//   identify  "/ipfs/id/1.0.0" with the swarm's settings (swarm.h): at
//             once and every 300 s, no pushes, 100 peers' addresses
//   zarnu     "/zarnu/0.1.0" request-response both ways: 10 s per request,
//             connections kept 10 s after their last exchange
//
// One event stream carries what all of them report, each wrapped in the
// variant of its part, and the swarm's own events after them; when
// several parts have events waiting, the earlier part in this order goes
// first. Identify runs inside the swarm; its results are the swarm's
// `Identified` and `IdentifyFailure` events, handed out as `Identify`.
//
// A connection any part refuses is refused: parts that refuse connections
// do it with a gate of the swarm, asked in the order the parts are made.
// Swarm notifications reach the parts that follow them in the same order.
//
// Threading: lives on the swarm's executor; create and use it only from
// there. Nothing throws on the network path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/src/result.h"
#include "libp2p/src/autonat/client.h"
#include "libp2p/src/autonat/server.h"
#include "libp2p/src/dcutr/dcutr.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/mdns/mdns.h"
#include "libp2p/src/relay/client.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/error.h"
#include "protocol/src/p2p/request_response.h"

namespace zarnu_protocol::p2p {

struct BehaviourConfig {
  libp2p::autonat::ClientConfig autonat = [] {
    libp2p::autonat::ClientConfig config;
    config.boot_delay = std::chrono::seconds(2);
    config.refresh_interval = std::chrono::seconds(86400);
    config.retry_interval = std::chrono::seconds(86400);
    config.request_timeout = std::chrono::seconds(30);
    return config;
  }();
  libp2p::autonat::ServerConfig autonat_server{};
  libp2p::dcutr::DcutrConfig dcutr{};
  libp2p::mdns::MdnsConfig mdns{};
  RequestResponseConfig zarnu{};
};

// The events of `Behaviour`, one variant for each part in field order, and
// the swarm's own last.
namespace event {
struct AutoNat {
  libp2p::autonat::Event inner;
};
struct Relay {
  libp2p::relay::Event inner;
};
struct Dcutr {
  libp2p::dcutr::Event inner;
};
struct Mdns {
  libp2p::mdns::Event inner;
};
struct Identify {
  std::variant<libp2p::swarm::Identified, libp2p::swarm::IdentifyFailure> inner;
};
struct Zarnu {
  RequestResponseEvent inner;
};
struct Swarm {
  libp2p::swarm::Event inner;
};
}  // namespace event
using Event =
    std::variant<event::AutoNat, event::Relay, event::Dcutr, event::Mdns, event::Identify, event::Zarnu, event::Swarm>;

// "AutoNat(StatusChanged { old: Unknown, new: Private })", "Zarnu(Message {
// ... })" and so on: the variant's name and its part's own form; the
// swarm's own events in their own form alone.
std::string debug_form(const Event& event);

class Behaviour final {
 public:
  struct AutoNat {
    std::shared_ptr<libp2p::autonat::Client> client;
    std::shared_ptr<libp2p::autonat::Server> server;
  };

  // The six parts over the swarm of `relay` (the relay client's behaviour
  // half), whose identity `key` and `peer` must be. Fails with `Discovery`
  // ("[E31002] ...") when mDNS cannot be set up; nothing else fails.
  static zarnu_common::Result<std::shared_ptr<Behaviour>, error::Error> create(
      std::shared_ptr<libp2p::relay::Client> relay, const libp2p::Ed25519PrivateKey& key, const libp2p::PeerId& peer,
      BehaviourConfig config = {});

  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;
  ~Behaviour();

  AutoNat autonat;
  std::shared_ptr<libp2p::relay::Client> relay;
  std::shared_ptr<libp2p::dcutr::Dcutr> dcutr;
  std::shared_ptr<libp2p::mdns::Mdns> mdns;
  // identify's home: the swarm (see the top of this file).
  std::shared_ptr<libp2p::swarm::Swarm> identify;
  std::shared_ptr<RequestResponse> zarnu;

  const std::shared_ptr<libp2p::swarm::Swarm>& swarm() const { return identify; }

  // The next event of any part (see the top of this file).
  boost::asio::awaitable<Event> next_event();
  std::optional<Event> poll_event();
  // Returns once an event of some part may wait, taking none: for a reader
  // that follows other sources too (the wake-up may be spurious; cancelling
  // the wait loses nothing).
  boost::asio::awaitable<void> wait_event();

  // Ends the parts' own work (probes, hole punches, mDNS, reservations);
  // the swarm is the caller's to close.
  void close();

 private:
  Behaviour() = default;
  // Moves what the swarm has queued into the identify and swarm queues.
  void sort_swarm_events();
  std::optional<Event> take_event();

  // Every part rings it: an idle reader waits on this one bell instead of
  // on each part.
  std::shared_ptr<libp2p::swarm::Bell> bell_;
  std::deque<event::Identify> identify_events_;
  std::deque<event::Swarm> swarm_events_;
};

}  // namespace zarnu_protocol::p2p
