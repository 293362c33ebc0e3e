// Rows of client_pass: the passes this member has requested. A row stays
// after its pass was used to join; nothing updates or deletes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/src/client/data/error.h"
#include "protocol/src/client/messages/messages.h"

namespace zarnu_protocol::client::data::pass {

using Key32 = std::array<std::uint8_t, 32>;

struct Pass {
  Key32 pid{};           // chosen by the keeper
  Key32 iid{};           // the invite id from the invite code
  std::string identity;  // the IPNS name of the keeper's identity record
  Key32 user{};          // the member secret made for this pass
  messages::MyDistribution my_distr;
  std::string share_name;
  std::vector<std::uint8_t> key;  // the pass's private key, opaque here
};

// pid, iid, user, my_distr and key are each unique to one row.
Result<Unit> insert(const Pass& pass);
// Every pass, oldest first.
Result<std::vector<Pass>> select_all();
Result<std::optional<Pass>> select(const Key32& pid);

}  // namespace zarnu_protocol::client::data::pass
