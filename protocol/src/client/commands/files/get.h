// files_get: exports the current content of one tree file into a local file
// (Files::get).
#pragma once

#include "protocol/src/client/commands/command.h"
#include "protocol/src/client/files/files.h"

namespace zarnu_protocol::client::commands::files::get {

class Get final : public Command {
 public:
  explicit Get(client::files::Files files) : files_(std::move(files)) {}
  std::string_view name() const override { return "files_get"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

 private:
  client::files::Files files_;
};

}  // namespace zarnu_protocol::client::commands::files::get
