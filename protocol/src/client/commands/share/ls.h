// share_ls: every share this member knows, created or joined, in the order
// of their rows, each with its id and the current path of its root. It
// reads the local store only: no share is loaded and no keeper asked, and
// any parameter is ignored.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::share::ls {

class Ls final : public Command {
 public:
  std::string_view name() const override { return "share_ls"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::share::ls
