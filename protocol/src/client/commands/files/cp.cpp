/*
 * Runs files_cp as one direct call into the local tree, with nothing awaited; the answer is
 * Success or the tree's error text.
 */
#include "protocol/src/client/commands/files/cp.h"

#include "common/src/params.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::cp {

boost::asio::awaitable<CommandResult> Cp::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesCp>(param);
  // A parameter that is not FilesCp is refused before the tree is touched.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto copied = client::files::cp(p->source, p->dest);
  if (!copied) co_return zarnu_common::Err(failure(std::move(copied).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::cp
