/*
 * Turns the daemon's commands into JSON-RPC handlers. into_rpc walks a list of names and adds a
 * handler for those the registry knows. A handler reads the parameter if its entry asks for one,
 * runs the command and writes the output as JSON. The handlers share one const Daemon, which lives
 * as long as any of them.
 */
#include "daemon/src/daemon_rpc.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/src/params.h"

namespace zarnu::daemon {

namespace asio = boost::asio;
using zarnu_common::Err;
using zarnu_common::commands::Param;

namespace {

constexpr std::array<MethodEntry, 29> kMethods{{
    {"ipfs_init", false},
    {"ipfs_daemon_start", false},
    {"ipfs_daemon_stop", false},
    {"files_add", true},
    {"files_get", true},
    {"files_cp", true},
    {"files_ls", true},
    {"files_mkdir", true},
    {"files_mv", true},
    {"files_rm", true},
    {"files_stat", true},
    {"files_diff", true},
    {"files_pull", true},
    {"files_push", true},
    {"files_version_ls", true},
    {"keeper_start", false},
    {"keeper_stop", false},
    {"keeper_status", false},
    {"share_create", true},
    {"share_ls", false},
    {"invite_create", true},
    {"pass_create", true},
    {"pass_ls", true},
    {"pass_pending", false},
    {"pass_accept", true},
    {"pass_reject", true},
    {"pass_join", true},
    {"webdav_daemon_start", false},
    {"webdav_daemon_stop", false},
}};

const rpc::ErrorObject kInternalError{-32603, "Internal error", std::nullopt};

}  // namespace

std::span<const MethodEntry> daemon_methods() { return kMethods; }

asio::awaitable<std::shared_ptr<rpc::JsonRpc>> into_rpc(Daemon daemon, std::span<const MethodEntry> methods) {
  auto shared = std::make_shared<const Daemon>(std::move(daemon));
  auto table = std::make_shared<rpc::JsonRpc>();
  const auto registered = co_await shared->commands().names();
  for (const auto& method : methods) {
    // Binary search needs names() in ascending order; otherwise a registered command could be
    // missed and left out of the table.
    if (!std::binary_search(registered.begin(), registered.end(), method.name)) continue;
    // The entry is copied, but its name is still a view, so the characters behind it must outlive
    // the table; the literals in kMethods do.
    table->add_method(std::string(method.name),
                      [shared, method](std::optional<std::string> params) -> asio::awaitable<rpc::MethodResult> {
                        // Stays null for a method that takes no parameter, whatever the caller
                        // sent.
                        std::unique_ptr<Param> param;
                        if (method.takes_param) {
                          auto read = zarnu_common::params::read_call_params(params);
                          if (!read) co_return rpc::ErrorObject{-32602, "Invalid params", std::move(read.error())};
                          param = std::move(*read);
                        }
                        auto output = co_await shared->execute_command(method.name, std::move(param));
                        // Guards only the writing: a failed command has already become a Failure
                        // output and is answered as a result, while a cancellation passes through.
                        try {
                          co_return zarnu_common::commands::write_output(*output);
                        } catch (const nlohmann::json::exception&) {
                          co_return kInternalError;
                        }
                      });
  }
  co_return table;
}

}  // namespace zarnu::daemon
