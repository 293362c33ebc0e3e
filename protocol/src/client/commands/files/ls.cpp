/*
 * Runs files_ls: reads the children of a path from the local tree and turns each into an output
 * row, keeping the order the tree returned.
 */
#include "protocol/src/client/commands/files/ls.h"

#include "common/src/params.h"
#include "protocol/src/client/commands/files/outputs.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::ls {

boost::asio::awaitable<CommandResult> Ls::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesLs>(param);
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto children = client::files::ls(p->path);
  // Only a failed lookup is an error; an entry with no children yields an output with an empty
  // list.
  if (!children) co_return zarnu_common::Err(failure(std::move(children).error()));
  std::vector<FileInfo> infos;
  infos.reserve(children->size());
  for (const auto& child : *children) infos.push_back(FileInfo::from(child));
  co_return std::make_unique<FilesLsOutput>(std::move(infos));
}

}  // namespace zarnu_protocol::client::commands::files::ls
