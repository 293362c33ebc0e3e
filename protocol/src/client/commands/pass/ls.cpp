/*
 * Asks the keeper for the share's waiting passes, then decrypts them one by one on this side. The
 * request callback does double duty: it builds the request and also saves the group parameters,
 * which the loop needs after the exchange is over. The output keeps the order of the keeper's
 * answer, and an empty answer gives an empty list.
 */
#include "protocol/src/client/commands/pass/ls.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/helper/helper.h"

namespace zarnu_protocol::client::commands::pass::ls {
namespace {

using zarnu_common::Err;

// An unset text field reads as an empty string, so a name left out and a name given as "" both
// become absent, shown as null.
std::optional<std::string> unless_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

boost::asio::awaitable<CommandResult> Ls::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::PassLs>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto sid = helper::base58_to_bytes(p->sid);
  if (!sid.ok()) co_return Err(failure(sid.error()));

  // The passes are opened under the state the request was built with.
  std::vector<PassInfo> infos;
  // Stays null until the callback has run, so it may be dereferenced only after a successful
  // answer. Should the callback run more than once, the last state replaces the earlier one.
  std::shared_ptr<const groupcred::GroupSecretParams> params;
  auto build = [&params](const ShareState& state, p2p::Request::Permissions permissions) -> Result<p2p::Request> {
    params = std::make_shared<const groupcred::GroupSecretParams>(state.group_secret_params);
    p2p::Request request;
    *request.mutable_pass_list()->mutable_permissions() = std::move(permissions);
    return request;
  };
  auto response = co_await client_.send_share_request(*sid, std::move(build), p2p::Response::kPassList);
  if (!response.ok()) co_return Err(failure(response.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response PassList");
  for (const auto& pass : response->pass_list().pass()) {
    PassInfo info{libp2p::base58::encode(libp2p::as_bytes(pass.id())), std::nullopt, std::nullopt};
    auto content =
        Client::decrypt_pass_content(*params, libp2p::as_bytes(pass.key()), libp2p::as_bytes(pass.content()));
    // A failed decryption is logged and the loop goes on; info keeps its pid and the two absent
    // fields it was built with.
    if (content.ok()) {
      info.name = unless_empty(content->name());
      info.message = unless_empty(content->message());
    } else {
      zarnu_common::console::log(zarnu_common::console::Tag::Client,
                                 "Unreadable pass - pid: " + info.pid + "   " + content.error().text());
    }
    infos.push_back(std::move(info));
  }
  co_return std::make_unique<PassLsOutput>(std::move(infos));
}

}  // namespace zarnu_protocol::client::commands::pass::ls
