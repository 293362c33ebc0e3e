// Rows of client_share: the shares this member belongs to. sid, master,
// user, first_distr, my_distr and eid are each unique to one row. After the
// insert only my_distr (after every sender-key encryption) and sync_time
// (after every completed push) change; no row is deleted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/src/client/data/error.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::client::data::share {

using Key32 = std::array<std::uint8_t, 32>;

struct Share {
  Key32 sid{};  // the group identifier of the share's group parameters
  types::ShareMasterKey master;
  Key32 user{};                        // the member's ed25519 secret key for this share
  messages::Distribution first_distr;  // the creator's public sender-key chain
  messages::MyDistribution my_distr;   // the member's own private sender-key state
  std::uint64_t eid = 0;               // the share's root directory in client_entry
  std::uint64_t crtime = 0;
  std::uint64_t sync_time = 0;  // start of the last completed push; 0 before the first

  // crtime = now, sync_time = 0. Touches no table.
  static Share make(const Key32& sid, types::ShareMasterKey master, const Key32& user,
                    messages::Distribution first_distr, messages::MyDistribution my_distr, std::uint64_t eid);
};

Result<Unit> insert(const Share& share);
Result<Unit> update_my_distr(const Key32& sid, messages::MyDistribution my_distr);
Result<Unit> update_sync_time(const Key32& sid, std::uint64_t sync_time);
// Every share, oldest first.
Result<std::vector<Share>> select_all();
Result<std::optional<Share>> select(const Key32& sid);
// The share whose root directory is entry `eid`.
Result<std::optional<Share>> select_by_eid(std::uint64_t eid);

}  // namespace zarnu_protocol::client::data::share

namespace zarnu_protocol::client::data {
using share::Share;
}  // namespace zarnu_protocol::client::data
