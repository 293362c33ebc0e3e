// PassJoin: the newcomer fetches the verdict on its pass, empty until a
// member has accepted it. It has no credential: the pass id, 32 random
// bytes only the newcomer was given, is its proof.
#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pass_join_request(Request::PassJoin request) const {
  log_request("PassJoin");
  auto pid = support::id32(request.pid());
  if (!pid) co_return Err(std::move(pid).error());
  auto job = [pid = *pid] { return data::pass::select(pid); };
  auto pass = co_await zarnu_common::run_blocking(std::move(job));
  if (!pass) co_return Err(std::move(pass).error());
  if (!pass->has_value()) co_return Err(Error::data_inconsistency());
  Response response;
  response.mutable_pass_join()->set_verdict(support::text((*pass)->verdict));
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
