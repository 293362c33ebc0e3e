// The transport every node of the system is built on, the keeper's and each
// client connection's alike: circuit addresses go through the circuit
// relay client, all others through TCP with port reuse (an outgoing
// connection binds to a listener's port, so that peers observe an address
// they can dial back); DNS names are resolved in front of TCP with the
// system's resolver configuration; every connection is secured with Noise
// and multiplexed with yamux, each agreed by multistream-select.
//
// The swarm carries the transport (libp2p/src/swarm/swarm.h) and the relay
// client is attached to it; callers add their behaviour on top.
//
// Threading: call it on the executor the swarm will live on (a strand or a
// one-thread io_context).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "common/src/result.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/relay/client.h"
#include "libp2p/src/swarm/swarm.h"
#include "protocol/src/p2p/error.h"

namespace zarnu_protocol::p2p {

struct RelayTcpTransport {
  std::shared_ptr<libp2p::swarm::Swarm> swarm;
  std::shared_ptr<libp2p::relay::Client> relay;
};

inline constexpr const char* kResolverConfiguration = "/etc/resolv.conf";

// Builds the swarm under `key` with the relay client attached. Fails with
// `Io` when the resolver configuration cannot be read.
zarnu_common::Result<RelayTcpTransport, error::Error> make_relay_tcp_transport(
    boost::asio::any_io_executor executor, const libp2p::Ed25519PrivateKey& key, libp2p::swarm::SwarmConfig config = {},
    libp2p::relay::ClientConfig relay_config = {},
    const std::filesystem::path& resolver_configuration = kResolverConfiguration);

}  // namespace zarnu_protocol::p2p
