// Share creation, keeper side: the creator becomes the first member row of
// the new share (role 254), and the share is told the name under which
// this keeper's identity record was published.
//
// The name is read before anything is written: a keeper that has published
// nothing since the process started refuses, and a refused creation leaves
// no row behind.
#include "protocol/src/keeper/handler/share_create/share_create.h"

#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::keeper::handler {
namespace {

constexpr std::uint64_t kCreatorRole = 254;

}  // namespace

Handler::Reply<std::string> Handler::create_share(ShareCreateRequest request) const {
  auto group = groupcred::GroupPublicParams::deserialize(request.share);
  if (!group) co_return Err(Error::serialization(group.error()));
  auto uid = types::UidCiphertext::deserialize(request.uid);
  if (!uid) co_return Err(Error::serialization({uid.error().message}));
  auto cid = co_await identity_cid();
  if (!cid) co_return Err(Error::no_identity());
  const data::member::Member creator{.sid = group->group_id(), .uid = *uid, .role = kCreatorRole};
  auto insert = [creator] { return data::member::insert(creator); };
  auto inserted = co_await zarnu_common::run_blocking(std::move(insert));
  if (!inserted) co_return Err(Error(inserted.error()));
  co_return std::move(*cid);
}

}  // namespace zarnu_protocol::keeper::handler
