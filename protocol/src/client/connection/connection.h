// A client's link to one keeper, under one node identity (an ed25519 key).
//
// `Connection()` is unconnected (Disconnected). `open` builds the node (the
// swarm of `make_relay_tcp_transport` with the `Behaviour` of every node;
// it never listens), prints "Local - peer_id: " and the full peer id, and
// finds a way to the keeper that the keeper's `Identity` record names:
// - it watches mDNS for `discovery_watch` (2 s), and a keeper found there
//   with a TCP address that is no circuit is reached there;
// - otherwise, with `relay` set, it dials `addr/p2p-circuit/p2p/<id>` and
//   waits until the keeper begins the direct-connection upgrade, then
//   registers that circuit address for later dials. A refused or failed
//   relayed dial, the relayed connection closing first, or `upgrade_wait`
//   (30 s) without an upgrade fail the open with "[E30103] " and why;
// - otherwise it registers `addr` for the keeper: the first request dials.
// Then the event loop (event_loop.h) takes the node over, and the
// connection is Connected. A failing `open` closes its node and changes
// nothing of the connection.
//
// `send_request` hands one request to the loop and waits for its one
// answer: the keeper's `Response`, or an `Error` response that the loop
// made of a transport failure ("Failed to dial the requested peer",
// "Timeout while waiting for a response", "Connection was closed before a
// response was received", "The remote supports none of the requested
// protocols", "The exchange failed: ...") or of a response without a kind
// we know ("[E30006] unexpected keeper response"). It fails with `Send`
// only when the connection was never opened or its loop is gone.
//
// Copies share the status and the way to the loop. The loop lives while
// some copy does, or some caller still waits for an answer; after the last
// it ends and closes its node.
//
// Threading: the waits of `open` and the loop run on a strand of their own
// over the caller's execution context; no thread blocks. `open` wants the
// connection to itself; `send_request` and `status` may be called from any
// number of tasks at once.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "common/src/result.h"
#include "protocol/src/client/connection/error.h"
#include "protocol/src/keeper/identity/identity.h"
#include "protocol/src/p2p/behaviour.h"
#include "protocol/src/p2p/transport.h"

namespace zarnu_protocol::client::connection {

enum class Status : std::uint8_t { Disconnected = 0, Connected = 1 };

class RequestSender;

struct Settings {
  std::chrono::steady_clock::duration discovery_watch = std::chrono::seconds(2);
  std::chrono::steady_clock::duration upgrade_wait = std::chrono::seconds(30);
  libp2p::swarm::SwarmConfig swarm{};
  p2p::BehaviourConfig behaviour{};
  std::filesystem::path resolver_configuration = p2p::kResolverConfiguration;
};

class Connection {
 public:
  explicit Connection(Settings settings = {});

  Status status() const;

  // `secret`: the 32-byte ed25519 secret of this node's identity.
  boost::asio::awaitable<zarnu_common::Status<error::Error>> open(const std::array<std::uint8_t, 32>& secret,
                                                                  const keeper::identity::Identity& identity);

  boost::asio::awaitable<zarnu_common::Result<p2p::Response, error::Error>> send_request(p2p::Request request) const;

 private:
  struct StatusCell {
    mutable std::shared_mutex lock;
    Status value = Status::Disconnected;
  };

  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<RequestSender> sender_;
  std::shared_ptr<const Settings> settings_;
};

}  // namespace zarnu_protocol::client::connection
