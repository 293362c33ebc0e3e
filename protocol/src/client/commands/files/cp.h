// files_cp: copies an entry to a new tree path; a file keeps sharing its
// current content.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::cp {

class Cp final : public Command {
 public:
  std::string_view name() const override { return "files_cp"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::files::cp
