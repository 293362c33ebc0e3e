/*
 * Runs files_stat by looking up one entry at the path and answering with it, reshaped for display,
 * or with the lookup's failure.
 */
#include "protocol/src/client/commands/files/stat.h"

#include "common/src/params.h"
#include "protocol/src/client/commands/files/outputs.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::stat {

boost::asio::awaitable<CommandResult> Stat::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesStat>(param);
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto entry = client::files::stat(p->path);
  if (!entry) co_return zarnu_common::Err(failure(std::move(entry).error()));
  // The same FileInfo form serves files_ls, so both commands show an entry alike.
  co_return std::make_unique<FilesStatOutput>(FileInfo::from(*entry));
}

}  // namespace zarnu_protocol::client::commands::files::stat
