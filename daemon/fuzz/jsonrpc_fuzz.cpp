// The JSON-RPC envelope as a caller sends it: one call or a batch, split,
// read, dispatched and answered. Every answer must itself read as JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/src/block_on.h"
#include "common/src/json_reader.h"
#include "common/src/params.h"
#include "daemon/src/jsonrpc.h"

namespace {

namespace asio = boost::asio;
using zarnu::rpc::ErrorObject;
using zarnu::rpc::JsonRpc;
using zarnu::rpc::MethodResult;

std::shared_ptr<JsonRpc> methods() {
  // A small response limit, so that answers that are too big are met too.
  auto rpc = std::make_shared<JsonRpc>(512);
  // Reads its params into a record as the daemon's commands do.
  rpc->add_method("files_ls", [](std::optional<std::string> params) -> asio::awaitable<MethodResult> {
    auto record = zarnu_common::params::read_call_params(params);
    if (!record) co_return ErrorObject{-32602, "Invalid params", std::move(record.error())};
    co_return nlohmann::json((*record)->debug()).dump();
  });
  // Answers the params exactly as they came.
  rpc->add_method("echo", [](std::optional<std::string> params) -> asio::awaitable<MethodResult> {
    co_return params.value_or("null");
  });
  rpc->add_method("fail", [](std::optional<std::string>) -> asio::awaitable<MethodResult> {
    co_return ErrorObject{-32000, "Failed", "\"quoted\"\n"};
  });
  return rpc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto rpc = methods();
  std::string message(reinterpret_cast<const char*>(data), size);
  const auto answer = zarnu_common::block_on([&] { return rpc->handle(std::move(message)); });
  if (answer && !zarnu_common::json::parse(*answer, true)) std::abort();
  return 0;
}
