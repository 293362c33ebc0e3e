// The keeper's node of one start: one swarm over the transport of
// make_relay_tcp_transport and the node's protocols (NAT detection, the
// circuit relay client, mDNS, identify, "/zarnu/0.1.0"), with all their
// events in one stream, in the order they came.
//
// The keeper reads that stream alone: the start-up waits with a deadline,
// then the event loop until `interrupt`. Reading never loses an event: a
// wait that ends at its deadline or by `interrupt` leaves what came for
// the next read.
//
// Threading: lives on the strand given to `create`; call everything there.
// Nothing throws. `close` ends the swarm (listeners, connections) and every
// part; a node that goes without it closes then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/src/result.h"
#include "libp2p/src/autonat/client.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/mdns/mdns.h"
#include "libp2p/src/relay/client.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/error.h"
#include "protocol/src/p2p/request_response.h"

namespace zarnu_protocol::keeper::daemon {

namespace node_event {

struct AutoNat {
  libp2p::autonat::Event event;
};
struct Relay {
  libp2p::relay::Event event;
};
struct Mdns {
  libp2p::mdns::Event event;
};
// A peer's identify answer (Identified) or its failure (IdentifyFailure).
struct Identify {
  libp2p::swarm::Event event;
};
struct Zarnu {
  p2p::RequestResponseEvent event;
};
// The swarm's own: connections, dials, listen addresses.
struct Swarm {
  libp2p::swarm::Event event;
};

}  // namespace node_event

using NodeEvent = std::variant<node_event::AutoNat, node_event::Relay, node_event::Mdns, node_event::Identify,
                               node_event::Zarnu, node_event::Swarm>;

// "AutoNat(StatusChanged { ... })", "Swarm(ConnectionEstablished { ... })".
std::string debug_form(const NodeEvent& event);

struct NodeSettings {
  libp2p::swarm::SwarmConfig swarm;
  libp2p::autonat::ClientConfig autonat;
  p2p::RequestResponseConfig zarnu;
};

// The keeper's settings: room for many members (each holds two connections
// per share, many may share one NAT) but not without bound; eight
// exchanges at once on a connection and 128 in the node, so that a peer
// cannot make it queue requests without bound; NAT detection as the
// keeper needs it (a first probe 2 s after the start, a day between
// probes after that).
NodeSettings keeper_node_settings();

class Node final : public std::enable_shared_from_this<Node> {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the node under `key` on `strand`: E31000 when the resolver
  // configuration cannot be read, E31002 when local discovery cannot be
  // set up.
  static zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> create(boost::asio::any_io_executor strand,
                                                                               const libp2p::Ed25519PrivateKey& key,
                                                                               NodeSettings settings);
  explicit Node(boost::asio::any_io_executor strand);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  boost::asio::any_io_executor get_executor() const { return strand_; }
  const libp2p::PeerId& peer() const { return swarm_->local_peer(); }
  const std::shared_ptr<libp2p::swarm::Swarm>& swarm() const { return swarm_; }
  const std::shared_ptr<libp2p::relay::Client>& relay() const { return relay_; }
  const std::shared_ptr<libp2p::autonat::Client>& autonat() const { return autonat_; }
  const std::shared_ptr<p2p::RequestResponse>& zarnu() const { return zarnu_; }

  // The next event; nothing once `deadline` has passed or after
  // `interrupt`.
  boost::asio::awaitable<std::optional<NodeEvent>> next_event(Clock::time_point deadline = Clock::time_point::max());
  // Ends the current and every later wait of next_event.
  void interrupt();
  bool interrupted() const { return interrupted_; }

  void close();

 private:
  template <typename Source, typename Wrap>
  void follow(std::shared_ptr<Source> source, Wrap wrap);
  void push(NodeEvent event);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<libp2p::relay::Client> relay_;
  std::shared_ptr<libp2p::autonat::Client> autonat_;
  std::shared_ptr<libp2p::mdns::Mdns> mdns_;
  std::shared_ptr<p2p::RequestResponse> zarnu_;
  std::deque<NodeEvent> events_;
  // Runs to the reader's deadline; an event or `interrupt` cancels it.
  boost::asio::steady_timer wake_;
  // Ends the tasks that carry the parts' events here.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> followers_;
  bool interrupted_ = false;
  bool closed_ = false;
};

}  // namespace zarnu_protocol::keeper::daemon
