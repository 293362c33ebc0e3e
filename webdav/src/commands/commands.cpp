/*
 * Runs the daemon's start and stop as commands. Each waits for the daemon's status and hands it to
 * answer, which turns success into an empty Success output and a failure into a message with the
 * error's text.
 */
#include "webdav/src/commands/daemon_start.h"
#include "webdav/src/commands/daemon_stop.h"
#include "webdav/src/daemon.h"

namespace zarnu_webdav::commands {

using zarnu_common::commands::CommandResult;
using zarnu_common::commands::Param;

namespace {

CommandResult answer(const zarnu_common::Status<Error>& done) {
  if (!done) return zarnu_common::Err(zarnu_common::commands::Error::message(done.error().text()));
  // The Success is converted to a pointer to its base Output first, the form a CommandResult takes
  // here.
  return std::unique_ptr<zarnu_common::commands::Output>(std::make_unique<zarnu_common::commands::Success>());
}

}  // namespace

boost::asio::awaitable<CommandResult> daemon_start::DaemonStart::execute(const Param*) const {
  co_return answer(co_await daemon::start(webdav_));
}

boost::asio::awaitable<CommandResult> daemon_stop::DaemonStop::execute(const Param*) const {
  co_return answer(co_await daemon::stop(webdav_));
}

}  // namespace zarnu_webdav::commands
