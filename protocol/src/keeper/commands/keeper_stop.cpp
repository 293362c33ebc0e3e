// keeper_stop: stops the keeper daemon and answers once its event loop has
// closed the node.
#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper::commands {

boost::asio::awaitable<CommandResult> KeeperStop::execute(const Param* /*ignored*/) const {
  auto stopped = co_await keeper_.daemon().stop();
  if (!stopped) co_return zarnu_common::Err(zarnu_common::commands::Error::message(stopped.error().text()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::keeper::commands
