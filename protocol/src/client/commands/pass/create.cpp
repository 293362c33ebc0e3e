/*
 * Turns an invite code into a filed pass in a fixed order: decode the code, generate the secrets,
 * seal the content, ask the keeper, store the row. Each generated secret has a public half that
 * goes into the pass content and a private half that stays in the local row: the member secret and
 * its aci, the sender key and its distribution, the RSA pair. The row is what pass_join later
 * reads by pass id, so the private halves must come from the same run as the content that was
 * sent.
 */
#include "protocol/src/client/commands/pass/create.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/pass/newcomer.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/data/pass.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/client/rsa/rsa.h"
#include "protocol/src/client/sender_keys/my_distribution.h"

namespace zarnu_protocol::client::commands::pass::create {
namespace {

using zarnu_common::Err;

// An invite code as pass_create reads it: E30003 for text that is not
// Base58 (or too long to decode), E30004 for bytes that are no Invite,
// E30012 for a key field under 32 bytes.
Result<std::pair<messages::Invite, types::InviteMasterKey>> read_code(std::string_view code) {
  auto invite = messages::read_invite_code(code);
  if (!invite.ok()) {
    // The error is a variant, so the visitor turns whichever alternative it holds into the common
    // error type. The lambda names its return type because each alternative must yield the same
    // Result.
    return std::visit(
        [](const auto& e) -> Result<std::pair<messages::Invite, types::InviteMasterKey>> {
          return Err(error::Error(e));
        },
        invite.error());
  }
  auto key = types::InviteMasterKey::deserialize(libp2p::as_bytes(invite->key()));
  if (!key.ok()) return Err(key.error());
  return std::pair{std::move(*invite), std::move(*key)};
}

// Copies without a length check: the caller must have made sure of at most 32 bytes, and a shorter
// input would leave zeros at the end. The call sites below run after a test for exactly 32.
helper::Key32 key32(const std::string& bytes) {
  helper::Key32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

boost::asio::awaitable<CommandResult> Create::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::PassCreate>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto code = read_code(p->invite);
  if (!code.ok()) co_return Err(failure(code.error()));
  auto& [invite, invite_key] = *code;

  const auto user = helper::generate_secret();
  // Only this derived id goes into the pass; the secret itself is kept in the row, and pass_join
  // puts it into the share's row.
  const auto aci = helper::aci_from_secret(user);
  auto distribution = co_await my_distribution::generate();
  if (!distribution.ok()) co_return Err(failure(distribution.error()));
  auto& [first_distr, my_distr] = *distribution;
  // The costliest step, before any network use: a later failure for lack
  // of a node or a keeper has already spent it.
  const auto rsa_key = co_await rsa::generate();
  const auto public_key = zarnu_common::compact::to_bytes(rsa_key.public_key());
  const auto private_key = zarnu_common::compact::to_bytes(rsa_key);

  messages::PassContent content;
  content.set_uid(std::string(aci.begin(), aci.end()));
  // A missing name or message is sent as an empty string, which pass_ls turns back into an absent
  // value.
  content.set_name(p->name.value_or(""));
  content.set_message(p->message.value_or(""));
  *content.mutable_first_distr() = first_distr;
  content.set_key(std::string(public_key.begin(), public_key.end()));
  const auto sealed = Client::encrypt_pass_content(invite_key, content);

  p2p::Request request;
  request.mutable_pass()->set_iid(invite.id());
  request.mutable_pass()->set_content(std::string(sealed.begin(), sealed.end()));

  auto response = co_await ask_as_newcomer(client_, invite.identity(), std::move(request), p2p::Response::kPass);
  if (!response.ok()) co_return Err(failure(response.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response Pass");
  const auto& pid = response->pass().id();
  // Both ids must be exactly 32 bytes before key32 copies them into fixed arrays. The keeper has
  // already answered by now, so a mismatch ends the command with no local row for the pass.
  if (pid.size() != 32 || invite.id().size() != 32) co_return Err(failure(error::Error::data_conversion()));
  data::pass::Pass row;
  row.pid = key32(pid);
  row.iid = key32(invite.id());
  row.identity = invite.identity();
  row.user = user;
  row.my_distr = std::move(my_distr);
  row.share_name = invite.share_name();
  row.key = private_key;
  // Until this insert succeeds, the private halves exist only in this coroutine, and without them
  // the verdict cannot be opened.
  auto stored = data::pass::insert(row);
  if (!stored.ok()) co_return Err(failure(error::Error(std::move(stored).error())));
  co_return std::make_unique<PassCreateOutput>(libp2p::base58::encode(row.pid));
}

}  // namespace zarnu_protocol::client::commands::pass::create
