// A swarm with the "/zarnu/0.1.0" behaviour on a thread of its own, for
// tests: `call` runs a coroutine there; `next` waits for the behaviour's
// next event of one kind, skipping the others.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/tests/swarm/swarm_node.h"
#include "protocol/src/p2p/request_response.h"

namespace zarnu_protocol::p2p::testing {

class RrNode : public libp2p::testing::SwarmNode {
 public:
  explicit RrNode(RequestResponseConfig config = {}, libp2p::swarm::SwarmConfig swarm = {}, bool serve = true,
                  std::optional<libp2p::Ed25519PrivateKey> key = std::nullopt)
      : SwarmNode(std::move(swarm), std::move(key)) {
    if (serve) {
      rr_ = call([&]() -> boost::asio::awaitable<std::shared_ptr<RequestResponse>> {
        co_return RequestResponse::create(this->swarm(), config);
      });
    }
  }

  const std::shared_ptr<RequestResponse>& rr() const { return rr_; }

  RequestId send(const libp2p::PeerId& peer, Request request) {
    return call([&]() -> boost::asio::awaitable<RequestId> { co_return rr_->send_request(peer, request); });
  }

  void add_address(const libp2p::PeerId& peer, const libp2p::Multiaddr& address) {
    call([&]() -> boost::asio::awaitable<bool> {
      swarm()->add_address(peer, address);
      co_return true;
    });
  }

  // The next request-response event of kind E within `timeout` (others
  // are skipped).
  template <typename E>
  std::optional<E> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return next_of<E>([this] { return wrapped_event(); }, timeout);
  }

  // Answers, on this node's thread (channels live there).
  bool answer(ResponseChannel& channel, Response response) {
    return call([&]() -> boost::asio::awaitable<bool> { co_return channel.send(std::move(response)); });
  }
  void drop(ResponseChannel& channel) {
    call([&]() -> boost::asio::awaitable<bool> {
      ResponseChannel gone = std::move(channel);
      co_return true;
    });
  }

 private:
  boost::asio::awaitable<std::optional<RequestResponseEvent>> wrapped_event() { co_return co_await rr_->next_event(); }

  std::shared_ptr<RequestResponse> rr_;
};

inline Request pass_request(const std::string& content) {
  Request request;
  request.mutable_pass()->set_content(content);
  return request;
}

inline Response error_response(const std::string& desc) {
  Response response;
  response.mutable_error()->set_desc(desc);
  return response;
}

}  // namespace zarnu_protocol::p2p::testing
