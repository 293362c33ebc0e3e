// pass_pending: the ids of every pass this daemon filed, from its own store
// alone, in filing order. A pass stays listed after it was joined,
// accepted or rejected: nothing removes client_pass rows.
#pragma once

#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::pass::pending {

class Pending final : public Command {
 public:
  std::string_view name() const override { return "pass_pending"; }
  // Any parameter is ignored.
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;
};

}  // namespace zarnu_protocol::client::commands::pass::pending
