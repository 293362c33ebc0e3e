// keeper_start: starts the keeper daemon and answers once the whole start
// has run (its waits and the identity publication included) or failed.
#include "protocol/src/keeper/commands/commands.h"
#include "protocol/src/keeper/error.h"

namespace zarnu_protocol::keeper::commands {

boost::asio::awaitable<CommandResult> KeeperStart::execute(const Param* /*ignored*/) const {
  auto started = co_await keeper_.daemon().start();
  if (!started) co_return zarnu_common::Err(zarnu_common::commands::Error::message(started.error().text()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::keeper::commands
