// files_stat: one tree entry.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::stat {

// Has no fields, so runs share nothing through the object.
class Stat final : public Command {
 public:
  std::string_view name() const override { return "files_stat"; }
  // Its body awaits nothing, so once started it runs straight to its answer.
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::stat
