#include "ipfs/src/commands.h"

#include <sys/stat.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>

#include "common/src/blocking_pool.h"
#include "common/src/own_files.h"
#include "ipfs/src/own_node.h"

namespace zarnu_ipfs::commands {

namespace asio = boost::asio;
using zarnu_common::Err;
using zarnu_common::commands::CommandResult;
using zarnu_common::commands::Error;
using zarnu_common::commands::Param;
using zarnu_common::commands::Success;

namespace {

CommandResult failure(const error::Error& e) { return Err(Error::message(e.text())); }

}  // namespace

asio::awaitable<CommandResult> init::Init::execute(const Param*) const {
  // The repository holds the node's identity, its keys and the user's
  // sealed blocks: it is made here, its user's alone, before the node
  // fills it (a node makes it open to every account that may enter the
  // working directory). One there already must be the user's own folder,
  // not a link to where another account would find what the node writes;
  // what it holds is then the node's to judge.
  if (::mkdir("repo", S_IRWXU) != 0) {
    if (errno != EEXIST) co_return failure(error::Error::io(errno));
    if (auto own = zarnu_common::own_files::check_repo(); !own) {
      co_return failure(error::Error::foreign_repo(own.error()));
    }
  }
  auto child = process::spawn("kubo/ipfs", {"--repo-dir", "repo", "init"}, process::Streams::Pipe);
  if (!child) co_return failure(error::Error::io(child.error()));
  helper::print_out(std::move(child->out), false);
  helper::print_out(std::move(child->err), true);
  const pid_t pid = child->pid;
  // Waiting for init and rewriting what it made are one job: a caller that
  // hangs up meanwhile must not leave init's own settings in place, where a
  // second ipfs_init could no longer replace them. The rewrite reads,
  // syncs and renames: disk work, kept off the runtime.
  auto finish = [pid]() -> std::optional<error::Error> {
    auto status = process::wait(pid);
    if (!status) return error::Error::io(status.error());
    if (*status != 0) return error::Error::config_exists();
    auto setup = config::setup();
    if (!setup) return error::Error::config(setup.error());
    return std::nullopt;
  };
  auto failed = co_await zarnu_common::run_blocking(std::move(finish));
  if (failed) co_return failure(*failed);
  co_return std::make_unique<Success>();
}

asio::awaitable<CommandResult> daemon_start::DaemonStart::execute(const Param*) const {
  // A start abandoned by its caller (who hung up) must end as an attended
  // one does, with the node shown to be ours and in the slot, or killed: a
  // node left running outside the slot answers nobody, and every command
  // that needs the node would fail until the next start. So the start runs
  // to its end; the call's later waits can be cancelled again after it.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto result = co_await start();
  co_await asio::this_coro::reset_cancellation_state();
  co_return result;
}

asio::awaitable<CommandResult> daemon_start::DaemonStart::start() const {
  auto made = peer::Peer::make();
  if (!made) co_return failure(error::Error::api_address(made.error()));
  // Requests go only to a node that has shown itself to be the
  // repository's own; after a failed start no node of ours runs.
  auto fill_slot = [this](std::optional<peer::Peer> peer) {
    std::unique_lock guard(peer_->lock);
    peer_->peer = std::move(peer);
  };
  auto started = daemon_.start();
  if (!started) {
    fill_slot(std::nullopt);
    co_return failure(started.error());
  }
  auto answered = co_await daemon::await_own_node(daemon_, *started, made->base());
  if (!answered) {
    fill_slot(std::nullopt);
    co_return failure(answered.error());
  }
  fill_slot(std::move(*made));
  co_return std::make_unique<Success>();
}

asio::awaitable<CommandResult> daemon_stop::DaemonStop::execute(const Param*) const {
  auto stopped = daemon_.stop();
  if (!stopped) co_return failure(stopped.error());
  co_return std::make_unique<Success>();
}

}  // namespace zarnu_ipfs::commands
