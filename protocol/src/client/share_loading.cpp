// Loading a share, and the keeper exchanges of the commands over it.
#include "common/src/console.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/credential/credential.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/keeper/handler/error.h"
#include "protocol/src/p2p/request_response.h"

namespace zarnu_protocol::client {

using zarnu_common::Err;
using zarnu_common::Unit;
namespace console = zarnu_common::console;

namespace {

// Answers after which the keeper has not acted on the request, so that it
// can be sent again: a presentation it no longer accepts, or a keeper no
// longer at the peer id the item was loaded with.
bool keeper_did_not_act(const std::string& desc) {
  // Both texts are compared whole against the desc of an error response, so a change of their
  // wording on one side alone makes this false and the request is no longer repeated.
  return desc == keeper::handler::Error::verification().text() ||
         desc == p2p::failure_text(p2p::OutboundFailureKind::DialFailure);
}

std::string bytes_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The request `build` makes with the permissions of the item's state, under
// the state's read lock.
boost::asio::awaitable<Result<p2p::Request>> build_request(const ShareItem& item, const Client::BuildRequest& build) {
  // The guard lives until `build` has returned, so permissions and request come from one state; it
  // is gone before anything is sent.
  auto guard = co_await item.state->lock.read();
  auto permissions = Client::create_permissions(item.state->value);
  if (!permissions) co_return Err(std::move(permissions.error()));
  co_return build(item.state->value, std::move(*permissions));
}

}  // namespace

// Resolves the name to a path, reads the record there and decodes it. Each of the two network
// steps gets the full kIdentityLookupTimeout, so together they may take twice that.
boost::asio::awaitable<Result<keeper::identity::Identity>> Client::get_identity(std::string name) const {
  auto peer = ipfs_.peer();
  if (!peer) co_return Err(error::Error(std::move(peer.error())));
  auto path = co_await peer->name.resolve(name, kIdentityLookupTimeout);
  if (!path) co_return Err(error::Error(zarnu_ipfs::error::Error::api(path.error())));
  // One byte more than a record may have, so that a longer one is seen.
  auto bytes = co_await peer->basic.cat_range(*path, 0, keeper::identity::kMaxBytes + 1, kIdentityLookupTimeout);
  if (!bytes) co_return Err(error::Error(zarnu_ipfs::error::Error::api(bytes.error())));
  auto record = keeper::identity::decode(libp2p::as_bytes(*bytes));
  if (!record) co_return Err(error::Error(record.error()));
  console::log(console::Tag::Client, "Keeper - cid: " + name + "   addr: " + record->addr() + "   id: " + record->id());
  co_return std::move(*record);
}

// The keeper's record comes first because both its parameters and the target of the two
// connections are taken from it. The item returned has no presentation yet: credential::load must
// run on it before create_permissions can succeed.
boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> Client::create_share_item(
    data::Share share, data::identity::Identity identity) const {
  auto record = co_await get_identity(identity.cid);
  if (!record) co_return Err(std::move(record.error()));
  auto keeper_public = types::KeeperPublic::deserialize(libp2p::as_bytes(record->params()));
  if (!keeper_public) co_return Err(error::Error(keeper_public.error()));
  auto group_secret_params = share.master.derive_params();
  auto group_public_params = group_secret_params.public_params();
  // The values follow the field order of ShareState. group_public_params is derived beforehand
  // because group_secret_params is moved away here; share.user is only read, since the member
  // connection below still needs it.
  ShareState state{std::move(identity.cid),
                   std::move(share.first_distr),
                   std::move(*keeper_public),
                   std::move(group_secret_params),
                   std::move(group_public_params),
                   helper::aci_from_secret(share.user),
                   share.eid,
                   std::nullopt};

  connection::Connection member(*connections_);
  auto opened = co_await member.open(share.user, *record);
  if (!opened) co_return Err(error::Error(std::move(opened.error())));
  connection::Connection anonymous(*connections_);
  // A newly generated secret, not share.user, so that this connection does not carry the member's
  // key.
  opened = co_await anonymous.open(helper::generate_secret(), *record);
  if (!opened) co_return Err(error::Error(std::move(opened.error())));
  co_return std::make_shared<ShareItem>(std::move(member), std::move(anonymous), std::move(state));
}

// Takes no lock itself: the caller must keep the state from changing meanwhile, as build_request
// does with the read lock. Without a presentation it fails with no_credential.
Result<p2p::Request::Permissions> Client::create_permissions(const ShareState& state) {
  if (!state.presentation) return Err(error::Error::no_credential());
  p2p::Request::Permissions permissions;
  permissions.set_share(bytes_text(state.group_public_params.serialize()));
  permissions.set_presentation(bytes_text(state.presentation->serialize()));
  return permissions;
}

// Null when the share is not loaded. The caller gets its own shared pointer, so the item outlives
// a later evict for as long as it is used.
boost::asio::awaitable<std::shared_ptr<ShareItem>> Client::find_item(const Key32& sid) const {
  auto guard = co_await shares_->lock.read();
  const auto found = shares_->items.find(sid);
  co_return found == shares_->items.end() ? nullptr : found->second;
}

// Builds an item from the stored rows and the keeper's record but does not put it in the map;
// load_item does that, and calls this only while holding the share's turn.
boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> Client::load_anew(const Key32& sid) const {
  auto share = data::share::select(sid);
  if (!share) co_return Err(error::Error(std::move(share.error())));
  // The select itself worked but found no share, which is reported apart from a database failure.
  if (!*share) co_return Err(error::Error::data_inconsistency());
  console::log(console::Tag::Client, "Load - share: " + libp2p::base58::encode(sid));
  auto identities = data::identity::select(sid);
  if (!identities) co_return Err(error::Error(std::move(identities.error())));
  if (identities->empty()) co_return Err(error::Error::data_inconsistency());
  auto item = co_await create_share_item(std::move(**share), std::move(identities->front()));
  if (!item) co_return Err(std::move(item.error()));
  // Runs before the item is handed out, since others may then read its state. On failure the item
  // is dropped along with its two connections.
  auto credited = co_await credential::load(**item, clock_);
  if (!credited) co_return Err(std::move(credited.error()));
  co_return std::move(*item);
}

// Looks in the map first and otherwise loads under a mutex per share, so that tasks asking for one
// share load it once while different shares load side by side.
boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> Client::load_item(const Key32& sid) const {
  if (auto item = co_await find_item(sid)) co_return item;

  std::shared_ptr<zarnu_common::AsyncMutex> turns;
  {
    // This lock covers only the fetching of the mutex. Held while waiting for the turn, it would
    // block every other share, and also the load in progress, which needs it to finish.
    auto guard = co_await shares_->lock.write();
    auto& slot = shares_->loads[sid];
    if (!slot) slot = std::make_shared<zarnu_common::AsyncMutex>();
    turns = slot;
  }
  auto turn = co_await turns->lock();
  // The load before ours may have made the item.
  Result<std::shared_ptr<ShareItem>> loaded = co_await find_item(sid);
  // A failed load leaves nothing in the map, so the next waiter finds null here and tries for
  // itself.
  if (*loaded == nullptr) loaded = co_await load_anew(sid);

  auto guard = co_await shares_->lock.write();
  if (loaded) shares_->items.insert_or_assign(sid, *loaded);
  // Waiters took their copy under this lock: with none left, the map's and
  // ours are the only ones.
  const auto slot = shares_->loads.find(sid);
  // With a waiter queued the count is at least 3 and the entry stays. Erasing it then would let a
  // newcomer create a second mutex and load the same share in parallel.
  if (slot != shares_->loads.end() && slot->second == turns && turns.use_count() == 2) shares_->loads.erase(slot);
  co_return loaded;
}

boost::asio::awaitable<Result<Unit>> Client::load_share(Key32 sid) const {
  auto item = co_await load_item(sid);
  if (!item) co_return Err(std::move(item.error()));
  co_return Unit{};
}

// Removes the entry only if it still holds this very item: another task may have evicted it and
// loaded a newer one, which must stay.
boost::asio::awaitable<void> Client::evict(const Key32& sid, const std::shared_ptr<ShareItem>& item) const {
  auto guard = co_await shares_->lock.write();
  const auto found = shares_->items.find(sid);
  if (found != shares_->items.end() && found->second == item) shares_->items.erase(found);
}

// Makes at most two attempts. If the first answer is a verification error, the item is evicted and
// load_item fetches record and credential anew; the same answer to the second attempt is returned
// as a keeper error. `build` can therefore run twice and must give a valid request each time.
boost::asio::awaitable<Result<p2p::Response>> Client::send_share_request(Key32 sid, BuildRequest build) const {
  for (bool again = true;; again = false) {
    auto item = co_await load_item(sid);
    if (!item) co_return Err(std::move(item.error()));
    auto request = co_await build_request(**item, build);
    if (!request) co_return Err(std::move(request.error()));
    auto response = co_await (*item)->anonymous_connection.send_request(std::move(*request));
    // A failure of the connection itself is returned at once, without eviction or a second
    // attempt.
    if (!response) co_return Err(error::Error(std::move(response.error())));
    if (response->content_case() != p2p::Response::kError) co_return std::move(*response);
    if (again && keeper_did_not_act(response->error().desc())) {
      co_await evict(sid, *item);
      continue;
    }
    co_return Err(error::Error::keeper(response->error().desc()));
  }
}

boost::asio::awaitable<Result<p2p::Response>> Client::send_share_request(Key32 sid, BuildRequest build,
                                                                         p2p::Response::ContentCase expected) const {
  // Error responses have already become errors in the other overload, so the check below meets
  // only answers of another kind than expected.
  auto response = co_await send_share_request(sid, std::move(build));
  if (response && response->content_case() != expected) co_return Err(error::Error::unexpected_response());
  co_return response;
}

}  // namespace zarnu_protocol::client
