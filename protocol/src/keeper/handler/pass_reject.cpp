// PassReject: a member turns a pass of its share away; the pass goes, with
// or without a verdict.
#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pass_reject_request(Request::PassReject request) const {
  log_request("PassReject");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  auto pid = support::id32(request.pid());
  if (!pid) co_return Err(std::move(pid).error());
  auto job = [sid = *sid, pid = *pid] { return data::pass::remove(sid, pid); };
  auto removed = co_await zarnu_common::run_blocking(std::move(job));
  if (!removed) co_return Err(std::move(removed).error());
  // A pass that is not there (rejected before, or never filed) is gone as
  // asked: a reject retried after a lost reply still succeeds. A pass of
  // another share is left alone, and answered alike.
  Response response;
  response.mutable_pass_reject();
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
