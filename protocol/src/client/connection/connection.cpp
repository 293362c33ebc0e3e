#include "protocol/src/client/connection/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "protocol/src/client/connection/event_loop.h"
#include "protocol/src/client/connection/lines.h"

namespace zarnu_protocol::client::connection {

namespace asio = boost::asio;
using libp2p::Component;
using libp2p::Multiaddr;
using libp2p::PeerId;
using zarnu_common::Err;

namespace {

// The execution context under the caller's strand, if it runs on one: the
// node gets a strand of its own instead of sharing the caller's.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// The node's own strand over the execution context under `caller`. Over an
// io_context it is a strand of the context's own executor: one over the
// type-erased executor costs more at every hand-off.
asio::any_io_executor own_strand(const asio::any_io_executor& caller) {
  auto inner = unstranded(caller);
  if (const auto* context = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(inner);
}

bool counts(const PeerId& keeper, const std::pair<PeerId, Multiaddr>& found) {
  return found.first == keeper && found.second.has(libp2p::Protocol::Tcp) &&
         !found.second.has(libp2p::Protocol::P2pCircuit);
}

// Drives the node for `watch`; true when mDNS found the keeper at a TCP
// address meanwhile. A discovery does not end the watch early.
asio::awaitable<bool> discover(p2p::Behaviour& node, const PeerId& keeper, std::chrono::steady_clock::duration watch) {
  using namespace asio::experimental::awaitable_operators;
  bool found = false;
  auto take = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto event = co_await node.next_event();
      const auto* mdns = std::get_if<p2p::event::Mdns>(&event);
      if (!mdns) {
        log_line("Swarm - " + p2p::debug_form(event));
        continue;
      }
      log_line("mDNS - " + libp2p::mdns::debug_form(mdns->inner));
      if (const auto* discovered = std::get_if<libp2p::mdns::Discovered>(&mdns->inner)) {
        for (const auto& pair : discovered->peers) found = found || counts(keeper, pair);
      }
    }
  };
  asio::steady_timer timer(node.swarm()->get_executor(), watch);
  co_await (take() || timer.async_wait(asio::use_awaitable));
  co_return found;
}

std::string closed_text(const boost::system::error_code& cause) {
  std::string text = "the relayed connection to the keeper closed before the upgrade";
  if (cause) text += ": " + cause.message();
  return text;
}

// Dials the keeper through its relay and drives the node until the keeper
// begins the direct-connection upgrade. Why it failed, or nothing.
asio::awaitable<std::optional<std::string>> wait_for_upgrade(p2p::Behaviour& node, const Multiaddr& circuit,
                                                             const PeerId& keeper,
                                                             std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> failure;
  std::optional<std::uint64_t> relayed;
  // Takes one event of the node; true when it ends the wait.
  auto handle = [&](p2p::Event event) -> bool {
    if (const auto* dcutr = std::get_if<p2p::event::Dcutr>(&event)) {
      log_line("DCUTR - " + libp2p::dcutr::debug_form(dcutr->inner));
      const auto* begun = std::get_if<libp2p::dcutr::RemoteInitiatedUpgrade>(&dcutr->inner);
      return begun && begun->peer == keeper;
    }
    if (const auto* identify = std::get_if<p2p::event::Identify>(&event)) {
      std::visit([](const auto& inner) { log_line("Identify - " + libp2p::swarm::debug_form(inner)); },
                 identify->inner);
      const auto* received = std::get_if<libp2p::swarm::Identified>(&identify->inner);
      if (received && !received->pushed && received->info.observed_addr) {
        node.swarm()->add_external_address(*received->info.observed_addr);
      }
      return false;
    }
    log_line("Swarm - " + p2p::debug_form(event));
    if (const auto* relay = std::get_if<p2p::event::Relay>(&event)) {
      const auto* denied = std::get_if<libp2p::relay::CircuitDenied>(&relay->inner);
      if (denied && denied->peer == keeper && denied->direction == libp2p::transport::Direction::Outbound) {
        failure = "the relayed dial failed: " + denied->reason;
        return true;
      }
    } else if (const auto* swarm = std::get_if<p2p::event::Swarm>(&event)) {
      if (const auto* opened = std::get_if<libp2p::swarm::ConnectionEstablished>(&swarm->inner)) {
        if (opened->peer == keeper && opened->relayed) relayed = opened->connection;
      } else if (const auto* closed = std::get_if<libp2p::swarm::ConnectionClosed>(&swarm->inner)) {
        if (relayed && closed->connection == *relayed) {
          failure = closed_text(closed->cause);
          return true;
        }
      }
    }
    return false;
  };
  auto dial = [&]() -> asio::awaitable<void> {
    auto made = co_await node.swarm()->dial(circuit);
    if (!made) {
      // A relay that refused says why in an event, queued before the dial
      // ends: its reason tells more than the dial's error.
      while (auto event = node.poll_event()) {
        if (handle(std::move(*event))) co_return;
      }
      failure = "the relayed dial failed: " + made.error().message();
      co_return;
    }
    // The upgrade, or the connection's end, comes as an event.
    asio::steady_timer never(node.swarm()->get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto take = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (handle(co_await node.next_event())) co_return;
    }
  };
  asio::steady_timer timer(node.swarm()->get_executor(), limit);
  auto ended = co_await (dial() || take() || timer.async_wait(asio::use_awaitable));
  if (ended.index() == 2) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return "timed out after " + std::to_string(seconds) + " s waiting for the keeper's direct-connection upgrade";
  }
  co_return failure;
}

