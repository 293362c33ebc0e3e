/*
 * Builds the client and hands its commands to the registry. The constructor sets up one files
 * handle, an empty share map and the connection settings; the map and the settings sit behind
 * shared pointers, so copies of a client see the same live shares. Registration then passes each
 * command what it works with: the files handle, the client itself, or nothing when the command is
 * built without client state.
 */
#include "protocol/src/client/client.h"

#include "protocol/src/client/commands/files/add.h"
#include "protocol/src/client/commands/files/cp.h"
#include "protocol/src/client/commands/files/diff.h"
#include "protocol/src/client/commands/files/get.h"
#include "protocol/src/client/commands/files/ls.h"
#include "protocol/src/client/commands/files/mkdir.h"
#include "protocol/src/client/commands/files/mv.h"
#include "protocol/src/client/commands/files/pull.h"
#include "protocol/src/client/commands/files/push.h"
#include "protocol/src/client/commands/files/rm.h"
#include "protocol/src/client/commands/files/stat.h"
#include "protocol/src/client/commands/files/version_ls.h"
#include "protocol/src/client/commands/invite/create.h"
#include "protocol/src/client/commands/pass/accept.h"
#include "protocol/src/client/commands/pass/create.h"
#include "protocol/src/client/commands/pass/join.h"
#include "protocol/src/client/commands/pass/ls.h"
#include "protocol/src/client/commands/pass/pending.h"
#include "protocol/src/client/commands/pass/reject.h"
#include "protocol/src/client/commands/share/ls.h"

namespace zarnu_protocol::client {

namespace files_commands = commands::files;

// `ipfs_` copies the handle before `files_` takes the original by move. Members initialise in the
// order the class declares them, so declaring `files_` ahead of `ipfs_` would leave `ipfs_`
// copying a handle already moved from.
Client::Client(zarnu_ipfs::Ipfs ipfs, connection::Settings connections, helper::Clock clock)
    : ipfs_(ipfs),
      files_(std::move(ipfs)),
      shares_(std::make_shared<state::Shares>()),
      connections_(std::make_shared<const connection::Settings>(std::move(connections))),
      clock_(std::move(clock)) {}

// Each add is awaited before the next command is constructed, so registration follows the order
// written here. The coroutine reads `this` and `commands` again after a suspension, so both must
// outlive the awaitable it returns.
boost::asio::awaitable<void> Client::register_commands(const zarnu_common::commands::Commands& commands) const {
  co_await commands.add(std::make_unique<files_commands::add::Add>(files_));
  co_await commands.add(std::make_unique<files_commands::get::Get>(files_));
  co_await commands.add(std::make_unique<files_commands::cp::Cp>());
  co_await commands.add(std::make_unique<files_commands::ls::Ls>());
  co_await commands.add(std::make_unique<files_commands::mkdir::Mkdir>());
  co_await commands.add(std::make_unique<files_commands::mv::Mv>());
  co_await commands.add(std::make_unique<files_commands::rm::Rm>());
  co_await commands.add(std::make_unique<files_commands::stat::Stat>());
  co_await commands.add(std::make_unique<files_commands::diff::Diff>());
  co_await commands.add(std::make_unique<files_commands::pull::Pull>(*this));
  co_await commands.add(std::make_unique<files_commands::push::Push>(*this));
  co_await commands.add(std::make_unique<files_commands::version_ls::VersionLs>());
  co_await commands.add(std::make_unique<commands::share::ls::Ls>());
  co_await commands.add(std::make_unique<commands::invite::create::Create>(*this));
  co_await commands.add(std::make_unique<commands::pass::accept::Accept>(*this));
  co_await commands.add(std::make_unique<commands::pass::create::Create>(*this));
  co_await commands.add(std::make_unique<commands::pass::join::Join>(*this));
  co_await commands.add(std::make_unique<commands::pass::ls::Ls>(*this));
  co_await commands.add(std::make_unique<commands::pass::pending::Pending>());
  co_await commands.add(std::make_unique<commands::pass::reject::Reject>(*this));
}

}  // namespace zarnu_protocol::client
