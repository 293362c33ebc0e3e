#include "protocol/src/keeper/keeper.h"

#include <memory>

#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper {

boost::asio::awaitable<void> Keeper::register_commands(const zarnu_common::commands::Commands& commands) const {
  co_await commands.add(std::make_unique<commands::KeeperStart>(*this));
  co_await commands.add(std::make_unique<commands::KeeperStop>(*this));
  co_await commands.add(std::make_unique<commands::KeeperStatus>(*this));
}

}  // namespace zarnu_protocol::keeper
