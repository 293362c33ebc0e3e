// Share creation, client side: the new share's keys and the creator's
// member and sender keys, then the client's rows of the share.
//
// The rows go in an order that keeps a failure harmless: client_identity
// and the creator's client_distribution row are found only through the
// share, so they come first, and client_share, which makes the entry a
// share's root, comes last. A creation that fails half way leaves rows
// nothing refers to, and its retry makes a new share.
#include "libp2p/src/base58.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/data/identity.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/client/sender_keys/distribution.h"
#include "protocol/src/client/sender_keys/my_distribution.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::client {

using zarnu_common::Err;

boost::asio::awaitable<Result<std::pair<keeper::handler::ShareCreateRequest, data::Share>>>
Client::create_share_request(std::string_view path) const {
  auto entry = files::entries::get(path);
  if (!entry) co_return Err(error::Error(std::move(entry).error()));
  auto existing = data::share::select_by_eid(entry->id);
  if (!existing) co_return Err(error::Error(std::move(existing).error()));
  // Any kind of entry may become a share's root, but only once.
  if (*existing) co_return Err(error::Error::share_exists(std::string(path)));

  auto master = types::ShareMasterKey::generate();
  const auto group = master.derive_params();
  const auto user = helper::generate_secret();
  auto distributions = co_await my_distribution::generate();
  if (!distributions) co_return Err(std::move(distributions).error());
  auto& [first_distr, my_distr] = *distributions;
  auto share = data::Share::make(group.group_id(), std::move(master), user, std::move(first_distr), std::move(my_distr),
                                 entry->id);

  const auto uid = group.encrypt_aci(helper::aci_from_secret(user));
  keeper::handler::ShareCreateRequest request{group.public_params().serialize(), uid.serialize()};
  co_return std::pair{std::move(request), std::move(share)};
}

boost::asio::awaitable<Result<commands::share::ShareInfo>> Client::handle_share_response(data::Share share,
                                                                                         std::string cid) const {
  auto identity = data::identity::insert(data::identity::Identity::make(share.sid, std::move(cid)));
  if (!identity) co_return Err(error::Error(std::move(identity).error()));
  // The creator reads its own events like any member's: its own chain is
  // stored as a received one too.
  auto stored = co_await distribution::store(share.first_distr);
  if (!stored) co_return Err(std::move(stored).error());
  auto inserted = data::share::insert(share);
  if (!inserted) co_return Err(error::Error(std::move(inserted).error()));
  auto path = files::entries::get_path(share.eid);
  if (!path) co_return Err(error::Error(std::move(path).error()));
  co_return commands::share::ShareInfo{libp2p::base58::encode(share.sid), std::move(*path)};
}

}  // namespace zarnu_protocol::client
