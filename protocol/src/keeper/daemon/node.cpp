/*
 * Turns the behaviour's event queue into a wait that one reader can bound by a deadline and
 * another call on the strand can cut short. The reader polls first and sleeps only when nothing is
 * queued, on the behaviour and a timer together. Closing goes through the same interrupt, so a
 * reader still waiting ends as well.
 */
#include "protocol/src/keeper/daemon/node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "protocol/src/p2p/transport.h"

namespace zarnu_protocol::keeper::daemon {

namespace asio = boost::asio;

NodeSettings keeper_node_settings() {
  NodeSettings settings;
  settings.swarm.max_connections = 256;
  settings.swarm.max_connections_per_ip = 64;
  settings.swarm.max_connections_per_peer = 8;
  settings.behaviour.zarnu.max_inbound_per_connection = 8;
  settings.behaviour.zarnu.max_inbound = 128;
  return settings;
}

zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> Node::create(asio::any_io_executor strand,
                                                                            const libp2p::Ed25519PrivateKey& key,
                                                                            const NodeSettings& settings) {
  auto transport = p2p::make_relay_tcp_transport(strand, key, settings.swarm);
  if (!transport) return zarnu_common::Err(std::move(transport).error());
  const auto peer = transport->swarm->local_peer();
  auto behaviour = p2p::Behaviour::create(transport->relay, key, peer, settings.behaviour);
  if (!behaviour) {
    // No Node exists yet whose destructor would close the swarm, so this path closes it itself.
    transport->swarm->close();
    return zarnu_common::Err(std::move(behaviour).error());
  }
  return std::make_shared<Node>(std::move(strand), std::move(*behaviour));
}

Node::Node(asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> behaviour)
    : strand_(strand), behaviour_(std::move(behaviour)), wake_(strand, Clock::time_point::max()) {}

Node::~Node() { close(); }

asio::awaitable<std::optional<p2p::Event>> Node::next_event(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Checked before the poll, so an interrupt wins over queued events; nothing resets the flag.
    if (interrupted_) co_return std::nullopt;
    if (auto event = behaviour_->poll_event()) co_return event;
    // Checked after the poll, so an event already queued is returned even when the deadline has
    // passed.
    if (Clock::now() >= deadline) co_return std::nullopt;
    // as_tuple makes a cancelled timer complete normally, which ends the || below; an exception
    // would leave it waiting for the behaviour.
    wake_.expires_at(deadline);
    // Made apart from the co_await: g++ 12 mishandles temporaries in it.
    auto either = behaviour_->wait_event() || wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(either);
  }
}

void Node::interrupt() {
  interrupted_ = true;
  wake_.cancel();
}

void Node::close() {
  // The destructor calls this again after an explicit close.
  if (closed_) return;
  closed_ = true;
  interrupt();
  behaviour_->close();
  behaviour_->swarm()->close();
}

}  // namespace zarnu_protocol::keeper::daemon
