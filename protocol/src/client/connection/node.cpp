/*
 * Merges the event sources of one connection's node into a single queue. `create` builds the parts
 * and spawns `gather`, which runs one endless take per source beside a wait for `closed_`;
 * `next_event` hands out what the takes push. `close` sets the flag, closes the parts and
 * notifies, which ends that wait and with it the takes. The flag and the queue are shared without
 * a lock, so all of this must stay on one strand.
 */
#include "protocol/src/client/connection/node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zarnu_protocol::client::connection {

namespace asio = boost::asio;

namespace {

// Takes the events of one part into the node's stream, each wrapped as `W`.
template <typename W, typename Source>
asio::awaitable<void> take(Source& source, libp2p::swarm::EventQueue<NodeEvent>& into) {
  for (;;) {
    auto event = co_await source.next_event();
    into.push(W{std::move(event)});
  }
}

asio::awaitable<void> take_swarm(libp2p::swarm::Swarm& swarm, libp2p::swarm::EventQueue<NodeEvent>& into) {
  for (;;) {
    auto event = co_await swarm.next_event();
    // Identify results arrive in the swarm's own stream; they are split off here so that a reader
    // can tell them apart by the variant's alternative alone.
    const bool identify = std::holds_alternative<libp2p::swarm::Identified>(event) ||
                          std::holds_alternative<libp2p::swarm::IdentifyFailure>(event);
    if (identify) {
      into.push(node_event::Identify{std::move(event)});
    } else {
      into.push(node_event::Swarm{std::move(event)});
    }
  }
}

}  // namespace

std::string debug_form(const NodeEvent& event) {
  struct Visitor {
    std::string operator()(const node_event::Relay& e) const {
      return "Relay(" + libp2p::relay::debug_form(e.event) + ")";
    }
    std::string operator()(const node_event::Mdns& e) const {
      return "Mdns(" + libp2p::mdns::debug_form(e.event) + ")";
    }
    std::string operator()(const node_event::Identify& e) const {
      return "Identify(" + libp2p::swarm::debug_form(e.event) + ")";
    }
    std::string operator()(const node_event::Zarnu& e) const { return "Zarnu(" + p2p::debug_form(e.event) + ")"; }
    std::string operator()(const node_event::Swarm& e) const {
      return "Swarm(" + libp2p::swarm::debug_form(e.event) + ")";
    }
  };
  return std::visit(Visitor{}, event);
}

bool begins_upgrade(const NodeEvent& /*event*/, const libp2p::PeerId& /*keeper*/) { return false; }

zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> Node::create(asio::any_io_executor strand,
                                                                            const libp2p::Ed25519PrivateKey& key,
                                                                            const NodeConfig& config) {
  auto transport = p2p::make_relay_tcp_transport(strand, key, config.swarm, {}, config.resolver_configuration);
  if (!transport) return zarnu_common::Err(std::move(transport).error());
  auto swarm = transport->swarm;
  auto mdns = libp2p::mdns::Mdns::create(swarm, config.mdns);
  if (!mdns) {
    // No node exists yet whose `close` would end these two, so this path has to do it before it
    // returns the error.
    transport->relay->close();
    swarm->close();
    return zarnu_common::Err(p2p::error::Error::discovery(mdns.error()));
  }
  auto requests = p2p::RequestResponse::create(swarm, config.requests);
  auto node = std::make_shared<Node>(std::move(*transport), std::move(*mdns), std::move(requests));
  // The coroutine is given a `shared_ptr` to the node, so the node stays alive while `gather`
  // runs, even if every other handle is dropped; `close` is what lets it go.
  asio::co_spawn(strand, node->gather(node), asio::detached);
  return node;
}

// `swarm_` is declared first and so is set before `events_` and `closing_` ask it for their
// executor; by then `transport.swarm` has been moved from.
Node::Node(p2p::RelayTcpTransport transport, std::shared_ptr<libp2p::mdns::Mdns> mdns,
           std::shared_ptr<p2p::RequestResponse> requests)
    : swarm_(std::move(transport.swarm)),
      relay_(std::move(transport.relay)),
      mdns_(std::move(mdns)),
      requests_(std::move(requests)),
      events_(swarm_->get_executor()),
      closing_(swarm_->get_executor()) {}

Node::~Node() = default;

asio::awaitable<void> Node::gather(std::shared_ptr<Node> self) {
  using namespace asio::experimental::awaitable_operators;
  // Ends, with every take, once the node closes.
  auto closed = [this]() -> asio::awaitable<void> {
    while (!closed_) co_await closing_.wait();
  };
  // `||` cancels the other operands when one completes. The takes loop without end, so it is
  // `closed` that completes.
  co_await (take_swarm(*swarm_, events_) || take<node_event::Relay>(*relay_, events_) ||
            take<node_event::Mdns>(*mdns_, events_) || take<node_event::Zarnu>(*requests_, events_) || closed());
  (void)self;
}

void Node::close() {
  if (closed_) return;
  // Set before the notify: the waiter in `gather` checks the flag again after each wake, and would
  // go back to waiting if it were still false.
  closed_ = true;
  mdns_->close();
  relay_->close();
  swarm_->close();
  closing_.notify();
}

}  // namespace zarnu_protocol::client::connection
