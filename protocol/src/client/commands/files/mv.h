// files_mv: moves and renames an entry to a new tree path.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::mv {

class Mv final : public Command {
 public:
  std::string_view name() const override { return "files_mv"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::mv
