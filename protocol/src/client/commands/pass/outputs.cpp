/*
 * Renders the pass items in two forms, JSON and debug text.
 */
#include "protocol/src/client/commands/pass/outputs.h"

namespace zarnu_protocol::client::commands::pass {
namespace {

// Both branches build a JSON value explicitly, so an absent text becomes null while a present but
// empty one stays "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json PassInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  out["pid"] = pid;
  out["name"] = text_or_null(name);
  out["message"] = text_or_null(message);
  return out;
}

nlohmann::ordered_json PassPendingInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pid"] = pid;
  return out;
}

std::string of(const PassInfo& info) {
  return zarnu_common::debug::Record("PassInfo")
      .field("pid", info.pid)
      .field("name", info.name)
      .field("message", info.message)
      .str();
}

std::string of(const PassPendingInfo& info) {
  return zarnu_common::debug::Record("PassPendingInfo").field("pid", info.pid).str();
}

}  // namespace zarnu_protocol::client::commands::pass
