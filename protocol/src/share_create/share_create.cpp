/*
 * Runs the command in three awaited steps: the client makes the keeper's request and its own
 * share, the keeper answers with a `cid`, and the client stores the share under it. The first step
 * to fail ends the run with its error.
 */
#include "protocol/src/share_create/share_create.h"

namespace zarnu_protocol::share_create {

using client::commands::share::ShareCreateOutput;
using client::commands::share::ShareInfo;
using zarnu_common::Err;
namespace commands = zarnu_common::commands;

boost::asio::awaitable<commands::CommandResult> ShareCreateCommand::execute(const commands::Param* param) const {
  const auto* p = commands::param_as<zarnu_common::params::ShareCreate>(param);
  if (p == nullptr) co_return Err(commands::Error::unexpected_param());
  auto info = co_await run(*p);
  if (!info) co_return Err(commands::Error::message(info.error().text()));
  co_return std::make_unique<ShareCreateOutput>(std::move(*info));
}

boost::asio::awaitable<zarnu_common::Result<ShareInfo, error::Error>> ShareCreateCommand::run(
    const zarnu_common::params::ShareCreate& param) const {
  auto made = co_await client_.create_share_request(param.path);
  if (!made) co_return Err(error::Error(std::move(made).error()));
  // Both names refer into `made`: the request is moved out to the keeper while the share waits in
  // this frame for the answer.
  auto& [request, share] = *made;
  auto cid = co_await keeper_.create_share(std::move(request));
  if (!cid) co_return Err(error::Error(std::move(cid).error()));
  auto info = co_await client_.handle_share_response(std::move(share), std::move(*cid));
  if (!info) co_return Err(error::Error(std::move(info).error()));
  co_return std::move(*info);
}

}  // namespace zarnu_protocol::share_create
