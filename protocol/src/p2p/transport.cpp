#include "protocol/src/p2p/transport.h"

#include "common/src/read_file.h"

namespace zarnu_protocol::p2p {

zarnu_common::Result<RelayTcpTransport, error::Error> make_relay_tcp_transport(
    boost::asio::any_io_executor executor, const libp2p::Ed25519PrivateKey& key, libp2p::swarm::SwarmConfig config,
    libp2p::relay::ClientConfig relay_config, const std::filesystem::path& resolver_configuration) {
  // Names are resolved by the system resolver; a configuration it cannot
  // read would fail every DNS dial later, so it fails the build now.
  auto resolver = zarnu_common::read_file(resolver_configuration, 1024 * 1024);
  if (!resolver) return zarnu_common::Err(error::Error::io(resolver.error().text()));
  auto swarm = libp2p::swarm::Swarm::create(std::move(executor), key, std::move(config));
  auto relay = libp2p::relay::Client::create(swarm, relay_config);
  return RelayTcpTransport{std::move(swarm), std::move(relay)};
}

}  // namespace zarnu_protocol::p2p
