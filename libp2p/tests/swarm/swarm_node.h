// A swarm on an io_context thread of its own, for tests: `call` runs a
// coroutine there and waits for its value; `next_event` waits for the
// swarm's next event of one kind, skipping the others.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "libp2p/src/swarm/swarm.h"

namespace libp2p::testing {

class SwarmNode {
 public:
  explicit SwarmNode(swarm::SwarmConfig config = {}, std::optional<Ed25519PrivateKey> key = std::nullopt)
      : work_(context_.get_executor()),
        swarm_(swarm::Swarm::create(context_.get_executor(), key ? *key : Ed25519PrivateKey::generate(),
                                    std::move(config))),
        thread_([this] { context_.run(); }) {}

  template <typename F>
  auto call(F task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

  ~SwarmNode() {
    call([this]() -> transport::Awaitable<bool> {
      swarm_->close();
      co_return true;
    });
    work_.reset();
    context_.stop();
    thread_.join();
  }

  SwarmNode(const SwarmNode&) = delete;
  SwarmNode& operator=(const SwarmNode&) = delete;

  const std::shared_ptr<swarm::Swarm>& swarm() const { return swarm_; }
  boost::asio::io_context& context() { return context_; }
  const PeerId& peer() const { return swarm_->local_peer(); }

  // Listens on 127.0.0.1 and returns the bound address (without /p2p/).
  Multiaddr listen(std::uint16_t port = 0) {
    return call([this, port]() -> transport::Awaitable<Multiaddr> {
      auto bound = swarm_->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value());
      EXPECT_TRUE(bound) << bound.error().message();
      co_return bound ? *bound : Multiaddr();
    });
  }

  // The swarm's connection to `peer`: a direct one first (swarm.h).
  std::shared_ptr<transport::Connection> connection_of(const PeerId& peer) {
    return call([this, peer]() -> transport::Awaitable<std::shared_ptr<transport::Connection>> {
      co_return swarm_->connection(peer);
    });
  }

  // The next event of kind E within `timeout` (others are skipped).
  template <typename E>
  std::optional<E> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return next_of<E>([this] { return wrapped_event(); }, timeout);
  }

 protected:
  // The next event of kind E that `source` yields within `timeout`, on
  // this node's thread; `source` gives an awaitable optional event variant.
  template <typename E, typename Source>
  std::optional<E> next_of(Source source, std::chrono::milliseconds timeout) {
    return call([this, source, timeout]() -> transport::Awaitable<std::optional<E>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto until = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        boost::asio::steady_timer timer(context_, until);
        auto next = co_await (source() || timer.async_wait(boost::asio::use_awaitable));
        if (next.index() == 1) co_return std::nullopt;
        auto& event = *std::get<0>(next);
        if (auto* wanted = std::get_if<E>(&event)) co_return std::move(*wanted);
      }
    });
  }

 private:
  // Kept apart from the variant of `||`, which would flatten it.
  transport::Awaitable<std::optional<swarm::Event>> wrapped_event() { co_return co_await swarm_->next_event(); }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<swarm::Swarm> swarm_;
  std::thread thread_;
};

}  // namespace libp2p::testing
