// files_mkdir: makes a directory, and with recursive its missing parents.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::mkdir {

class Mkdir final : public Command {
 public:
  std::string_view name() const override { return "files_mkdir"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::mkdir
