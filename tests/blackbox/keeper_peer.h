// One of our own peers for the keeper's tests: a swarm with the circuit
// relay client and "/zarnu/0.1.0", on a thread of its own (in the network
// namespace of the thread that makes it).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "libp2p/src/relay/client.h"
#include "protocol/tests/p2p/rr_node.h"

namespace zarnu::testing {

class KeeperPeer : public zarnu_protocol::p2p::testing::RrNode {
 public:
  using Request = zarnu_protocol::p2p::Request;
  using Response = zarnu_protocol::p2p::Response;

  explicit KeeperPeer(std::optional<libp2p::Ed25519PrivateKey> key = std::nullopt,
                      libp2p::swarm::SwarmConfig swarm = {});
  ~KeeperPeer();

  // The keeper's response to `request` sent to `keeper` at `address` (its
  // own address or a circuit through its relay), or the failure's text.
  std::variant<Response, std::string> ask(const libp2p::PeerId& keeper, const libp2p::Multiaddr& address,
                                          const Request& request);

 private:
  std::shared_ptr<libp2p::relay::Client> relay_;
};

// A Credential request, and one without content.
zarnu_protocol::p2p::Request credential_request();
zarnu_protocol::p2p::Request empty_request();

// RELAY/p2p-circuit/p2p/KEEPER.
libp2p::Multiaddr circuit(const std::string& relay, const libp2p::PeerId& keeper);

}  // namespace zarnu::testing
