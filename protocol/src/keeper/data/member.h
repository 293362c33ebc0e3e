// Rows of keeper_member: the registered members of each share, one per uid
// ciphertext (the column is unique across all shares). Share creation
// writes the creator's row (role 254), an accepted pass the newcomer's;
// nothing updates or deletes a row. A share has rows exactly when this
// keeper keeps it, which is what every write for a share checks first.
#pragma once

#include <cstdint>

#include "common/src/sqlite.h"
#include "protocol/src/keeper/data/error.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::keeper::data::member {

struct Member {
  Key32 sid{};
  types::UidCiphertext uid;  // stored as its 65-byte form
  std::uint64_t role = 0;    // 254 for the share's creator
};

// Creates keeper_member and its index where missing; hands back the still
// open connection.
Result<zarnu_common::sqlite::Connection> init();

// A uid already stored, in any share, fails with SQLite's UNIQUE error; a
// role of 2^63 or more fails before anything runs.
Result<Unit> insert(const Member& member);
// The same on a caller's connection, inside its transaction.
zarnu_common::sqlite::Result<Unit> insert(zarnu_common::sqlite::Connection& c, const Member& member);

// Whether this keeper keeps the share: some member row has its sid. Rows
// are never removed, so a share once kept stays kept.
Result<bool> kept(const Key32& sid);

}  // namespace zarnu_protocol::keeper::data::member
