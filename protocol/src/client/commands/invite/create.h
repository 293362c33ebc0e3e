// invite_create: a member asks the share's keeper to record a new invite
// and hands out the invite code, the Base58 text of a client Invite
// {keeper identity name, invite id, share name, invite master key}.
//
// The keeper keeps the invite master key sealed under the share's group
// secret parameters, so that every member, and only members, can open the
// passes filed under the invite. Nothing is written locally: each call
// makes a new invite with its own id and key, and earlier codes stay good.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::invite::create {

class Create final : public Command {
 public:
  explicit Create(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "invite_create"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::invite::create
