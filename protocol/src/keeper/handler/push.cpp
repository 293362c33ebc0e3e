// Push: a member stores change events of its share, each stamped with the
// keeper's clock. One request is one transaction: all its events or none,
// and one commit however many it carries.
#include <vector>

#include "protocol/src/keeper/data/event.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Handler::Reply<Handler::Response> Handler::handle_push_request(Request::Push request) const {
  log_request("Push");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  for (const auto& e : request.events()) {
    if (e.content().size() > kMaxSealedBytes || e.sender().size() > kMaxSenderBytes) {
      co_return Err(Error::too_large());
    }
  }
  std::vector<data::event::Event> events;
  events.reserve(static_cast<std::size_t>(request.events_size()));
  for (auto& e : *request.mutable_events()) {
    events.push_back({.sid = *sid,
                      .sender = std::move(*e.mutable_sender()),
                      .content = support::owned(e.content()),
                      .action = e.action()});
  }
  // Named first: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto storing =
      support::write_kept(*sid, [&events, clock = clock_] { return data::event::stamp_and_insert(events, clock); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return Err(std::move(stored).error());
  Response response;
  response.mutable_push();
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
