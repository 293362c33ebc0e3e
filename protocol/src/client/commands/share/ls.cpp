#include "protocol/src/client/commands/share/ls.h"

#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::share::ls {

boost::asio::awaitable<CommandResult> Ls::execute(const Param* /*param*/) const {
  auto shares = data::share::select_all();
  if (!shares) co_return zarnu_common::Err(failure(error::Error(std::move(shares).error())));
  std::vector<ShareInfo> infos;
  infos.reserve(shares->size());
  for (const auto& share : *shares) {
    // A root that was removed (or one of its ancestors) leaves the share
    // listed, without a path.
    auto path = client::files::entries::get_path(share.eid);
    infos.push_back(ShareInfo{libp2p::base58::encode(share.sid), path ? std::move(*path) : std::string()});
  }
  co_return std::make_unique<ShareLsOutput>(std::move(infos));
}

}  // namespace zarnu_protocol::client::commands::share::ls
