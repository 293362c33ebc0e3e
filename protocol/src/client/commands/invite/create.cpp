#include "protocol/src/client/commands/invite/create.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "common/src/random.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/helper/helper.h"

namespace zarnu_protocol::client::commands::invite::create {
namespace {

using zarnu_common::Err;

// What the code is made of besides the keeper's invite id.
struct Pending {
  std::string identity;
  std::string share_name;
  std::optional<types::InviteMasterKey> key;
};

// The name of the shared directory when the caller gave none.
Result<std::string> shared_directory_name(std::uint64_t eid) {
  auto entry = data::entry::select(eid);
  if (!entry.ok()) return Err(client::files::Error(std::move(entry).error()));
  if (!entry->has_value()) return Err(client::files::Error::data_inconsistency());
  return std::move((*entry)->name);
}

}  // namespace

boost::asio::awaitable<CommandResult> Create::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::InviteCreate>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto sid = helper::base58_to_bytes(p->sid);
  if (!sid.ok()) co_return Err(failure(sid.error()));

  auto pending = std::make_shared<Pending>();
  auto build = [p, pending](const ShareState& state, p2p::Request::Permissions permissions) -> Result<p2p::Request> {
    if (p->name) {
      pending->share_name = *p->name;
    } else {
      auto name = shared_directory_name(state.eid);
      if (!name.ok()) return Err(std::move(name).error());
      pending->share_name = std::move(*name);
    }
    // Two draws in this order: the sealing's randomness, then the key.
    const auto randomness = zarnu_common::random_array<32>();
    pending->key = types::InviteMasterKey::generate();
    pending->identity = state.cid;
    p2p::Request request;
    auto* invite = request.mutable_invite();
    *invite->mutable_permissions() = std::move(permissions);
    invite->set_expiration_time(0);
    invite->set_max_requests(0);
    invite->set_confirm(true);
    const auto sealed = state.group_secret_params.encrypt_blob(randomness, pending->key->serialize());
    invite->set_key(std::string(sealed.begin(), sealed.end()));
    return request;
  };
  auto response = co_await client_.send_share_request(*sid, std::move(build), p2p::Response::kInvite);
  if (!response.ok()) co_return Err(failure(response.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response Invite");
  messages::Invite invite;
  invite.set_identity(pending->identity);
  invite.set_id(response->invite().id());
  invite.set_share_name(pending->share_name);
  const auto key = pending->key->serialize();
  invite.set_key(std::string(key.begin(), key.end()));
  co_return std::make_unique<pass::InviteCreateOutput>(messages::invite_code(invite));
}

}  // namespace zarnu_protocol::client::commands::invite::create
