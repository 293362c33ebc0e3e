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

// A code longer than pass_create reads would be issued for nothing, and
// encoding a long one takes time quadratic in its length: such an invite
// is refused with the error pass_create would give its code.
Result<zarnu_common::Unit> code_fits(const messages::Invite& invite) {
  const std::size_t longest = messages::longest_code_for(invite.ByteSizeLong());
  if (longest <= messages::kLongestInviteCode) return zarnu_common::Unit{};
  return Err(error::Error(libp2p::base58::Error{.kind = libp2p::base58::Error::Kind::TooLong,
                                                .character = 0,
                                                .index = longest,
                                                .limit = messages::kLongestInviteCode}));
}

// The invite a code is made of.
messages::Invite invite_of(const Pending& pending, std::string id) {
  messages::Invite invite;
  invite.set_identity(pending.identity);
  invite.set_id(std::move(id));
  invite.set_share_name(pending.share_name);
  const auto key = pending.key->serialize();
  invite.set_key(std::string(key.begin(), key.end()));
  return invite;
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
    // Before the keeper files an invite, with an id as long as the
    // keeper's own.
    if (auto fits = code_fits(invite_of(*pending, std::string(32, '\xff'))); !fits) return Err(std::move(fits).error());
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
  const auto invite = invite_of(*pending, response->invite().id());
  // A keeper's id may be longer than its own.
  if (auto fits = code_fits(invite); !fits) co_return Err(failure(fits.error()));
  co_return std::make_unique<pass::InviteCreateOutput>(messages::invite_code(invite));
}

}  // namespace zarnu_protocol::client::commands::invite::create
