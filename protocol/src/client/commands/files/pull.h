// files_pull: pulls every share that a tree path takes (whole names:
// sync::selects; the path need not name an entry) from its keeper:
// announcements, then changes, applied under the share's root
// (sync::pull_share). A share whose root was removed is passed over with
// the line "Skipped - share: SID   reason: TEXT"; any other failure ends
// the command with its text.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::pull {

class Pull final : public Command {
 public:
  explicit Pull(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "files_pull"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::files::pull
