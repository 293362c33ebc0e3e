// The daemon as a JSON-RPC method table: one method per registered command,
// named like it. Parameter-taking methods read one tagged parameter record
// from "params" (by name, {"param": record}, or by position, [record, ...]);
// the others ignore "params".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/src/commands.h"
#include "daemon/src/daemon.h"
#include "daemon/src/jsonrpc.h"

namespace zarnu::daemon {

struct MethodEntry {
  std::string_view name;
  bool takes_param;
};

// The 29 methods of the daemon, in their order.
std::span<const MethodEntry> daemon_methods();

// The method table: the methods of `methods` whose command is registered.
boost::asio::awaitable<std::shared_ptr<rpc::JsonRpc>> into_rpc(Daemon daemon,
                                                               std::span<const MethodEntry> methods = daemon_methods());

}  // namespace zarnu::daemon
