// pass_join: a newcomer whose pass was accepted fetches the sealed verdict
// from the keeper, opens it with the pass's RSA key and turns the share
// into a local one mounted below `path` (the tree root when absent).
//
// Nothing is written until the verdict has opened and decoded and the
// share is known to be new here (a share already held is E30007 with its
// root's path). Then client_identity, the sender key of the share's first
// distribution, the mount directory and the client_share row last: a
// failure before the last write leaves nothing that refers to the share
// (the mount directory is removed again), so the join can be repeated.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::join {

class Join final : public Command {
 public:
  explicit Join(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "pass_join"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::pass::join
