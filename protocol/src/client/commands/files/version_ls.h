// files_version_ls: every stored version of one file, newest first.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::version_ls {

class VersionLs final : public Command {
 public:
  std::string_view name() const override { return "files_version_ls"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::version_ls
