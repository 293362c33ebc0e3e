// files_rm: soft-removes an entry and its live subtree.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::rm {

class Rm final : public Command {
 public:
  std::string_view name() const override { return "files_rm"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::rm
