// Pull: one page of the events of the caller's share and channel, stamped
// after the asked time and before the current second, so that what a
// member reads of a second never grows afterwards.
#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/event.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_pull_request(Request::Pull request) const {
  log_request("Pull");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  // Widened before multiplying: the largest batch skips about 2^34 rows.
  const std::uint64_t offset = std::uint64_t{request.batch()} * kPageSize;
  // The bound is read on the pool: it may wait for a Push's commit.
  auto job = [sid = *sid, action = request.action(), after = request.timestamp(), clock = clock_, offset] {
    return data::event::select(sid, action, after, data::event::window_end(clock), offset, kPageSize);
  };
  auto events = co_await zarnu_common::run_blocking(std::move(job));
  if (!events) co_return Err(std::move(events).error());
  Response response;
  auto* page = response.mutable_pull();
  for (auto& e : *events) {
    auto* out = page->add_events();
    out->set_sender(std::move(e.sender));
    out->set_content(support::text(e.content));
    out->set_timestamp(e.timestamp);
  }
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
