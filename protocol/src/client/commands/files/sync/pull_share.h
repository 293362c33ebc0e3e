// The pull of one share: announcements (action 1), then changes (action 2),
// from its keeper into the local tree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "protocol/src/client/commands/files/sync/exchange.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/share.h"

namespace zarnu_protocol::client::commands::files::sync {

// Events per Pull page; a page of fewer is the last.
inline constexpr std::size_t kPageSize = 5;

// Pulls the share of `sid`, whose root entry is `root`, at `root_path`, in
// its pull turn: logs "Pull - share: " SID "   path: " PATH, then for
// action 1 and then action 2 asks for the events after the action's mark,
// page by page (batch 0, 1, ...; "Handling a response Pull" for each),
// handles each event in the keeper's order and, once every page is
// handled, sets the mark to the time of the last event received.
//
// The member's own events are passed over unopened. An announcement is
// stored for a sender without a record, and only when it names its
// event's sender. A change is opened with its sender's record and applied
// (apply_change; "ChangeEvent - path: " P "   vid: " V "   cid: " C); the
// sender's advanced record is kept in the same transaction as the page's
// changes, so never before they are. An event whose change is stored
// already, or whose iteration is used up, counts as applied. The next page
// is asked for while one is applied. A change of a
// sender without a record fetches the announcements once more (once per
// pull). What cannot be opened or applied (garbage, no change, a key not
// 32 bytes, no cid, a path that cannot land, a bad signature, too far
// ahead, still unknown sender) is passed over with the line
// "Skipped - sender: S   time: T   reason: R". The error (a store failure,
// a failed exchange, an unexpected reply, a page that cannot follow the
// one before it: the same page again, or an event older than that page's
// last) ends the pull; the marks of the actions not finished stay, and so
// do the changes applied before it.
boost::asio::awaitable<Result<zarnu_common::Unit>> pull_share(data::share::Key32 sid, data::Entry root,
                                                              std::string root_path, SendRequest send);

}  // namespace zarnu_protocol::client::commands::files::sync
