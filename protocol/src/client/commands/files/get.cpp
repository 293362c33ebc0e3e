/*
 * Runs files_get by awaiting the files handle with the tree source and local destination, and
 * reports a failure with the client error's text unchanged.
 */
#include "protocol/src/client/commands/files/get.h"

#include "common/src/params.h"

namespace zarnu_protocol::client::commands::files::get {

boost::asio::awaitable<CommandResult> Get::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesGet>(param);
  // A parameter of another type ends here, before any export starts.
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto copied = co_await files_.get(p->source, p->dest);
  if (!copied) co_return zarnu_common::Err(failure(std::move(copied).error()));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::get
