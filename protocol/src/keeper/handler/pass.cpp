// Pass: a newcomer files a join request under an invite. It shows no
// credential (it has none yet), so what it can make the keeper store is
// bounded: the content's size, and the share's number of pending passes.
#include "protocol/src/keeper/data/pass.h"

#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/invite.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pass_request(Request::Pass request) const {
  log_request("Pass");
  auto iid = support::id32(request.iid());
  if (!iid) co_return Err(std::move(iid).error());
  if (request.content().size() > kMaxSealedBytes) co_return Err(Error::too_large());
  auto job = [iid = *iid, content = support::owned(request.content())]() mutable -> Result<data::Key32> {
    auto invite = data::invite::select(iid);
    if (!invite) return Err(std::move(invite).error());
    if (!invite->has_value()) return Err(Error::data_inconsistency());
    // The invite's limits (expiration, request count, confirmation) are
    // not enforced: one invite admits any number of passes.
    data::pass::Pass pass{.pid = helper::randomness_bytes(),
                          .sid = (*invite)->sid,
                          .key = std::move((*invite)->key),
                          .content = std::move(content),
                          .verdict = {}};
    auto filed = data::pass::insert(pass, kMaxPendingPasses);
    if (!filed) return Err(std::move(filed).error());
    if (!*filed) return Err(Error::too_many_pending());
    return pass.pid;
  };
  auto pid = co_await zarnu_common::run_blocking(std::move(job));
  if (!pid) co_return Err(std::move(pid).error());
  Response response;
  response.mutable_pass()->set_id(support::text(*pid));
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
