/*
 * Runs files_rm by handing the path to the tree's rm and turning its outcome into Success or a
 * failure text.
 */
#include "protocol/src/client/commands/files/rm.h"

#include "common/src/params.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::rm {

boost::asio::awaitable<CommandResult> Rm::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesRm>(param);
  // A parameter of another type ends here, before the tree is touched.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto removed = client::files::rm(p->path);
  if (!removed) co_return zarnu_common::Err(failure(std::move(removed).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::rm
