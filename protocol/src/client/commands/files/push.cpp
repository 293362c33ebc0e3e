/*
 * Runs files_push in two steps: it marks the subtree at the path for syncing, then pushes the
 * selected shares one by one. Failures met before a share's push ends in a report stop the
 * command, while those carried in a report are held back until the loop is over.
 */
#include "protocol/src/client/commands/files/push.h"

#include <optional>

#include "common/src/params.h"
#include "protocol/src/client/commands/files/sync/push_share.h"
#include "protocol/src/client/commands/files/sync/share_roots.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::commands::files::push {

using zarnu_common::Err;

boost::asio::awaitable<CommandResult> Push::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesPush>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto entry = client::files::entries::get(p->path);
  if (!entry) co_return Err(failure(std::move(entry).error()));
  // Marked before any share is looked at, and not undone by a failure.
  if (auto synced = client::files::entries::sync(*entry); !synced) co_return Err(failure(std::move(synced).error()));
  // Taken before any version is collected: with a start of 100 the sync time moves to 99 at most,
  // so a version made during second 100 still counts as newer next time.
  const auto start = zarnu_protocol::helper::now_seconds();
  auto shares = sync::select_shares(p->path);
  if (!shares) co_return Err(failure(shares.error()));
  std::optional<error::Error> failed;
  for (auto& selected : *shares) {
    const auto sid = selected.share.sid;
    auto report =
        co_await sync::push_share(sid, std::move(selected.root_path), start, sync::share_sender(client_, sid));
    if (!report) co_return Err(failure(report.error()));
    // Later failures are dropped, as the command answers with one text.
    if (report->failed && !failed) failed = std::move(report->failed);
  }
  if (failed) co_return Err(failure(*failed));
  co_return std::make_unique<zarnu_common::commands::Success>();
}

}  // namespace zarnu_protocol::client::commands::files::push
