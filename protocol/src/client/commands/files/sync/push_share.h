// The push of one share: its announcement, then its changes, to its keeper.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/src/client/commands/files/sync/exchange.h"
#include "protocol/src/client/data/share.h"

namespace zarnu_protocol::client::commands::files::sync {

// Events per Push request.
inline constexpr std::size_t kGroupSize = 5;

struct PushReport {
  // The changes collected for the share (0: nothing was sent).
  std::size_t changes = 0;
  // Why the share's send stopped; its sync time then stays.
  std::optional<error::Error> failed;
};

// Pushes the share of `sid`, whose root lies at `root_path`, in its push
// turn: reads its row anew, collects its changes (collect_changes) and
// records each as collected (data::sent) in the same transaction, logs
// "Push - share: " SID "   path: " PATH when there are any, sends
// one Push of the member's announcement (action 1) and then the changes
// (action 2) in Pushes of kGroupSize, logging "Handling a response Event"
// for each accepted one. When all are accepted the share's sync time
// becomes next_sync_time(its sync time, `start`).
//
// A failure of the announcement, an encryption, a keeper exchange or an
// unexpected reply stops the share's send: it comes back in the report and
// the events already accepted stay with the keeper. The returned error (a
// share row that cannot be read, collecting, writing the sync time) ends
// the command.
boost::asio::awaitable<Result<PushReport>> push_share(data::share::Key32 sid, std::string root_path,
                                                      std::uint64_t start, SendRequest send);

}  // namespace zarnu_protocol::client::commands::files::sync
