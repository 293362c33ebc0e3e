#include "daemon/src/jsonrpc.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/src/json_reader.h"

namespace zarnu::rpc {
namespace {

namespace asio = boost::asio;
using zarnu_common::json::Reader;

std::string error_json(std::string_view id, const ErrorObject& error) {
  nlohmann::json object{{"code", error.code}, {"message", error.message}};
  if (error.data) object["data"] = *error.data;
  return fmt::format(R"({{"jsonrpc":"2.0","error":{},"id":{}}})",
                     object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), id);
}

const ErrorObject kParseError{-32700, "Parse error", std::nullopt};
const ErrorObject kInvalidRequest{-32600, "Invalid request", std::nullopt};
const ErrorObject kMethodNotFound{-32601, "Method not found", std::nullopt};

// What one request object holds. Texts are views into the message.
struct Request {
  std::optional<std::string_view> id;  // absent: a notification
  std::string method;
  std::optional<std::string_view> params;
};

// Reads one request object; a failed reader means it is not JSON at all,
// and a nullopt result means it is JSON but not a valid request (with the
// id, when one could be read, in `id_seen`).
std::optional<Request> read_request(Reader& reader, std::string_view& id_seen) {
  Request request;
  bool version = false;
  bool has_method = false;
  bool valid = true;
  if (reader.peek_ws() != '{') {
    reader.skip_value();
    return std::nullopt;
  }
  reader.begin_object();
  bool seen_id = false, seen_params = false, seen_version = false;
  while (auto key = reader.next_key()) {
    if (*key == "jsonrpc") {
      if (seen_version) valid = false;
      seen_version = true;
      const int c = reader.peek_ws();
      if (c == '"') {
        version = reader.read_string() == "2.0";
      } else {
        reader.skip_value();
      }
    } else if (*key == "method") {
      if (has_method) valid = false;
      if (reader.peek_ws() == '"') {
        request.method = reader.read_string();
        has_method = true;
      } else {
        reader.skip_value();
        valid = false;
      }
    } else if (*key == "id") {
      if (seen_id) valid = false;
      seen_id = true;
      const int c = reader.peek_ws();
      const auto text = reader.skip_value();
      if (c == '"' || c == 'n' || c == '-' || (c >= '0' && c <= '9')) {
        request.id = text;
        id_seen = text;
      } else {
        valid = false;
      }
    } else if (*key == "params") {
      if (seen_params) valid = false;
      seen_params = true;
      const auto text = reader.skip_value();
      if (text != "null") request.params = text;
    } else {
      reader.skip_value();
    }
  }
  reader.end_object();
  if (!valid || !version || !has_method) return std::nullopt;
  return request;
}

}  // namespace

std::string JsonRpc::response(std::string_view id, const MethodResult& result) const {
  if (const auto* error = std::get_if<ErrorObject>(&result)) return error_json(id, *error);
  const auto& value = std::get<std::string>(result);
  std::string text = fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", value, id);
  if (text.size() > max_response_) {
    return error_json(
        id, ErrorObject{-32008, "Response is too big", fmt::format("Exceeded max limit of {}", max_response_)});
  }
  return text;
}

asio::awaitable<std::optional<std::string>> JsonRpc::call(std::string_view text) {
  Reader reader(text);
  std::string_view id = "null";
  const auto request = read_request(reader, id);
  reader.expect_end();
  if (!reader.ok()) co_return error_json("null", kParseError);
  if (!request) co_return error_json(id, kInvalidRequest);
  const auto method = methods_.find(request->method);
  MethodResult result = kMethodNotFound;
  if (method != methods_.end()) {
    std::optional<std::string> params;
    if (request->params) params.emplace(*request->params);
    result = co_await method->second(std::move(params));
  }
  if (!request->id) co_return std::nullopt;
  co_return response(*request->id, result);
}

asio::awaitable<std::optional<std::string>> JsonRpc::handle(std::string message) {
  // A batch is an array of calls; anything else is one call.
  Reader check(message);
  if (check.peek_ws() != '[') co_return co_await call(message);
  std::size_t count = 0;
  check.read_seq("a batch", [&] {
    check.skip_value();
    ++count;
  });
  check.expect_end();
  if (!check.ok()) co_return error_json("null", kParseError);
  if (count == 0) co_return error_json("null", kInvalidRequest);

  // One call after another: a cancelled batch then stops where it is. So
  // does one whose answer has grown past the bound: its caller gets the
  // error either way, and neither the answers nor the calls left pile up.
  const auto too_big = [this] {
    return error_json(
        "null", ErrorObject{-32008, "Response is too big", fmt::format("Exceeded max limit of {}", max_response_)});
  };
  Reader calls(message);
  calls.begin_seq("a batch");
  std::string batch = "[";
  while (calls.next_element()) {
    const auto text = calls.skip_value();
    auto answer = co_await call(text);
    if (!answer) continue;
    if (batch.size() > 1) batch += ',';
    batch += *answer;
    if (batch.size() + 1 > max_response_) co_return too_big();
  }
  if (batch.size() == 1) co_return std::nullopt;
  batch += ']';
  co_return batch;
}

}  // namespace zarnu::rpc
