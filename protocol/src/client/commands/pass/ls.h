// pass_ls: a member lists the passes waiting at the share's keeper (filed
// under any invite of the share, no verdict yet), each opened with the
// share's keys to show the newcomer's name and message.
//
// A pass that cannot be opened (filed with an altered invite code, say)
// does not hide the others: it is listed with name and message null, and a
// Client line names its pid and why, so that a member can still reject it.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::ls {

class Ls final : public Command {
 public:
  explicit Ls(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "pass_ls"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::pass::ls
