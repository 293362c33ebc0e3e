// pass_create: a newcomer files a join request (a pass) with the keeper
// named in an invite code, without any credential, and keeps what it needs
// to join later: a member secret for the share, a sender key and an RSA
// key pair for the verdict.
//
// The pass content is sealed under the invite master key from the code, so
// the keeper cannot read it and only members of the share can. Nothing is
// sent before every local step has succeeded, and the client_pass row is
// written only after the keeper answered with the pass id; one daemon can
// file one pass per invite code (the second fails at the insert with
// E30000).
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::create {

class Create final : public Command {
 public:
  explicit Create(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "pass_create"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::pass::create
