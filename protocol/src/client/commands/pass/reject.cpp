/*
 * Asks for a pass to be deleted: the share id picks the share to send through, the pass id travels
 * in the request, and the first step that fails ends the command with its error.
 */
#include "protocol/src/client/commands/pass/reject.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "protocol/src/client/helper/helper.h"

namespace zarnu_protocol::client::commands::pass::reject {

using zarnu_common::Err;

boost::asio::awaitable<CommandResult> Reject::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::PassReject>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto sid = helper::base58_to_bytes(p->sid);
  if (!sid.ok()) co_return Err(failure(sid.error()));

  // Handed to `send_share_request`, which supplies the permissions, so the pass id is decoded only
  // when this runs, after the share id was accepted. It captures the raw pointer `p`: `param` must
  // stay alive until then.
  auto build = [p](const ShareState&, p2p::Request::Permissions permissions) -> Result<p2p::Request> {
    auto pid = helper::base58_to_bytes(p->pid);
    if (!pid.ok()) return Err(std::move(pid).error());
    p2p::Request request;
    *request.mutable_pass_reject()->mutable_permissions() = std::move(permissions);
    request.mutable_pass_reject()->set_pid(std::string(pid->begin(), pid->end()));
    return request;
  };
  auto response = co_await client_.send_share_request(*sid, std::move(build), p2p::Response::kPassReject);
  if (!response.ok()) co_return Err(failure(response.error()));
  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response PassReject");
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::pass::reject
