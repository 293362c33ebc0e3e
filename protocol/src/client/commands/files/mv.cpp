/*
 * Runs files_mv as one direct call into the local tree, with nothing awaited; the answer is
 * Success or the tree's error text.
 */
#include "protocol/src/client/commands/files/mv.h"

#include "common/src/params.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::mv {

boost::asio::awaitable<CommandResult> Mv::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesMv>(param);
  // A parameter that is not FilesMv is refused before the tree is touched.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto moved = client::files::mv(p->source, p->dest);
  if (!moved) co_return zarnu_common::Err(failure(std::move(moved).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::mv
