// Nodes for the AutoNAT tests, each a swarm on a thread of its own: a
// client whose probes the test follows, and a scripted server that
// answers each request as the test says.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "libp2p/src/autonat/client.h"
#include "libp2p/src/autonat/server.h"
#include "libp2p/src/messages/protobuf.h"
#include "libp2p/tests/swarm/swarm_node.h"

namespace libp2p::testing {

// Client settings for tests: the first probe at once, the next only when
// the test asks for it (a long interval) or soon after (`every`).
inline autonat::ClientConfig quick_client_config(std::chrono::steady_clock::duration every = std::chrono::hours(1)) {
  autonat::ClientConfig config;
  config.boot_delay = std::chrono::milliseconds(0);
  config.retry_interval = every;
  config.refresh_interval = every;
  return config;
}

// What one probe brought: the status changes it made and its end.
struct ProbeRecord {
  std::vector<autonat::StatusChanged> changes;
  std::optional<autonat::ProbeFinished> finished;
};

class NatClientNode : public SwarmNode {
 public:
  using SwarmNode::SwarmNode;
  ~NatClientNode() {
    call([this]() -> transport::Awaitable<bool> {
      if (client_) client_->close();
      co_return true;
    });
  }

  // Starts the client, with `servers` (each ending in /p2p/ID) added before
  // its first probe.
  void start(autonat::ClientConfig config, const std::vector<Multiaddr>& servers = {}) {
    client_ = call([this, config, servers]() -> transport::Awaitable<std::shared_ptr<autonat::Client>> {
      auto client = autonat::Client::create(swarm(), config);
      for (const auto& s : servers) client->add_server(*s.peer_id(), s.without_peer());
      co_return client;
    });
  }

  // The events of the next probe, up to its ProbeFinished (within `timeout`).
  ProbeRecord next_probe(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return call([this, timeout]() -> transport::Awaitable<ProbeRecord> {
      using namespace boost::asio::experimental::awaitable_operators;
      ProbeRecord record;
      boost::asio::steady_timer timer(context(), timeout);
      for (;;) {
        auto next = co_await (wrapped() || timer.async_wait(boost::asio::use_awaitable));
        if (next.index() == 1) co_return record;
        auto& event = *std::get<0>(next);
        if (auto* change = std::get_if<autonat::StatusChanged>(&event)) record.changes.push_back(*change);
        if (auto* end = std::get_if<autonat::ProbeFinished>(&event)) {
          record.finished = *end;
          co_return record;
        }
      }
    });
  }

  autonat::NatStatus status() {
    return call([this]() -> transport::Awaitable<autonat::NatStatus> { co_return client_->status(); });
  }

 private:
  transport::Awaitable<std::optional<autonat::Event>> wrapped() { co_return co_await client_->next_event(); }
  std::shared_ptr<autonat::Client> client_;
};

// An AutoNAT server that reads each request and does what the next reply
// of its script says (the last one repeats); it keeps the requests.
class ScriptedServer : public SwarmNode {
 public:
  struct Reply {
    enum Kind { Send, Silence, Reset } kind = Send;
    Bytes bytes;  // for Send: written as they are
  };
  static Reply answer(autonat::ResponseStatus status, const std::optional<Multiaddr>& address = std::nullopt) {
    return {Reply::Send, pb::encode_length_prefixed(autonat::dial_response(status, "scripted", address))};
  }

  explicit ScriptedServer(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    call([this]() -> transport::Awaitable<bool> {
      swarm()->set_handler(std::string(autonat::kProtocol),
                           [this](auto, std::shared_ptr<yamux::Stream> stream, auto) { return serve(stream); });
      co_return true;
    });
    address_ = listen().with(Component::p2p(peer()));
  }

  // Its address, ending in /p2p/ and its id.
  const Multiaddr& address() const { return address_; }
  std::vector<autonat::Message> requests() {
    return call([this]() -> transport::Awaitable<std::vector<autonat::Message>> { co_return requests_; });
  }

 private:
  transport::Awaitable<void> serve(std::shared_ptr<yamux::Stream> stream) {
    auto request = co_await autonat::read_message(*stream);
    if (request) requests_.push_back(*request);
    Reply reply = script_.front();
    if (script_.size() > 1) script_.pop_front();
    switch (reply.kind) {
      case Reply::Send: {
        auto ec = co_await stream->write(reply.bytes);
        if (!ec) co_await stream->close_write();
        break;
      }
      case Reply::Silence: {
        // Until the asker gives up.
        std::array<std::uint8_t, 64> sink{};
        for (;;) {
          auto n = co_await stream->read_some(sink);
          if (!n) break;
        }
        break;
      }
      case Reply::Reset: stream->abort(); break;
    }
  }

  std::deque<Reply> script_;
  std::vector<autonat::Message> requests_;
  Multiaddr address_;
};

}  // namespace libp2p::testing
