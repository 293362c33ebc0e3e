// share_create: an entry of the client's tree becomes the root of a new
// share kept by this node's own keeper. The client makes the share's keys,
// the keeper registers the creator and gives the name of its published
// identity record, and the client stores the share under that name. The
// keeper side is a direct call: share_create opens no connection and makes
// no IPFS call, so it works with the keeper or the IPFS node stopped, once
// a keeper_start of this process has published the identity.
//
// The share is only stored, not loaded: later commands load it through the
// identity name like any member's share. Concurrent calls may run; two on
// one entry both pass the check for an existing share, and the store's
// unique root entry lets only one of them be stored (E30000 for the other).
#pragma once

#include "common/src/commands.h"
#include "common/src/params.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/error.h"
#include "protocol/src/keeper/keeper.h"

namespace zarnu_protocol::share_create {

class ShareCreateCommand final : public zarnu_common::commands::Command {
 public:
  ShareCreateCommand(keeper::Keeper keeper, client::Client client)
      : keeper_(std::move(keeper)), client_(std::move(client)) {}

  std::string_view name() const override { return "share_create"; }
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;

  // The client's request, the keeper's registration, the client's rows.
  boost::asio::awaitable<zarnu_common::Result<client::commands::share::ShareInfo, error::Error>> run(
      const zarnu_common::params::ShareCreate& param) const;

 private:
  keeper::Keeper keeper_;
  client::Client client_;
};

}  // namespace zarnu_protocol::share_create
