// files_diff: the files below a tree path that are not in step with the
// keeper (status Add, Mod or Del), removed ones included, depth first in
// the store's order. It only reads the local tree.
#pragma once

#include <string>
#include <vector>

#include "protocol/src/client/commands/command.h"
#include "protocol/src/client/commands/files/outputs.h"
#include "protocol/src/client/data/entry.h"

namespace zarnu_protocol::client::commands::files::diff {

class Diff final : public Command {
 public:
  std::string_view name() const override { return "files_diff"; }
  boost::asio::awaitable<CommandResult> execute(const Param* param) const override;

  // Appends the rows of `entry`, whose absolute path is `path`: one for a
  // file, whatever its status; for a directory or the root, those of
  // every file below it that is not Sync.
  static Result<zarnu_common::Unit> collect(std::vector<DiffInfo>& list, const std::string& path,
                                            const data::Entry& entry);
};

}  // namespace zarnu_protocol::client::commands::files::diff
