// The three commands of IPFS node control.
#pragma once

#include "common/src/commands.h"
#include "ipfs/src/ipfs.h"

namespace zarnu_ipfs::commands {

namespace init {
// Has Kubo create its repository "repo", then rewrites its configuration.
class Init final : public zarnu_common::commands::Command {
 public:
  std::string_view name() const override { return "ipfs_init"; }
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;
};
}  // namespace init

namespace daemon_start {
// Makes the API client from "repo/config", runs the Kubo daemon unless
// ours still runs, and puts the client in the slot once the node at the
// API address has answered as the repository's own.
class DaemonStart final : public zarnu_common::commands::Command {
 public:
  DaemonStart(daemon::Daemon daemon, std::shared_ptr<PeerSlot> peer)
      : daemon_(std::move(daemon)), peer_(std::move(peer)) {}
  std::string_view name() const override { return "ipfs_daemon_start"; }
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;

 private:
  boost::asio::awaitable<zarnu_common::commands::CommandResult> start() const;

  daemon::Daemon daemon_;
  std::shared_ptr<PeerSlot> peer_;
};
}  // namespace daemon_start

namespace daemon_stop {
class DaemonStop final : public zarnu_common::commands::Command {
 public:
  DaemonStop(daemon::Daemon daemon, std::shared_ptr<PeerSlot> peer)
      : daemon_(std::move(daemon)), peer_(std::move(peer)) {}
  std::string_view name() const override { return "ipfs_daemon_stop"; }
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;

 private:
  daemon::Daemon daemon_;
  std::shared_ptr<PeerSlot> peer_;  // kept as the other commands keep it; never used
};
}  // namespace daemon_stop

}  // namespace zarnu_ipfs::commands
