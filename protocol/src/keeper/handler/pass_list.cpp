// PassList: the pending passes of the caller's share, oldest first, as many
// as fit one message; the rest come once members have rejected or accepted
// those.
#include <google/protobuf/io/coded_stream.h>

#include "common/src/blocking_pool.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"
#include "protocol/src/p2p/codec.h"

namespace zarnu_protocol::keeper::handler {
namespace {

using google::protobuf::io::CodedOutputStream;

// The encoded size of a length-delimited field of `size` bytes under a
// one-byte key.
std::size_t field_size(std::size_t size) { return 1 + CodedOutputStream::VarintSize64(size) + size; }

}  // namespace

Handler::Reply<Handler::Response> Handler::handle_pass_list_request(Request::PassList request) const {
  log_request("PassList");
  auto sid = co_await check_permissions(request.permissions());
  if (!sid) co_return Err(std::move(sid).error());
  auto job = [sid = *sid] { return data::pass::select_pending(sid); };
  auto pending = co_await zarnu_common::run_blocking(std::move(job));
  if (!pending) co_return Err(std::move(pending).error());
  Response response;
  auto* list = response.mutable_pass_list();
  std::size_t list_size = 0;
  for (const auto& pass : *pending) {
    Response::PassInfo info;
    info.set_id(support::text(pass.pid));
    info.set_key(support::text(pass.key));
    info.set_content(support::text(pass.content));
    const std::size_t grown = list_size + field_size(info.ByteSizeLong());
    // The whole reply is the list as field 6 of the Response.
    if (field_size(grown) > p2p::kMaxMessageSize) break;
    list_size = grown;
    *list->add_pass() = std::move(info);
  }
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
