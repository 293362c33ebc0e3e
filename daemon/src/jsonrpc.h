// JSON-RPC 2.0 over the transport of rpc_server.h: request validation,
// batches, notifications, the method table and the standard error objects.
//
// A method receives the params exactly as the caller wrote them (the raw
// JSON text, or nothing when "params" is absent or null) and returns the
// result's JSON text or an error object. The calls of a batch run one after
// another, in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/src/rpc_server.h"

namespace zarnu::rpc {

struct ErrorObject {
  std::int32_t code;
  std::string message;
  std::optional<std::string> data;  // a JSON string when present
};

// The result's JSON text, or an error.
using MethodResult = std::variant<std::string, ErrorObject>;
using Method = std::function<boost::asio::awaitable<MethodResult>(std::optional<std::string> params)>;

class JsonRpc final : public RpcService {
 public:
  explicit JsonRpc(std::size_t max_response = 10 * 1024 * 1024) : max_response_(max_response) {}

  // Registered before the server starts; never changed afterwards.
  void add_method(std::string name, Method method) { methods_.insert_or_assign(std::move(name), std::move(method)); }

  boost::asio::awaitable<std::optional<std::string>> handle(std::string message) override;

 private:
  // The answer to one call (nothing for a notification), given its text.
  boost::asio::awaitable<std::optional<std::string>> call(std::string_view text);
  std::string response(std::string_view id, const MethodResult& result) const;

  std::map<std::string, Method, std::less<>> methods_;
  std::size_t max_response_;
};

}  // namespace zarnu::rpc
