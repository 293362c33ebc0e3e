// files_ls: the live children of a tree entry.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::ls {

class Ls final : public Command {
 public:
  std::string_view name() const override { return "files_ls"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::ls
