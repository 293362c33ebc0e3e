// Rows of keeper_pass: the passes (join requests) newcomers file under an
// invite, each with the invite's share and sealed key, and the verdict an
// accepting member stores for the newcomer. pid (chosen by the keeper) is
// unique. A pass without verdict (an empty one) is pending; a share has at
// most a bounded number of pending passes, since filing one needs no
// credential.
//
// Passes are always taken within their share: a pid of another share is a
// pass that is not there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/src/keeper/data/error.h"
#include "protocol/src/keeper/data/member.h"

namespace zarnu_protocol::keeper::data::pass {

struct Pass {
  Key32 pid{};
  Key32 sid{};
  Bytes key;      // the invite's sealed key
  Bytes content;  // the newcomer's sealed pass content, opaque here
  Bytes verdict;  // empty while pending
  bool operator==(const Pass&) const = default;
};

// Stores `pass` unless its share already has `max_pending` pending passes
// (false, nothing written); the count and the insert are one transaction.
// A stored pid fails with SQLite's UNIQUE error.
Result<bool> insert(const Pass& pass, std::uint64_t max_pending);

// The pass of this pid in any share, pending or not.
Result<std::optional<Pass>> select(const Key32& pid);

// The pending passes of the share, oldest first.
Result<std::vector<Pass>> select_pending(const Key32& sid);

// In one transaction: when share `sid` has a pass `pid`, registers `member`
// and stores `verdict` on the pass (replacing an earlier one). False, with
// nothing written, when the share has no such pass; a failing member insert
// (a uid already stored, a role of 2^63 or more) or verdict update writes
// nothing either.
Result<bool> accept(const Key32& sid, const Key32& pid, const member::Member& member,
                    std::span<const std::uint8_t> verdict);

// Deletes the pass `pid` of share `sid`; false when the share has none.
Result<bool> remove(const Key32& sid, const Key32& pid);

}  // namespace zarnu_protocol::keeper::data::pass
