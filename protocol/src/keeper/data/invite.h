// Rows of keeper_invite: the invites members open for their shares. iid
// (chosen by the keeper) and key are each unique; nothing updates or
// deletes a row. The store gives expiration_time, max_requests,
// amount_requests and confirm no meaning: it keeps and returns them.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/src/keeper/data/error.h"

namespace zarnu_protocol::keeper::data::invite {

struct Invite {
  Key32 iid{};
  Key32 sid{};
  std::uint64_t expiration_time = 0;
  std::uint32_t max_requests = 0;
  std::uint32_t amount_requests = 0;
  bool confirm = false;
  Bytes key;  // the invite master key sealed under the share's group secret parameters
  bool operator==(const Invite&) const = default;
};

// A stored iid or key fails with SQLite's UNIQUE error; an expiration time
// of 2^63 or more is refused before anything runs.
Result<Unit> insert(const Invite& invite);
Result<std::optional<Invite>> select(const Key32& iid);

}  // namespace zarnu_protocol::keeper::data::invite
