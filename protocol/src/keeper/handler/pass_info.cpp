// PassInfo: a member reads one pass of its share, pending or not, with the
// invite's sealed key that opens it.
#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pass_info_request(Request::PassInfo request) const {
  log_request("PassInfo");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  auto pid = support::id32(request.pid());
  if (!pid) co_return Err(std::move(pid).error());
  auto job = [pid = *pid] { return data::pass::select(pid); };
  auto pass = co_await zarnu_common::run_blocking(std::move(job));
  if (!pass) co_return Err(std::move(pass).error());
  // A pass of another share is not there for this caller.
  if (!pass->has_value() || (*pass)->sid != *sid) co_return Err(Error::data_inconsistency());
  Response response;
  auto* info = response.mutable_pass_info();
  info->set_id(support::text((*pass)->pid));
  info->set_key(support::text((*pass)->key));
  info->set_content(support::text((*pass)->content));
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
