// The steps of a keeper start that meet the network, each with its
// console lines (tag "Keeper"). The waits run on the node's strand and
// read the node's events until their end; each is bounded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "libp2p/src/autonat/client.h"
#include "libp2p/src/multiaddr.h"
#include "protocol/src/keeper/daemon/error.h"
#include "protocol/src/keeper/daemon/node.h"

namespace zarnu_protocol::keeper::daemon {

struct StartWaits {
  // The node listens this long (from the listener's start) before it asks
  // for its NAT status.
  std::chrono::steady_clock::duration listen = std::chrono::seconds(1);
  std::chrono::steady_clock::duration nat_status = std::chrono::seconds(35);
  std::chrono::steady_clock::duration reservation = std::chrono::seconds(30);
};

// The relay: the first entry of the IPFS bootstrap list ("repo/config")
// with a tcp component, whatever its address family. E20100-E20102 when
// the list cannot be read, E32102 when no entry has one.
Result<libp2p::Multiaddr> get_tcp_bootstrap();

// Listens on 0.0.0.0 at `port`, then reads the node's events for
// `waits.listen`, logging "Listening on " and each new listen address,
// "Swarm - " and every other event. E32103 when the listener is refused.
boost::asio::awaitable<Result<Unit>> listen_on(Node& node, std::uint16_t port, const StartWaits& waits);

// Asks the relay (its address without the final /p2p/ID; E32102 when
// there is none) as AutoNAT server and waits for the NAT status: the first
// change of status, or Unknown when the first probe ends without one.
// Logs "AutoNat - ", "Identify - " (and confirms the address under which
// the answering peer sees us) and "Swarm - " lines. E32105 after
// `waits.nat_status`.
boost::asio::awaitable<Result<libp2p::autonat::NatStatus>> get_nat_status(Node& node, const libp2p::Multiaddr& relay,
                                                                          const StartWaits& waits);

// Listens through the relay (RELAY/p2p-circuit) and waits for the relay's
// acceptance, logging "Relay - " and "Swarm - " lines. E32103 when the
// listener is refused; E32106 with the relay's answer at its first refusal
// or failure, or after `waits.reservation`.
boost::asio::awaitable<Result<Unit>> relay_reservation(Node& node, const libp2p::Multiaddr& relay,
                                                       const StartWaits& waits);

}  // namespace zarnu_protocol::keeper::daemon
