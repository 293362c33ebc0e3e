/*
 * Gives each daemon command its hold on the keeper and forwards share creation to the handler,
 * wrapping a handler error in the keeper's own error type.
 */
#include "protocol/src/keeper/keeper.h"

#include <memory>

#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper {

boost::asio::awaitable<void> Keeper::register_commands(const zarnu_common::commands::Commands& commands) const {
  // Each add is awaited before the next starts, which is what fixes the registration order.
  co_await commands.add(std::make_unique<commands::KeeperStart>(*this));
  co_await commands.add(std::make_unique<commands::KeeperStop>(*this));
  co_await commands.add(std::make_unique<commands::KeeperStatus>(*this));
}

boost::asio::awaitable<zarnu_common::Result<std::string, error::Error>> Keeper::create_share(
    handler::ShareCreateRequest request) const {
  auto cid = co_await handler_.create_share(std::move(request));
  if (!cid) co_return zarnu_common::Err(error::Error(std::move(cid).error()));
  co_return std::move(*cid);
}

}  // namespace zarnu_protocol::keeper
