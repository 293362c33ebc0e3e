// keeper_start: starts the keeper daemon and answers once the whole start
// has run (its waits and the identity publication included) or failed.
#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper::commands {

boost::asio::awaitable<CommandResult> KeeperStart::execute(const Param* /*ignored*/) const {
  const auto started = co_await keeper_.daemon().start();
  co_return success_or_failure(started);
}

}  // namespace zarnu_protocol::keeper::commands
