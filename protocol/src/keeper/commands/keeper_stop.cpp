// keeper_stop: stops the keeper daemon and answers once its event loop has
// closed the node.
#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper::commands {

boost::asio::awaitable<CommandResult> KeeperStop::execute(const Param* /*ignored*/) const {
  const auto stopped = co_await keeper_.daemon().stop();
  co_return success_or_failure(stopped);
}

}  // namespace zarnu_protocol::keeper::commands
