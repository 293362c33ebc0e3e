// Keeper: the keeper role of the node, its daemon (start, stop, status)
// and its request handler. The protocol assembly makes the one Keeper of
// the process; clones share the daemon's state and the handler's state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "common/src/commands.h"
#include "protocol/src/keeper/daemon/daemon.h"
#include "protocol/src/keeper/error.h"
#include "protocol/src/keeper/handler/handler.h"

namespace zarnu_protocol::keeper {

class Keeper {
 public:
  Keeper(daemon::Daemon daemon, handler::Handler handler) : daemon_(std::move(daemon)), handler_(std::move(handler)) {}

  const daemon::Daemon& daemon() const { return daemon_; }
  const handler::Handler& handler() const { return handler_; }

  // Registers keeper_start, keeper_stop and keeper_status, in this order,
  // each holding its own clone of the keeper.
  boost::asio::awaitable<void> register_commands(const zarnu_common::commands::Commands& commands) const;

  // Share creation in this process: the handler's `create_share`, its
  // errors shown unchanged.
  boost::asio::awaitable<zarnu_common::Result<std::string, error::Error>> create_share(
      handler::ShareCreateRequest request) const;

 private:
  daemon::Daemon daemon_;
  handler::Handler handler_;
};

}  // namespace zarnu_protocol::keeper
