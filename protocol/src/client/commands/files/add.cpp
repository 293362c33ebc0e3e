/*
 * Runs files_add by awaiting the files handle; a client error becomes a command error with its
 * text unchanged.
 */
#include "protocol/src/client/commands/files/add.h"

#include "common/src/params.h"

namespace zarnu_protocol::client::commands::files::add {

boost::asio::awaitable<CommandResult> Add::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesAdd>(param);
  // Null means `param` did not convert to FilesAdd; the command then stops before any import
  // begins.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto added = co_await files_.add(p->source, p->dest);
  if (!added) co_return zarnu_common::Err(failure(std::move(added).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::add
