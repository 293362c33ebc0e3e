/*
 * Gives a share record its JSON and debug forms, which `Wrapped` builds on.
 */
#include "protocol/src/client/commands/share/outputs.h"

#include "common/src/debug_text.h"

namespace zarnu_protocol::client::commands::share {

nlohmann::ordered_json ShareInfo::to_json() const {
  // `ordered_json` keeps insertion order, so `id` has to be set before `path`.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["path"] = path;
  return out;
}

std::string of(const ShareInfo& info) {
  return zarnu_common::debug::Record("ShareInfo").field("id", info.id).field("path", info.path).str();
}

}  // namespace zarnu_protocol::client::commands::share
