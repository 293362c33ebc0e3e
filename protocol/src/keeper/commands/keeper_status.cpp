// keeper_status: whether the keeper daemon runs; it never fails.
#include "common/src/debug_text.h"
#include "protocol/src/keeper/commands/commands.h"

namespace zarnu_protocol::keeper::commands {

std::string KeeperStatusOutput::debug() const {
  return "KeeperStatusOutput(" + zarnu_common::debug::quoted(status_) + ")";
}

boost::asio::awaitable<CommandResult> KeeperStatus::execute(const Param* /*ignored*/) const {
  const auto status = co_await keeper_.daemon().status();
  co_return std::make_unique<KeeperStatusOutput>(std::string(daemon::status_text(status)));
}

}  // namespace zarnu_protocol::keeper::commands
