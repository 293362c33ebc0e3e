// pass_reject: a member asks the share's keeper to delete a pass. A later
// pass_join of it gets the keeper's E32201; the newcomer's own client_pass
// row stays. Nothing is written locally.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::reject {

class Reject final : public Command {
 public:
  explicit Reject(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "pass_reject"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::pass::reject
