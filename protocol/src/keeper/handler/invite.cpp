// Invite: a member opens an invite for its share; the keeper keeps the
// sealed invite key and hands back a new invite id for the invite code.
#include "protocol/src/keeper/data/invite.h"

#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_invite_request(Request::Invite request) const {
  log_request("Invite");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  if (request.key().size() > kMaxSealedBytes) co_return Err(Error::too_large());
  // The invite's other fields are kept as they come: nothing reads them.
  data::invite::Invite invite{.iid = helper::randomness_bytes(),
                              .sid = *sid,
                              .expiration_time = request.expiration_time(),
                              .max_requests = request.max_requests(),
                              .amount_requests = 0,
                              .confirm = request.confirm(),
                              .key = support::owned(request.key())};
  auto stored = co_await support::write_kept(*sid, [&invite] { return data::invite::insert(invite); });
  if (!stored) co_return Err(std::move(stored).error());
  Response response;
  response.mutable_invite()->set_id(support::text(invite.iid));
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
