// ShareItem: one loaded share of the client, what every command that talks
// to the share's keeper works with. It holds the share's working data
// (`ShareState`) behind an asynchronous readers-writer lock and two open
// connections to the keeper: the member connection, under the member's own
// key for the share, which carries only the Credential request, and the
// anonymous connection, under a key made for this load alone, which
// carries every request that shows `Permissions`.
//
// Threading: an item is shared by its pointer. The credential step writes
// the state once, before the item is visible to anyone; after that it is
// only read. The connections may be used from any task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/async_lock.h"
#include "groupcred/src/groupcred.h"
#include "protocol/src/client/connection/connection.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::client {

struct ShareState {
  // The IPNS name under which the share's keeper publishes its identity
  // record (the share's first client_identity row).
  std::string cid;
  // The share's first distribution, handed on to newcomers.
  messages::Distribution first_distr;
  // The keeper's credential server public parameters, from its record.
  types::KeeperPublic keeper_public;
  groupcred::GroupSecretParams group_secret_params;
  groupcred::GroupPublicParams group_public_params;
  // The member's ACI, from the member key.
  groupcred::Aci aci{};
  // The share's root directory in client_entry.
  std::uint64_t eid = 0;
  // Made by the credential step; none before it.
  std::optional<groupcred::AuthCredentialPresentation> presentation;
};

struct ShareItem {
  struct LockedState {
    explicit LockedState(ShareState state) : value(std::move(state)) {}
    zarnu_common::AsyncRwLock lock;
    ShareState value;
  };

  ShareItem(connection::Connection member, connection::Connection anonymous, ShareState share_state)
      : state(std::make_shared<LockedState>(std::move(share_state))),
        member_connection(std::move(member)),
        anonymous_connection(std::move(anonymous)) {}

  std::shared_ptr<LockedState> state;
  connection::Connection member_connection;
  connection::Connection anonymous_connection;
};

}  // namespace zarnu_protocol::client
