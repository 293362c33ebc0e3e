/*
 * Lets a new connection be used only if the uid that owns its server end equals the daemon's
 * effective uid; an owner that cannot be found is refused too.
 */
#include "ipfs/src/node_owner.h"

#include <unistd.h>

#include <string>

#include "common/src/loopback.h"

namespace zarnu_ipfs::peer {

Error Error::foreign_node(const std::string& address, uid_t owner, uid_t us) {
  Error e("another ipfs node answers at " + address + ": its uid is " + std::to_string(owner) +
          ", the daemon's uid is " + std::to_string(us));
  // await_own_node reads this flag through foreign() and gives up at once instead of polling until
  // its deadline.
  e.foreign_ = true;
  return e;
}

zarnu_common::Status<Error> check_node_owner(int socket, const BaseAddress& base) {
  const uid_t us = ::geteuid();
  const auto owner = zarnu_common::loopback::server_owner(socket);
  if (!owner) return zarnu_common::Err(Error::transport("the owner of the node's socket is unknown: " + owner.error()));
  if (*owner != us) return zarnu_common::Err(Error::foreign_node(base.text(), *owner, us));
  return zarnu_common::Unit{};
}

}  // namespace zarnu_ipfs::peer
