// pass_accept: a member admits a newcomer. It fetches the pass from the
// share's keeper, opens it with the share's keys, seals a verdict (the
// share master key and the share's first distribution) to the newcomer's
// RSA key, and asks the keeper to record the newcomer as a member (role 3)
// and to keep the verdict with the pass. Nothing is written locally.
//
// The newcomer's own distribution in the pass is not handed on here: every
// member announces its sender key with its pushes.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::accept {

class Accept final : public Command {
 public:
  explicit Accept(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "pass_accept"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::pass::accept
