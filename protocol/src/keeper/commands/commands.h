// The keeper commands: keeper_start, keeper_stop and keeper_status run the
// keeper daemon; they take no parameter (one given is ignored). A failure
// leaves as a command error whose text is the keeper error's.
#pragma once

#include <string>
#include <string_view>

#include "common/src/commands.h"
#include "protocol/src/keeper/error.h"
#include "protocol/src/keeper/keeper.h"

namespace zarnu_protocol::keeper::commands {

using zarnu_common::commands::Command;
using zarnu_common::commands::CommandResult;
using zarnu_common::commands::Param;

// keeper_status's output: "Running" or "Stopped". Written as that text
// ({"KeeperStatusOutput": "Running"}); debug form KeeperStatusOutput("Running").
class KeeperStatusOutput final : public zarnu_common::commands::OutputRecord<KeeperStatusOutput> {
 public:
  explicit KeeperStatusOutput(std::string status) : status_(std::move(status)) {}

  const std::string& status() const { return status_; }
  std::string debug() const override;
  nlohmann::json value() const override { return status_; }
  std::string_view tag_name() const override { return "KeeperStatusOutput"; }

 private:
  std::string status_;
};

// Success, or the command error carrying the keeper error's text.
inline CommandResult success_or_failure(const daemon::Result<daemon::Unit>& outcome) {
  if (!outcome) return zarnu_common::Err(zarnu_common::commands::Error::message(error::Error(outcome.error()).text()));
  return std::unique_ptr<zarnu_common::commands::Output>(std::make_unique<zarnu_common::commands::Success>());
}

// What the three command objects share: a clone of the process's keeper.
class KeeperCommand : public Command {
 public:
  explicit KeeperCommand(Keeper keeper) : keeper_(std::move(keeper)) {}

 protected:
  Keeper keeper_;
};

class KeeperStart final : public KeeperCommand {
 public:
  using KeeperCommand::KeeperCommand;
  std::string_view name() const override { return "keeper_start"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

class KeeperStop final : public KeeperCommand {
 public:
  using KeeperCommand::KeeperCommand;
  std::string_view name() const override { return "keeper_stop"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

class KeeperStatus final : public KeeperCommand {
 public:
  using KeeperCommand::KeeperCommand;
  std::string_view name() const override { return "keeper_status"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::keeper::commands
