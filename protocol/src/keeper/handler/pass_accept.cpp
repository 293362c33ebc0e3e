// PassAccept: a member admits a newcomer: the newcomer's uid ciphertext
// becomes a member row of the share and the verdict is stored on the pass
// for the newcomer to fetch. Both land together or not at all, so a failed
// accept leaves nothing that would refuse its retry.
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pass_accept_request(Request::PassAccept request) const {
  log_request("PassAccept");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  auto uid = types::UidCiphertext::deserialize(support::as_bytes(request.uid()));
  if (!uid) co_return Err(Error::serialization({uid.error().message}));
  auto pid = support::id32(request.pid());
  if (!pid) co_return Err(std::move(pid).error());
  if (request.verdict().size() > kMaxSealedBytes) co_return Err(Error::too_large());
  // The role is the accepting member's word; the keeper gives it no meaning.
  const data::member::Member member{.sid = *sid, .uid = *uid, .role = request.role()};
  auto accepted = co_await support::write_kept(
      *sid, [&] { return data::pass::accept(member.sid, *pid, member, support::as_bytes(request.verdict())); });
  if (!accepted) co_return Err(std::move(accepted).error());
  // A pid that names no pass of this share.
  if (!*accepted) co_return Err(Error::data_inconsistency());
  Response response;
  response.mutable_pass_accept();
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
