// The peer-to-peer node of one keeper connection: the swarm of
// `make_relay_tcp_transport` with mDNS and the "/zarnu/0.1.0"
// request-response part, as the connection's opening and its event loop
// see it: one stream of events, each tagged with the part it comes from,
// and the few operations they use.
//
// The node never listens. Its events are kept in order per part; between
// parts they come as they are taken up.
//
// Threading: created, used and closed on one strand (the connection's);
// nothing throws. `close` ends the swarm, its connections and every task
// of the node; the node must be closed before it is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "common/src/result.h"
#include "libp2p/src/mdns/mdns.h"
#include "libp2p/src/relay/client.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/error.h"
#include "protocol/src/p2p/request_response.h"
#include "protocol/src/p2p/transport.h"

namespace zarnu_protocol::client::connection {

struct NodeConfig {
  libp2p::swarm::SwarmConfig swarm{};
  p2p::RequestResponseConfig requests{};
  libp2p::mdns::MdnsConfig mdns{};
  std::filesystem::path resolver_configuration = p2p::kResolverConfiguration;
};

namespace node_event {
struct Relay {
  libp2p::relay::Event event;
};
struct Mdns {
  libp2p::mdns::Event event;
};
// `Identified` or `IdentifyFailure` of the swarm.
struct Identify {
  libp2p::swarm::Event event;
};
struct Zarnu {
  p2p::RequestResponseEvent event;
};
// Every other event of the swarm.
struct Swarm {
  libp2p::swarm::Event event;
};
}  // namespace node_event

using NodeEvent =
    std::variant<node_event::Relay, node_event::Mdns, node_event::Identify, node_event::Zarnu, node_event::Swarm>;

// "Mdns(Discovered(...))", "Swarm(ConnectionEstablished { ... })" and so on.
std::string debug_form(const NodeEvent& event);

// True when `event` says that `keeper` has begun the direct-connection
// upgrade of its relayed connection to us. This node has no hole punching
// yet, so no event says so.
bool begins_upgrade(const NodeEvent& event, const libp2p::PeerId& keeper);

class Node final : public std::enable_shared_from_this<Node> {
 public:
  // Builds the node under `key` on `strand`. Fails with the transport
  // error (E31000) or the error of setting up mDNS (E31002).
  static zarnu_common::Result<std::shared_ptr<Node>, p2p::error::Error> create(boost::asio::any_io_executor strand,
                                                                               const libp2p::Ed25519PrivateKey& key,
                                                                               const NodeConfig& config);
  Node(p2p::RelayTcpTransport transport, std::shared_ptr<libp2p::mdns::Mdns> mdns,
       std::shared_ptr<p2p::RequestResponse> requests);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const libp2p::PeerId& local_peer() const { return swarm_->local_peer(); }
  const std::shared_ptr<libp2p::swarm::Swarm>& swarm() const { return swarm_; }

  boost::asio::awaitable<NodeEvent> next_event() { return events_.next(); }

  p2p::RequestId send_request(const libp2p::PeerId& peer, p2p::Request request) {
    return requests_->send_request(peer, std::move(request));
  }
  // An address of `peer` for the request-response part's dials.
  void add_address(const libp2p::PeerId& peer, const libp2p::Multiaddr& address) { swarm_->add_address(peer, address); }
  void add_external_address(const libp2p::Multiaddr& address) { swarm_->add_external_address(address); }
  libp2p::transport::Awaitable<libp2p::transport::IoResult<std::shared_ptr<libp2p::transport::Connection>>> dial(
      const libp2p::Multiaddr& address) {
    return swarm_->dial(address);
  }

  void close();

 private:
  boost::asio::awaitable<void> gather(std::shared_ptr<Node> self);

  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<libp2p::relay::Client> relay_;
  std::shared_ptr<libp2p::mdns::Mdns> mdns_;
  std::shared_ptr<p2p::RequestResponse> requests_;
  libp2p::swarm::EventQueue<NodeEvent> events_;
  libp2p::transport::Notifier closing_;
  bool closed_ = false;
};

}  // namespace zarnu_protocol::client::connection
