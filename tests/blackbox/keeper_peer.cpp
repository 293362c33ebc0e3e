/*
 * Lets a test thread talk to the keeper as a peer: coroutines are handed to the node through
 * `call`, which returns their result.
 */
#include "tests/blackbox/keeper_peer.h"

namespace zarnu::testing {

namespace asio = boost::asio;
using namespace zarnu_protocol::p2p;

KeeperPeer::KeeperPeer(std::optional<libp2p::Ed25519PrivateKey> key, libp2p::swarm::SwarmConfig swarm)
    : RrNode({}, std::move(swarm), true, std::move(key)) {
  relay_ = call([this]() -> asio::awaitable<std::shared_ptr<libp2p::relay::Client>> {
    // `this->` is needed because the constructor's parameter of the same name, already moved from,
    // hides the method.
    co_return libp2p::relay::Client::create(this->swarm());
  });
}

KeeperPeer::~KeeperPeer() {
  call([this]() -> asio::awaitable<bool> {
    // Closed here because the base class, and the swarm with it, is still whole while this body
    // runs.
    relay_->close();
    co_return true;
  });
}

std::variant<Response, std::string> KeeperPeer::ask(const libp2p::PeerId& keeper, const libp2p::Multiaddr& address,
                                                    const Request& request) {
  add_address(keeper, address);
  const RequestId id = send(keeper, request);
  return call([&]() -> asio::awaitable<std::variant<Response, std::string>> {
    for (;;) {
      auto event = co_await rr()->next_event();
      // Events for other ids are dropped, so asks on one peer must not overlap. The loop has no
      // timeout of its own.
      if (auto* received = std::get_if<ResponseReceived>(&event); received && received->id == id) {
        co_return std::move(received->response);
      }
      if (auto* failed = std::get_if<OutboundFailure>(&event); failed && failed->id == id) {
        co_return failed->text;
      }
    }
  });
}

Request credential_request() {
  Request request;
  // Touching the empty message is enough to mark it as the request's content.
  request.mutable_credential();
  return request;
}

Request empty_request() { return Request(); }

libp2p::Multiaddr circuit(const std::string& relay, const libp2p::PeerId& keeper) {
  return libp2p::Multiaddr::parse(relay + "/p2p-circuit/p2p/" + keeper.to_base58()).value();
}

}  // namespace zarnu::testing
