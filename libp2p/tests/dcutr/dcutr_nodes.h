// Nodes for the hole punching tests: one of ours (swarm, relay client,
// DCUtR) on a thread of its own, which confirms every address a peer
// observes it at, as the keeper's start-up and the client's relay wait do.
#pragma once

#include <gtest/gtest.h>

#include "libp2p/src/dcutr/dcutr.h"
#include "libp2p/tests/relay/relay_nodes.h"

namespace libp2p::testing {

// Short attempts, so that a test of three failures ends soon.
inline dcutr::DcutrConfig quick_dcutr(std::chrono::milliseconds attempt = std::chrono::seconds(10)) {
  dcutr::DcutrConfig config;
  config.attempt_timeout = attempt;
  return config;
}

class DcutrNode : public ClientNode {
 public:
  // With `confirm_observed` false, the external addresses are only those
  // the test adds.
  explicit DcutrNode(dcutr::DcutrConfig config = {}, swarm::SwarmConfig swarm_config = {}, bool confirm_observed = true)
      : ClientNode({}, std::move(swarm_config)) {
    dcutr_ = call([this, config, confirm_observed]() -> transport::Awaitable<std::shared_ptr<dcutr::Dcutr>> {
      auto made = dcutr::Dcutr::create(swarm(), config);
      if (!confirm_observed) co_return made;
      std::weak_ptr<swarm::Swarm> weak = swarm();
      swarm()->observe([weak](const swarm::Event& event) {
        auto s = weak.lock();
        const auto* identified = std::get_if<swarm::Identified>(&event);
        if (!s || !identified || !identified->info.observed_addr) return;
        if (!identified->info.observed_addr->has(Protocol::P2pCircuit)) {
          s->add_external_address(*identified->info.observed_addr);
        }
      });
      co_return made;
    });
  }
  ~DcutrNode() {
    call([this]() -> transport::Awaitable<bool> {
      dcutr_->close();
      co_return true;
    });
  }

  // The next DCUtR event of kind E within `timeout` (others are skipped).
  template <typename E>
  std::optional<E> next_dcutr(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return next_of<E>([this] { return wrapped(); }, timeout);
  }
  // Every DCUtR event within `timeout`, until `last` says stop.
  std::vector<dcutr::Event> dcutr_events(std::function<bool(const dcutr::Event&)> last,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<dcutr::Event> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      auto event = call([this, left]() -> transport::Awaitable<std::optional<dcutr::Event>> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(context(), left);
        auto next = co_await (wrapped() || timer.async_wait(boost::asio::use_awaitable));
        if (next.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(next));
      });
      if (!event) return out;
      out.push_back(*event);
      if (last(*event)) return out;
    }
  }

  void add_external_address(const Multiaddr& address) {
    call([this, address]() -> transport::Awaitable<bool> {
      swarm()->add_external_address(address);
      co_return true;
    });
  }
  std::vector<Multiaddr> external_addresses() {
    return call([this]() -> transport::Awaitable<std::vector<Multiaddr>> { co_return swarm()->external_addresses(); });
  }

 private:
  transport::Awaitable<std::optional<dcutr::Event>> wrapped() { co_return co_await dcutr_->next_event(); }
  std::shared_ptr<dcutr::Dcutr> dcutr_;
};

}  // namespace libp2p::testing
