// One host of a keeper-connection test: a network namespace (every
// connection sends mDNS queries, so none runs on the host's network) with
// a runtime inside, on which connections open and send as the daemon's
// commands do. Also the keeper records, secrets and console lines that
// the tests compare.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/src/random.h"
#include "common/src/runtime.h"
#include "protocol/src/client/connection/connection.h"
#include "protocol/src/client/connection/lines.h"
#include "tests/support/netns.h"

namespace zarnu_protocol::client::connection::testing {

using Secret = std::array<std::uint8_t, 32>;

class Site {
 public:
  explicit Site(const zarnu::testing::Namespace& ns, unsigned threads = 2)
      : ns_(ns), runtime_(ns.inside([threads] { return std::make_unique<zarnu_common::Runtime>(threads); })) {}

  const zarnu::testing::Namespace& ns() const { return ns_; }
  boost::asio::any_io_executor executor() { return runtime_->executor(); }

  // Starts the coroutine that `task` makes on the runtime; its value comes
  // in the future (wrapped, since results have no default to fall back on).
  template <typename F, typename T = typename std::invoke_result_t<F&>::value_type>
  std::future<std::optional<T>> start(F task) {
    auto wrapped = [task = std::move(task)]() mutable -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await task();
    };
    return boost::asio::co_spawn(runtime_->executor(), std::move(wrapped), boost::asio::use_future);
  }
  // Runs it and waits for its value.
  template <typename F>
  auto run(F task) {
    return std::move(*start(std::move(task)).get());
  }

  zarnu_common::Status<error::Error> open(Connection& connection, const Secret& secret,
                                          const keeper::identity::Identity& identity) {
    return run([&]() -> boost::asio::awaitable<zarnu_common::Status<error::Error>> {
      co_return co_await connection.open(secret, identity);
    });
  }

  zarnu_common::Result<p2p::Response, error::Error> send(const Connection& connection, p2p::Request request) {
    return run([&]() -> boost::asio::awaitable<zarnu_common::Result<p2p::Response, error::Error>> {
      co_return co_await connection.send_request(std::move(request));
    });
  }

 private:
  const zarnu::testing::Namespace& ns_;
  std::unique_ptr<zarnu_common::Runtime> runtime_;
};

using Answer = zarnu_common::Result<p2p::Response, error::Error>;

// A test whose connections run on a site of their own.
class InOwnNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARNU_REQUIRE_NETNS();
    topology.emplace();
    host = &topology->add_namespace("client");
    ASSERT_TRUE(topology->ok()) << topology->error();
    site.emplace(*host);
  }

  std::optional<zarnu::testing::Topology> topology;
  const zarnu::testing::Namespace* host = nullptr;
  std::optional<Site> site;
};

inline p2p::Response pass_response(const std::string& id) {
  p2p::Response response;
  response.mutable_pass()->set_id(id);
  return response;
}

inline Secret fresh_secret() { return zarnu_common::random_array<32>(); }

inline libp2p::PeerId peer_of(const Secret& secret) {
  return libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::from_seed(secret).value().public_key());
}

inline keeper::identity::Identity record(const std::string& addr, const libp2p::PeerId& id, bool relay = false) {
  keeper::identity::Identity identity;
  identity.set_addr(addr);
  identity.set_relay(relay);
  identity.set_id(id.to_base58());
  return identity;
}

// Settings that keep tests short where the wait is not what they show.
inline Settings quick() {
  Settings settings;
  settings.discovery_watch = std::chrono::milliseconds(100);
  return settings;
}

// Console lines as they are written with colours on (the test binaries
// force them with CLICOLOR_FORCE before the first line).
inline std::string expected_line(const std::string& message) {
  const std::string purple = "\x1b[1m\x1b[38;2;128;000;128m";
  const std::string reset = "\x1b[0m";
  return purple + "Client" + reset + " " + purple + "|" + reset + " " + message + "\n";
}
inline std::string expected_alarm(const std::string& message) {
  const std::string red = "\x1b[1m\x1b[38;2;128;000;000m";
  const std::string reset = "\x1b[0m";
  return red + "Client" + reset + " " + red + "|" + reset + " " + red + message + reset + "\n";
}

// Call at static initialisation, before any line decides on colours.
inline bool force_colours() { return ::setenv("CLICOLOR_FORCE", "1", 1) == 0; }

}  // namespace zarnu_protocol::client::connection::testing
