#include "protocol/src/keeper/daemon/node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "protocol/src/p2p/transport.h"

namespace zarnu_protocol::keeper::daemon {

namespace asio = boost::asio;

namespace {

// Carries the events of one part into the node until the node goes or the
// signal ends it.
template <typename Source, typename Wrap>
asio::awaitable<void> carry(std::weak_ptr<Node> weak, std::shared_ptr<Source> source, Wrap wrap,
                            std::shared_ptr<asio::cancellation_signal> /*alive*/,
                            std::function<void(Node&, NodeEvent)> push) {
  for (;;) {
    auto event = co_await source->next_event();
    auto node = weak.lock();
    if (!node) co_return;
    push(*node, wrap(std::move(event)));
  }
}

bool is_identify(const libp2p::swarm::Event& event) {
  return std::holds_alternative<libp2p::swarm::Identified>(event) ||
         std::holds_alternative<libp2p::swarm::IdentifyFailure>(event);
}

}  // namespace

std::string debug_form(const NodeEvent& event) {
  struct Visitor {
    std::string operator()(const node_event::AutoNat& e) const {
      return "AutoNat(" + libp2p::autonat::debug_form(e.event) + ")";
    }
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
    std::string operator()(const node_event::Swarm& e) const { return libp2p::swarm::debug_form(e.event); }
  };
  return std::visit(Visitor{}, event);
}

NodeSettings keeper_node_settings() {
  NodeSettings settings;
  settings.swarm.max_connections = 256;
  settings.swarm.max_connections_per_ip = 64;
  settings.swarm.max_connections_per_peer = 8;
  settings.autonat.boot_delay = std::chrono::seconds(2);
  settings.autonat.refresh_interval = std::chrono::hours(24);
  settings.autonat.retry_interval = std::chrono::hours(24);
  settings.autonat.request_timeout = std::chrono::seconds(30);
  settings.zarnu.max_inbound_per_connection = 8;
  settings.zarnu.max_inbound = 128;
  return settings;
}

Node::Node(asio::any_io_executor strand) : strand_(strand), wake_(strand, Clock::time_point::max()) {}

Node::~Node() { close(); }

zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> Node::create(asio::any_io_executor strand,
                                                                            const libp2p::Ed25519PrivateKey& key,
                                                                            NodeSettings settings) {
  auto transport = p2p::make_relay_tcp_transport(strand, key, settings.swarm);
  if (!transport) return zarnu_common::Err(std::move(transport).error());
  auto node = std::make_shared<Node>(strand);
  node->swarm_ = std::move(transport->swarm);
  node->relay_ = std::move(transport->relay);
  node->autonat_ = libp2p::autonat::Client::create(node->swarm_, settings.autonat);
  auto mdns = libp2p::mdns::Mdns::create(node->swarm_);
  if (!mdns) {
    node->close();
    return zarnu_common::Err(p2p::error::Error::discovery(mdns.error()));
  }
  node->mdns_ = std::move(*mdns);
  node->zarnu_ = p2p::RequestResponse::create(node->swarm_, settings.zarnu);

  node->follow(node->autonat_, [](libp2p::autonat::Event e) -> NodeEvent { return node_event::AutoNat{std::move(e)}; });
  node->follow(node->relay_, [](libp2p::relay::Event e) -> NodeEvent { return node_event::Relay{std::move(e)}; });
  node->follow(node->mdns_, [](libp2p::mdns::Event e) -> NodeEvent { return node_event::Mdns{std::move(e)}; });
  node->follow(node->swarm_, [](libp2p::swarm::Event e) -> NodeEvent {
    if (is_identify(e)) return node_event::Identify{std::move(e)};
    return node_event::Swarm{std::move(e)};
  });
  node->follow(node->zarnu_, [](p2p::RequestResponseEvent e) -> NodeEvent { return node_event::Zarnu{std::move(e)}; });
  return node;
}

template <typename Source, typename Wrap>
void Node::follow(std::shared_ptr<Source> source, Wrap wrap) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  followers_.push_back(signal);
  auto slot = signal->slot();
  asio::co_spawn(strand_,
                 carry(weak_from_this(), std::move(source), std::move(wrap), std::move(signal),
                       [](Node& node, NodeEvent event) { node.push(std::move(event)); }),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

void Node::push(NodeEvent event) {
  if (closed_) return;
  events_.push_back(std::move(event));
  wake_.cancel();
}

asio::awaitable<std::optional<NodeEvent>> Node::next_event(Clock::time_point deadline) {
  for (;;) {
    if (interrupted_) co_return std::nullopt;
    if (!events_.empty()) {
      NodeEvent event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    wake_.expires_at(deadline);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Node::interrupt() {
  interrupted_ = true;
  wake_.cancel();
}

void Node::close() {
  if (closed_) return;
  closed_ = true;
  interrupt();
  events_.clear();
  for (auto& signal : followers_) signal->emit(asio::cancellation_type::terminal);
  followers_.clear();
  if (autonat_) autonat_->close();
  if (relay_) relay_->close();
  if (mdns_) mdns_->close();
  if (swarm_) swarm_->close();
}

}  // namespace zarnu_protocol::keeper::daemon
