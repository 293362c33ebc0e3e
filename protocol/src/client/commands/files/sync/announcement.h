// Sender-key announcements: how a member hands its chain to the members of
// a share who joined after it. Before its changes, a push sends one event
// of action 1 whose content is the member's `Distribution` as its chain
// stands, sealed under the share's group blob key, so that the keeper,
// which stores it, cannot open it; a pull opens and stores it before it
// opens the sender's changes (action 2).
#pragma once

#include <cstdint>

#include "groupcred/src/group_params.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"

namespace zarnu_protocol::client::commands::files::sync {

// The event actions of the road of a change, pulled in this order.
inline constexpr std::uint64_t kAnnouncementAction = 1;
inline constexpr std::uint64_t kChangeAction = 2;

// The content of an announcement: |encoding| + 29 bytes, different every
// time (fresh randomness).
messages::Bytes seal_announcement(const groupcred::GroupSecretParams& group, const messages::Distribution& distr);

// The announced distribution: E30011 when the content does not open under
// the share's key (another share's, damaged, garbage), E30004 when what
// opens is no `Distribution`.
Result<messages::Distribution> open_announcement(const groupcred::GroupSecretParams& group,
                                                 messages::BytesView content);

}  // namespace zarnu_protocol::client::commands::files::sync
