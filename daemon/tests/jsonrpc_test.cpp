/*
 * Drives a JsonRpc object directly, with no socket: handle() spawns the coroutine on the fixture's
 * runtime and blocks until the answer text, or nothing, comes back. The answers are compared byte
 * for byte, so member order and spacing are part of what is checked. The four registered methods
 * stand for a result, an error, an oversize result and a counted run. The size bound of 200 is
 * shared by single answers and whole batches.
 */
#include "daemon/src/jsonrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/src/runtime.h"

namespace zarnu::rpc {
namespace {

namespace asio = boost::asio;

class JsonRpcTest : public ::testing::Test {
 protected:
  // The bound of 200 is small enough to reach with short texts: "big" returns 300 letters and two
  // quotes, 302 bytes, and so becomes error -32008.
  JsonRpcTest() : runtime_(2), rpc_(std::make_shared<JsonRpc>(200)) {
    rpc_->add_method("echo", [](std::optional<std::string> params) -> asio::awaitable<MethodResult> {
      co_return params ? *params : std::string("\"none\"");
    });
    rpc_->add_method("fail", [](std::optional<std::string>) -> asio::awaitable<MethodResult> {
      co_return ErrorObject{-32602, "Invalid params", "No more params"};
    });
    rpc_->add_method("big", [](std::optional<std::string>) -> asio::awaitable<MethodResult> {
      co_return "\"" + std::string(300, 'x') + "\"";
    });
    rpc_->add_method("count", [this](std::optional<std::string>) -> asio::awaitable<MethodResult> {
      ++runs_;
      co_return std::string("1");
    });
  }

  std::optional<std::string> handle(std::string message) {
    // get() blocks the test thread and rethrows what the coroutine threw, so a call has ended
    // before its counters are read.
    return asio::co_spawn(runtime_.executor(), rpc_->handle(std::move(message)), asio::use_future).get();
  }

  zarnu_common::Runtime runtime_;
  std::shared_ptr<JsonRpc> rpc_;
  // Atomic because "count" raises it on a runtime thread while the test thread resets and reads
  // it.
  std::atomic<int> runs_ = 0;
};

TEST_F(JsonRpcTest, Calls) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1, 2]})", R"({"jsonrpc":"2.0","result":[1, 2],"id":1})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"echo","params":null})", R"({"jsonrpc":"2.0","result":"none","id":"a"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", R"({"jsonrpc":"2.0","result":"none","id":null})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"fail"})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"data":"No more params","message":"Invalid params"},"id":2})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Echo"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"big"})",
       R"({"jsonrpc":"2.0","error":{"code":-32008,"data":"Exceeded max limit of 200","message":"Response is too big"},"id":4})"},
      {R"({"jsonrpc":"1.0","id":5,"method":"echo"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":5})"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":6})"},
      {R"({"jsonrpc":"2.0","id":7)", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {"[]", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})"},
  };
  for (const auto& [request, answer] : cases) {
    auto got = handle(request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(*got, answer) << request;
  }
}

TEST_F(JsonRpcTest, NotificationsAndBatches) {
  EXPECT_FALSE(handle(R"({"jsonrpc":"2.0","method":"echo"})"));
  // A notification for an unknown method gets no error either, so this batch has nothing to send.
  EXPECT_FALSE(handle(R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"x"}])"));
  auto batch = handle(R"([{"jsonrpc":"2.0","id":1,"method":"echo","params":{}},
                          {"jsonrpc":"2.0","method":"echo"},
                          5,
                          {"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, R"([{"jsonrpc":"2.0","result":{},"id":1},)"
                    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null},)"
                    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2}])");

  // Answers up to the bound exactly pass; a batch whose answers grow past
  // it is refused as soon as they do, and runs no further call.
  const std::string one = R"({"jsonrpc":"2.0","id":1,"method":"count"})";
  const std::string answer = R"({"jsonrpc":"2.0","result":1,"id":1})";
  std::string fits = "[";
  std::string expected = "[";
  // Each answer takes 35 bytes and a comma or bracket, plus one more bracket for the batch: five
  // make 5 * 36 + 1 = 181 bytes, six would make 217 and pass 200.
  for (std::size_t i = 0; (i + 1) * (answer.size() + 1) + 1 <= 200; ++i) {
    fits += (i ? "," : "") + one;
    expected += (i ? "," : "") + answer;
  }
  EXPECT_EQ(handle(fits + "]"), expected + "]");
  std::string many = "[" + one;
  for (int i = 1; i < 1000; ++i) many += "," + one;
  // The batch that fitted has already run "count" five times.
  runs_ = 0;
  EXPECT_EQ(
      handle(many + "]"),
      R"({"jsonrpc":"2.0","error":{"code":-32008,"data":"Exceeded max limit of 200","message":"Response is too big"},"id":null})");
  // The sixth answer passes the bound, so far fewer than the 1000 calls may run; 10 leaves some
  // slack.
  EXPECT_LT(runs_, 10);
  // A batch that does not parse runs none of its calls.
  runs_ = 0;
  EXPECT_EQ(handle("[" + one + "," + one + ","),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
  EXPECT_EQ(runs_, 0);
}

}  // namespace
}  // namespace zarnu::rpc
