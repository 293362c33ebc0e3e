// Nodes for the network tests of the behaviour, each inside a network
// namespace (tests/support/netns.h), since every behaviour runs mDNS:
//
// - `BehaviourNode`: one of our nodes built as every node of the system is
//   (make_relay_tcp_transport and Behaviour) on a thread inside its
//   namespace. Unless told otherwise a pump takes the behaviour's events
//   as they come, as the keeper's and the client connection's loops do: it
//   confirms every address a peer observes us at (identify), answers every
//   "/zarnu/0.1.0" request, and records what the tests wait for.
// - `RelayProgram`: the `relay` program inside a namespace, on port 4001.
//
// Threading: the test's thread calls them; they run the node on its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/src/p2p/behaviour.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace zarnu_protocol::p2p::testing {

using namespace std::chrono_literals;

class BehaviourNode {
 public:
  struct Options {
    BehaviourConfig config = {};
    // Take events as they come; otherwise the test polls them itself.
    bool pump = true;
  };
  explicit BehaviourNode(const zarnu::testing::Namespace& ns) : BehaviourNode(ns, Options{}) {}
  BehaviourNode(const zarnu::testing::Namespace& ns, Options options);
  ~BehaviourNode();
  BehaviourNode(const BehaviourNode&) = delete;
  BehaviourNode& operator=(const BehaviourNode&) = delete;

  // The behaviour was made; otherwise `error()` says why.
  bool ok() const { return behaviour_ != nullptr; }
  const std::string& error() const { return error_; }
  const libp2p::PeerId& peer() const { return peer_; }
  zarnu::testing::NamespaceThread& thread() { return thread_; }
  const std::shared_ptr<Behaviour>& behaviour() const { return behaviour_; }

  // Runs `f` on the node's thread and returns its value.
  template <typename F>
  auto call(F f) {
    return thread_.call(std::move(f));
  }

  // The bound address (a port picked for port 0); empty on failure.
  libp2p::Multiaddr listen(const std::string& address = "/ip4/0.0.0.0/tcp/0");
  // Its listen address on the interface address `ip`.
  libp2p::Multiaddr listen_address_at(const std::string& ip);
  // The AutoNAT server at `server` (ending in /p2p/ID), asked first.
  void add_autonat_server(const libp2p::Multiaddr& server);
  // Listens through the relay at `relay` (ending in /p2p/ID).
  bool listen_via(const libp2p::Multiaddr& relay);
  // Dials; the error's text, or nothing.
  std::optional<std::string> dial(const libp2p::Multiaddr& address);
  void add_address(const libp2p::PeerId& peer, const libp2p::Multiaddr& address);
  // Sends a "/zarnu/0.1.0" request to `peer` and waits for its end: the
  // answer's text, or the failure's.
  std::string request(const libp2p::PeerId& peer, std::chrono::milliseconds timeout = 60s);
  std::shared_ptr<libp2p::transport::Connection> connection_of(const libp2p::PeerId& peer);

  // What the pump recorded.
  struct Record {
    std::vector<std::string> lines;            // debug forms, in order
    std::vector<libp2p::Multiaddr> confirmed;  // observed addresses made external
    std::vector<libp2p::autonat::NatStatus> nat_changes;
    std::vector<libp2p::autonat::ProbeFinished> probes;
    std::size_t reservations = 0;
    std::vector<libp2p::dcutr::Event> dcutr;
    std::vector<std::pair<libp2p::PeerId, libp2p::Multiaddr>> discovered;
    std::map<RequestId, std::string> answers;
  };
  // Waits (at most `timeout`) until `ready` holds for the record; false
  // when it does not.
  bool wait_until(const std::function<bool(const Record&)>& ready, std::chrono::milliseconds timeout = 60s);
  Record record();
  // The first change of the NAT status, within `timeout`.
  std::optional<libp2p::autonat::NatStatus> nat_status(std::chrono::milliseconds timeout = 60s);
  // Every line so far, for failure messages.
  std::string transcript();

 private:
  BehaviourNode(const zarnu::testing::Namespace& ns, Options options, libp2p::Ed25519PrivateKey key);
  boost::asio::awaitable<void> pump();
  void take(Event event);

  zarnu::testing::NamespaceThread thread_;
  libp2p::PeerId peer_;
  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<Behaviour> behaviour_;
  std::string error_;
  // Set on the node's thread as the node goes: the pump stops taking.
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Record record_;
};

// The answer a pumped node gives every request: its peer id.
std::string answer_of(const libp2p::PeerId& peer);

// How many DCUtR events of kind E the record holds.
template <typename E>
std::size_t count_of(const BehaviourNode::Record& r) {
  return std::ranges::count_if(r.dcutr, [](const auto& e) { return std::holds_alternative<E>(e); });
}

class RelayProgram {
 public:
  // `relay --listen /ip4/0.0.0.0/tcp/4001` inside `ns`, reached at
  // `address` (its address there); `extra` arguments follow.
  RelayProgram(const zarnu::testing::Namespace& ns, const std::string& address,
               const std::vector<std::string>& extra = {});
  ~RelayProgram();
  bool ready() const { return address_.has_value(); }
  // ADDRESS/tcp/4001/p2p/ID.
  const libp2p::Multiaddr& address() const { return *address_; }
  libp2p::PeerId peer() const { return *address_->peer_id(); }
  // Ends it (SIGTERM) and waits for its end.
  void stop();

 private:
  zarnu::testing::LineProcess process_;
  std::optional<libp2p::Multiaddr> address_;
};

// The keeper's start-up as the keeper daemon runs it: listens on every
// interface, learns its NAT status from the relay's AutoNAT server and,
// unless public, reserves a slot on the relay. The status it found, or
// nothing when a step did not come to its end.
std::optional<libp2p::autonat::NatStatus> start_keeper(BehaviourNode& keeper, const RelayProgram& relay);

// RELAY/p2p-circuit/p2p/PEER.
libp2p::Multiaddr circuit_to(const RelayProgram& relay, const libp2p::PeerId& peer);

}  // namespace zarnu_protocol::p2p::testing
