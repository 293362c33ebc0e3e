// The keeper's identity record, published under its own IPNS key so that
// its name stays the same for as long as the IPFS repository keeps the key:
// shares hand the name out once and clients resolve it at every load.
#include <algorithm>

#include "common/src/console.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"
#include "protocol/src/keeper/identity/identity.h"

namespace zarnu_protocol::keeper::handler {
namespace {

constexpr const char* kKeyName = "zarnu_keeper";

}  // namespace

Handler::Reply<Unit> Handler::publish_identity(libp2p::PeerId peer, libp2p::Multiaddr address, bool relay) const {
  // Written for the whole publication: a share created meanwhile gets the
  // new name, and no credential is issued or checked half-way.
  auto guard = co_await state_->lock.write();
  auto api = ipfs_.peer();
  if (!api) co_return Err(std::move(api).error());

  identity::Identity record;
  record.set_addr(address.to_string());
  record.set_relay(relay);
  record.set_id(peer.to_base58());
  record.set_params(support::text(state_->state.server_public_params.serialize()));

  auto keys = co_await api->key.list();
  if (!keys) co_return Err(zarnu_ipfs::error::Error::api(keys.error()));
  const bool present = std::any_of(keys->begin(), keys->end(), [](const auto& k) { return k.name == kKeyName; });
  if (!present) {
    // The key pair that comes back is not needed: publishing names the key.
    auto made = co_await api->key.gen(kKeyName);
    if (!made) co_return Err(zarnu_ipfs::error::Error::api(made.error()));
  }
  auto added = co_await api->basic.add(support::text(identity::encode(record)));
  if (!added) co_return Err(zarnu_ipfs::error::Error::api(added.error()));
  auto published = co_await api->name.publish(added->hash, kKeyName);
  if (!published) co_return Err(zarnu_ipfs::error::Error::api(published.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Keeper, "Identity - cid: " + published->name);
  state_->state.identity_cid = published->name;
  co_return Unit{};
}

}  // namespace zarnu_protocol::keeper::handler
