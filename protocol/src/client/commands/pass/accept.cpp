/*
 * Runs two exchanges with the keeper in a row: the first fetches the pass by its id, the second
 * sends the answer built from it. Both requests come from callbacks that send_share_request runs
 * with the share state and permissions. The second callback hands its own state to accept_request,
 * so opening the pass, encrypting the member id and filling the verdict all use that one state. A
 * failure in accept_request is returned in place of a request, so nothing is recorded for a pass
 * that does not open.
 */
#include "protocol/src/client/commands/pass/accept.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/client/commands/pass/verdict.h"
#include "protocol/src/client/helper/helper.h"

namespace zarnu_protocol::client::commands::pass::accept {
namespace {

using zarnu_common::Err;

// Every member admitted by a pass; the creator's row carries 254.
constexpr std::uint64_t kMemberRole = 3;

// The PassAccept request from the pass as the keeper returned it, under
// the state the request is built with.
Result<p2p::Request> accept_request(const ShareState& state, p2p::Request::Permissions permissions,
                                    const p2p::Response::PassInfo& pass) {
  auto content = Client::decrypt_pass_content(state.group_secret_params, libp2p::as_bytes(pass.key()),
                                              libp2p::as_bytes(pass.content()));
  if (!content.ok()) return Err(std::move(content).error());
  // The id is copied into a fixed 16-byte array next, so another length must stop here: 17 bytes
  // would write past its end, and 15 would leave a zero tail and name a different member.
  if (content->uid().size() != 16) return Err(error::Error::data_conversion());
  groupcred::Aci aci{};
  std::copy(content->uid().begin(), content->uid().end(), aci.begin());
  // The request carries the newcomer's id encrypted under the group's parameters, not the plain
  // bytes found in the pass.
  const auto uid = state.group_secret_params.encrypt_aci(aci).serialize();

  messages::Verdict verdict;
  // The group master key enters the request only inside the verdict, which is sealed to the public
  // key from the pass content before it is attached.
  const auto master = state.group_secret_params.master_key().serialize();
  verdict.set_master(std::string(master.begin(), master.end()));
  *verdict.mutable_first_distr() = state.first_distr;
  auto sealed = encrypt_verdict(libp2p::as_bytes(content->key()), verdict);
  if (!sealed.ok()) return Err(std::move(sealed).error());

  p2p::Request request;
  auto* accept = request.mutable_pass_accept();
  *accept->mutable_permissions() = std::move(permissions);
  accept->set_pid(pass.id());
  accept->set_uid(std::string(uid.begin(), uid.end()));
  accept->set_role(kMemberRole);
  accept->set_verdict(std::string(sealed->begin(), sealed->end()));
  return request;
}

}  // namespace

boost::asio::awaitable<CommandResult> Accept::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::PassAccept>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto sid = helper::base58_to_bytes(p->sid);
  if (!sid.ok()) co_return Err(failure(sid.error()));

  // The pass id is decoded inside the callback, so a malformed one comes back through
  // send_share_request as its error. The callback holds the raw parameter pointer, which must stay
  // valid across the await.
  auto info_request = [p](const ShareState&, p2p::Request::Permissions permissions) -> Result<p2p::Request> {
    auto pid = helper::base58_to_bytes(p->pid);
    if (!pid.ok()) return Err(std::move(pid).error());
    p2p::Request request;
    *request.mutable_pass_info()->mutable_permissions() = std::move(permissions);
    request.mutable_pass_info()->set_pid(std::string(pid->begin(), pid->end()));
    return request;
  };
  auto info = co_await client_.send_share_request(*sid, std::move(info_request), p2p::Response::kPassInfo);
  if (!info.ok()) co_return Err(failure(info.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response PassInfo");
  // This is a copy held in the coroutine frame; the callback below refers to it while the second
  // exchange is suspended.
  const auto pass = info->pass_info();
  auto build = [&pass](const ShareState& state, p2p::Request::Permissions permissions) {
    return accept_request(state, std::move(permissions), pass);
  };
  auto accepted = co_await client_.send_share_request(*sid, std::move(build), p2p::Response::kPassAccept);
  if (!accepted.ok()) co_return Err(failure(accepted.error()));
  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response PassAccept");
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::pass::accept
