// A Kubo-compatible node for the files tests: started once per test suite
// in a temporary folder, with an IPFS handle whose API client points at it,
// and a runtime to run coroutines to completion from a test body.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/src/runtime.h"
#include "ipfs/src/ipfs.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_protocol::client::files::testing {

class NodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // A handle on the running node.
  static zarnu_ipfs::Ipfs connected_ipfs();
  // A handle without a node.
  static zarnu_ipfs::Ipfs detached_ipfs() { return zarnu_ipfs::IpfsBuilder().build(); }

  static zarnu_kubo::testing::Node& node() { return *node_; }
  static boost::asio::any_io_executor runtime_executor() { return runtime_->executor(); }
  // Kills the node and starts it again on the same repository.
  static void restart_node();

  template <typename T>
  static T run(boost::asio::awaitable<T> work) {
    // The future needs a default-constructible value; results are not.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return *boost::asio::co_spawn(runtime_->executor(), wrapped(std::move(work)), boost::asio::use_future).get();
  }
  static void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(runtime_->executor(), std::move(work), boost::asio::use_future).get();
  }

 private:
  static std::unique_ptr<zarnu_kubo::testing::TempDir> dir_;
  static std::unique_ptr<zarnu_kubo::testing::Node> node_;
  static std::unique_ptr<zarnu_common::Runtime> runtime_;
};

}  // namespace zarnu_protocol::client::files::testing
