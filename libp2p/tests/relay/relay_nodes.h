// Nodes for the relay tests, each a swarm on a thread of its own: a relay
// (hop server) and a peer with the relay client.
#pragma once

#include <gtest/gtest.h>

#include "libp2p/src/relay/client.h"
#include "libp2p/src/relay/hop_server.h"
#include "libp2p/tests/swarm/swarm_node.h"

namespace libp2p::testing {

class RelayNode : public SwarmNode {
 public:
  explicit RelayNode(relay::HopConfig config = {}, swarm::SwarmConfig swarm_config = {},
                     std::optional<Ed25519PrivateKey> key = std::nullopt)
      : SwarmNode(std::move(swarm_config), std::move(key)) {
    server_ = call([this, config]() -> transport::Awaitable<std::shared_ptr<relay::HopServer>> {
      co_return relay::HopServer::create(swarm(), config);
    });
  }
  // Listens on 127.0.0.1 and returns the address with /p2p/.
  Multiaddr start(std::uint16_t port = 0) { return listen(port).with(Component::p2p(peer())); }
  template <typename T, typename F>
  T ask(F read) {
    return call([this, read]() -> transport::Awaitable<T> { co_return read(*server_); });
  }
  std::size_t reservations() {
    return ask<std::size_t>([](auto& s) { return s.reservation_count(); });
  }
  std::size_t circuits() {
    return ask<std::size_t>([](auto& s) { return s.circuit_count(); });
  }

 private:
  std::shared_ptr<relay::HopServer> server_;
};

class ClientNode : public SwarmNode {
 public:
  explicit ClientNode(relay::ClientConfig config = {}, swarm::SwarmConfig swarm_config = {})
      : SwarmNode(std::move(swarm_config)) {
    client_ = call([this, config]() -> transport::Awaitable<std::shared_ptr<relay::Client>> {
      co_return relay::Client::create(swarm(), config);
    });
  }
  ~ClientNode() {
    call([this]() -> transport::Awaitable<bool> {
      client_->close();
      co_return true;
    });
  }
  const std::shared_ptr<relay::Client>& client() const { return client_; }

  // The next relay client event of kind E within `timeout`.
  template <typename E>
  std::optional<E> next_relay_event(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return next_of<E>([this] { return wrapped(); }, timeout);
  }

  // Listens through the relay at `relay` (ending in /p2p/ID).
  bool listen_via(const Multiaddr& relay) {
    return call([this, relay]() -> transport::Awaitable<bool> {
      auto r = swarm()->listen(relay.with(Component::p2p_circuit()));
      EXPECT_TRUE(r) << r.error().message();
      co_return bool(r);
    });
  }

  // (Futures need a default value: hence the optional.)
  transport::IoResult<std::shared_ptr<transport::Connection>> dial(const Multiaddr& address) {
    using Made = transport::IoResult<std::shared_ptr<transport::Connection>>;
    return *call(
        [this, address]() -> transport::Awaitable<std::optional<Made>> { co_return co_await swarm()->dial(address); });
  }

  Result<relay::Reservation, std::string> reserve(const Multiaddr& relay) {
    using Made = Result<relay::Reservation, std::string>;
    return *call(
        [this, relay]() -> transport::Awaitable<std::optional<Made>> { co_return co_await client_->reserve(relay); });
  }

 private:
  transport::Awaitable<std::optional<relay::Event>> wrapped() { co_return co_await client_->next_event(); }
  std::shared_ptr<relay::Client> client_;
};

// Waits (bounded) until `done` holds; for state that no event announces.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (bounded, 10 s) until the relay holds a reservation: for a
// listener whose events are not at hand.
inline bool eventually_reserved(RelayNode& relay) {
  return eventually([&] { return relay.reservations() > 0; });
}

// The circuit address of `target` through the relay at `relay`.
inline Multiaddr circuit(const Multiaddr& relay, const PeerId& target) {
  return relay.with(Component::p2p_circuit()).with(Component::p2p(target));
}

}  // namespace libp2p::testing
