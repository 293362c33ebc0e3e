// files_push: marks the subtree at a tree path Sync, then pushes every share
// that the path takes (whole names: sync::selects) to its keeper: the
// member's announcement, then the versions made here since the share's
// sync time (sync::push_share). A share whose root was removed is passed
// over with the line "Skipped - share: SID   reason: TEXT". A share whose
// send fails keeps its sync time and the others are pushed all the same;
// the command then answers Failure with the first such failure's text.
#pragma once

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/command.h"

namespace zarnu_protocol::client::commands::files::push {

class Push final : public Command {
 public:
  explicit Push(Client client) : client_(std::move(client)) {}
  std::string_view name() const override { return "files_push"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  Client client_;
};

}  // namespace zarnu_protocol::client::commands::files::push
