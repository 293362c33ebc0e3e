/*
 * Runs files_pull by turning the tree path into the shares it takes and pulling them one after
 * another, each awaited before the next begins. The first share that fails ends the loop, and what
 * earlier shares have committed stays.
 */
#include "protocol/src/client/commands/files/pull.h"

#include "common/src/params.h"
#include "protocol/src/client/commands/files/sync/pull_share.h"
#include "protocol/src/client/commands/files/sync/share_roots.h"
#include "protocol/src/client/data/entry.h"

namespace zarnu_protocol::client::commands::files::pull {

using zarnu_common::Err;

boost::asio::awaitable<CommandResult> Pull::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesPull>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto shares = sync::select_shares(p->path);
  if (!shares) co_return Err(failure(shares.error()));
  for (auto& selected : *shares) {
    const auto sid = selected.share.sid;
    auto root = data::entry::select(selected.share.eid);
    if (!root) co_return Err(failure(error::Error(client::files::Error(std::move(root).error()))));
    // The outer result tells of a failed read, the inner one of an absent entry. A selected share
    // must have a root entry to apply changes to, so absence is an error here and not a skip.
    if (!*root) co_return Err(failure(error::Error(client::files::Error::data_inconsistency())));
    auto pulled = co_await sync::pull_share(sid, std::move(**root), std::move(selected.root_path),
                                            sync::share_sender(client_, sid));
    if (!pulled) co_return Err(failure(pulled.error()));
  }
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::pull