struct Way {
  Multiaddr address;
  bool relay;
  PeerId keeper;
};

// The node of one connection, on `strand`.
zarnu_common::Result<std::shared_ptr<p2p::Behaviour>, p2p::error::Error> build_node(
    asio::any_io_executor strand, const libp2p::Ed25519PrivateKey& key, const Settings& settings) {
  auto transport =
      p2p::make_relay_tcp_transport(std::move(strand), key, settings.swarm, {}, settings.resolver_configuration);
  if (!transport) return Err(std::move(transport).error());
  const auto peer = transport->swarm->local_peer();
  auto behaviour = p2p::Behaviour::create(transport->relay, key, peer, settings.behaviour);
  if (!behaviour) {
    transport->relay->close();
    transport->swarm->close();
  }
  return behaviour;
}

// What `open_node` gives; always a value (co_spawn wants one to default to).
using Opened = std::optional<zarnu_common::Result<std::shared_ptr<RequestSender>, error::Error>>;

// Builds the node, finds the way to the keeper and starts the loop, on
// `strand`; the way in for requests.
asio::awaitable<Opened> open_node(asio::any_io_executor strand, libp2p::Ed25519PrivateKey key, Way way,
                                  std::shared_ptr<const Settings> settings) {
  auto made = build_node(strand, key, *settings);
  if (!made) co_return Err(error::Error(made.error()));
  auto node = std::move(*made);
  // A node that no loop takes over is closed here, also when the open is
  // abandoned at one of its waits (its caller hung up): it would otherwise
  // live on with its sockets and its mDNS watch.
  struct CloseUnlessRunning {
    std::shared_ptr<p2p::Behaviour>& node;
    ~CloseUnlessRunning() {
      if (node) close_node(*node);
    }
  } close_unless_running{node};

  const bool found = co_await discover(*node, way.keeper, settings->discovery_watch);
  if (found) {
    // The discovered address is in the node's address book already.
  } else if (way.relay) {
    const auto circuit = way.address.with(Component::p2p_circuit()).with(Component::p2p(way.keeper));
    auto failure = co_await wait_for_upgrade(*node, circuit, way.keeper, settings->upgrade_wait);
    if (failure) co_return Err(error::Error::dial(*failure));
    // After an idle close, requests find the keeper this way again.
    node->swarm()->add_address(way.keeper, circuit);
  } else {
    node->swarm()->add_address(way.keeper, way.address);
  }

  co_return std::make_shared<RequestSender>(EventLoop::start(strand, std::move(node), way.keeper));
}

}  // namespace

Connection::Connection(Settings settings)
    : status_(std::make_shared<StatusCell>()), settings_(std::make_shared<const Settings>(std::move(settings))) {}

Status Connection::status() const {
  std::shared_lock lock(status_->lock);
  return status_->value;
}

asio::awaitable<zarnu_common::Status<error::Error>> Connection::open(const std::array<std::uint8_t, 32>& secret,
                                                                     const keeper::identity::Identity& identity) {
  // A 32-byte seed always makes a key.
  auto key = libp2p::Ed25519PrivateKey::from_seed(secret).value();
  log_line("Local - peer_id: " + PeerId::from_public_key(key.public_key()).to_base58());
  auto address = Multiaddr::parse(identity.addr());
  if (!address) co_return Err(error::Error(address.error()));
  auto keeper = PeerId::from_base58(identity.id());
  if (!keeper) co_return Err(error::Error(keeper.error()));

  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto strand = own_strand(caller);
  Way way{std::move(*address), identity.relay(), std::move(*keeper)};
  auto task = open_node(strand, std::move(key), std::move(way), settings_);
  Opened opened = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  if (!opened->ok()) co_return Err(std::move(*opened).error());
  sender_ = std::move(opened->value());
  {
    std::unique_lock lock(status_->lock);
    status_->value = Status::Connected;
  }
  co_return zarnu_common::Unit{};
}

asio::awaitable<zarnu_common::Result<p2p::Response, error::Error>> Connection::send_request(
    p2p::Request request) const {
  // Held until the answer is here: the loop lives while someone waits.
  const auto sender = sender_;
  if (!sender) co_return Err(error::Error::send());
  auto reply = std::make_shared<Reply>();
  sender->loop().send(std::move(request), reply);
  auto [received, response] = co_await reply->async_wait(asio::as_tuple(asio::use_awaitable));
  if (received) co_return Err(error::Error::send());
  co_return std::move(response);
}

}  // namespace zarnu_protocol::client::connection
