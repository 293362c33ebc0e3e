/*
 * Runs files_mkdir as one direct call into the local tree, with nothing awaited; the tree code
 * alone decides what `recursive` changes.
 */
#include "protocol/src/client/commands/files/mkdir.h"

#include "common/src/params.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_protocol::client::commands::files::mkdir {

boost::asio::awaitable<CommandResult> Mkdir::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesMkdir>(param);
  // A parameter that is not FilesMkdir is refused before any directory is made.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto made = client::files::mkdir(p->path, p->recursive);
  if (!made) co_return zarnu_common::Err(failure(std::move(made).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::mkdir
