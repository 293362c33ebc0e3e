// What the push and the pull command share: the shares a path takes, with
// their roots, and the way to their keepers through the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/files/sync/exchange.h"
#include "protocol/src/client/data/share.h"

namespace zarnu_protocol::client::commands::files::sync {

struct SelectedShare {
  data::Share share;
  std::string root_path;
};

// The shares whose roots `requested` takes, in the store's order. A share
// whose root (or a directory above it) was removed is passed over with the
// line "Skipped - share: " SID "   reason: " TEXT. E30000 when the shares
// cannot be listed; a store failure building a root path is its error.
Result<std::vector<SelectedShare>> select_shares(std::string_view requested);

// Requests of share `sid` through the client's send_share_request, which
// adds the share's permissions.
SendRequest share_sender(Client client, data::share::Key32 sid);

}  // namespace zarnu_protocol::client::commands::files::sync
