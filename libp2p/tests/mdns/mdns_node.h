// One of our nodes inside a network namespace for the mDNS tests: a swarm
// and, once started, mDNS, on a thread of their own in that namespace, so
// that every socket they open (multicast included) is the namespace's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libp2p/src/mdns/mdns.h"
#include "libp2p/tests/in_namespace.h"

namespace libp2p::testing {

class MdnsNode {
 public:
  explicit MdnsNode(const zarnu::testing::Namespace& ns)
      : thread_(ns), swarm_(swarm::Swarm::create(thread_.executor(), Ed25519PrivateKey::generate())) {}
  ~MdnsNode() {
    if (!thread_.ok()) return;
    thread_.call([this] {
      if (mdns_) mdns_->close();
      swarm_->close();
    });
  }
  MdnsNode(const MdnsNode&) = delete;
  MdnsNode& operator=(const MdnsNode&) = delete;

  bool ok() const { return thread_.ok(); }
  const PeerId& peer() const { return swarm_->local_peer(); }
  const std::shared_ptr<swarm::Swarm>& swarm() const { return swarm_; }
  const std::shared_ptr<mdns::Mdns>& mdns() const { return mdns_; }
  zarnu::testing::NamespaceThread& thread() { return thread_; }

  // Listens on `address` and returns the bound address (port chosen).
  Multiaddr listen(const std::string& address = "/ip4/0.0.0.0/tcp/0") {
    auto bound = thread_.call([&] { return swarm_->listen(Multiaddr::parse(address).value()); });
    EXPECT_TRUE(bound) << bound.error().message();
    return bound ? *bound : Multiaddr();
  }
  // Starts mDNS; the error of `Mdns::create`, or none.
  transport::error_code start(mdns::MdnsConfig config = {}) {
    return thread_.call([&]() -> transport::error_code {
      auto made = mdns::Mdns::create(swarm_, std::move(config));
      if (!made) return made.error();
      mdns_ = *made;
      return {};
    });
  }
  // Runs `f` on the node's thread and returns its value.
  template <typename F>
  auto call(F f) {
    return thread_.call(std::move(f));
  }

  // The next mDNS or swarm event of kind E within `timeout`.
  template <typename E>
  std::optional<E> next_mdns(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next_of<E, mdns::Event>(
        thread_, [this] { return mdns_->next_event(); }, timeout);
  }
  template <typename E>
  std::optional<E> next_swarm(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return next_of<E, swarm::Event>(
        thread_, [this] { return swarm_->next_event(); }, timeout);
  }
  // Waits for the new listen address `address`, skipping other events.
  bool listens_at(const Multiaddr& address, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto added = next_swarm<swarm::NewListenAddress>(left);
      if (!added) return false;
      if (added->address == address) return true;
    }
  }
  // Waits for a discovery of `peer` at `address`, skipping others.
  bool discovers(const PeerId& peer, const Multiaddr& address,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto found = next_mdns<mdns::Discovered>(left);
      if (!found) return false;
      for (const auto& [p, a] : found->peers) {
        if (p == peer && a == address) return true;
      }
    }
  }

 private:
  zarnu::testing::NamespaceThread thread_;
  std::shared_ptr<swarm::Swarm> swarm_;
  std::shared_ptr<mdns::Mdns> mdns_;
};

}  // namespace libp2p::testing
