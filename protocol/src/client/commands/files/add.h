// files_add: imports one local file into the tree, sealing its content into
// the IPFS node (Files::add).
#pragma once

#include "protocol/src/client/commands/command.h"
#include "protocol/src/client/files/files.h"

namespace zarnu_protocol::client::commands::files::add {

class Add final : public Command {
 public:
  explicit Add(client::files::Files files) : files_(std::move(files)) {}
  std::string_view name() const override { return "files_add"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  client::files::Files files_;
};

}  // namespace zarnu_protocol::client::commands::files::add
