// The keeper's node of one start: one swarm over the transport of
// make_relay_tcp_transport and the composite behaviour (p2p/behaviour.h:
// NAT detection, the circuit relay client, hole punching, mDNS, identify,
// "/zarnu/0.1.0"), with the keeper's bounds.
//
// The keeper reads the behaviour's events alone: the start-up waits with a
// deadline, then the event loop until `interrupt`. A wait that ends at its
// deadline or by `interrupt` takes no event: what came stays for the next
// read.
//
// Threading: lives on the strand given to `create`; call everything there.
// Nothing throws. `close` ends the behaviour's parts and the swarm
// (listeners, connections); a node that goes without it closes then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/src/result.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/behaviour.h"
#include "protocol/src/p2p/error.h"

namespace zarnu_protocol::keeper::daemon {

struct NodeSettings {
  libp2p::swarm::SwarmConfig swarm;
  p2p::BehaviourConfig behaviour;
};

// The keeper's bounds: room for many members (each holds two connections
// per share, and many may share one NAT) but not without end; at most
// eight exchanges at once on a connection and 128 in the node, read or
// waiting for the handler, so that peers cannot make it queue requests
// without end.
NodeSettings keeper_node_settings();

class Node final {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the node under `key` on `strand`: E31000 when the resolver
  // configuration cannot be read, E31002 when local discovery cannot be
  // set up.
  static zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> create(boost::asio::any_io_executor strand,
                                                                               const libp2p::Ed25519PrivateKey& key,
                                                                               const NodeSettings& settings);
  Node(boost::asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> behaviour);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  boost::asio::any_io_executor get_executor() const { return strand_; }
  const libp2p::PeerId& peer() const { return swarm()->local_peer(); }
  const std::shared_ptr<libp2p::swarm::Swarm>& swarm() const { return behaviour_->swarm(); }
  p2p::Behaviour& behaviour() const { return *behaviour_; }

  // The next event; nothing once `deadline` has passed or after
  // `interrupt`.
  boost::asio::awaitable<std::optional<p2p::Event>> next_event(Clock::time_point deadline = Clock::time_point::max());
  // Ends the current and every later wait of next_event.
  void interrupt();

  void close();

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<p2p::Behaviour> behaviour_;
  // Runs to the reader's deadline; `interrupt` cancels it.
  boost::asio::steady_timer wake_;
  bool interrupted_ = false;
  bool closed_ = false;
};

}  // namespace zarnu_protocol::keeper::daemon
