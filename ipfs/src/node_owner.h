// The node the daemon talks to must be its user's own. While our node is
// stopped, any account of the machine may listen on its API port; a
// server there would be sent keys to make, names to publish and the
// sealed content of every file, and could answer as it liked.
#pragma once

#include "common/src/result.h"
#include "ipfs/src/http_client.h"

namespace zarnu_ipfs::peer {

// Checks a connection to the node at `base`, made and not yet written to:
// the listening socket that took it must belong to the user this daemon
// runs as (its effective uid). Another account's is the foreign node
// (Error::foreign_node); a listener whose owner cannot be found is a
// transport error, since nothing may be sent before the check passes.
// A few system calls; made once per connection, which the client keeps.
zarnu_common::Status<Error> check_node_owner(int socket, const BaseAddress& base);

}  // namespace zarnu_ipfs::peer
