/*
 * Reads the stored passes and encodes each id as Base58; an empty store gives an empty list, not
 * an error.
 */
#include "protocol/src/client/commands/pass/pending.h"

#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/data/pass.h"

namespace zarnu_protocol::client::commands::pass::pending {

// A coroutine only to fit the command interface: it awaits nothing and runs to its end without
// suspending midway.
boost::asio::awaitable<CommandResult> Pending::execute(const Param* /*param*/) const {
  auto passes = data::pass::select_all();
  if (!passes.ok()) co_return zarnu_common::Err(failure(error::Error(std::move(passes).error())));
  std::vector<PassPendingInfo> infos;
  infos.reserve(passes->size());
  for (const auto& pass : *passes) infos.push_back(PassPendingInfo{libp2p::base58::encode(pass.pid)});
  co_return std::make_unique<PassPendingOutput>(std::move(infos));
}

}  // namespace zarnu_protocol::client::commands::pass::pending
