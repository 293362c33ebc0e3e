// The keeper's event loop: it reads the node's events one after another
// and answers every "/zarnu/0.1.0" request through the handler, awaiting
// each answer before it takes the next event, so requests are answered one
// at a time in arrival order (the handler's store calls run on the
// blocking pool, and the node serves its connections meanwhile). A request
// without content gets no answer and a red "Unexpected request - " line.
// Every other event is logged. It ends on a stop: it lets the answers it
// gave reach their requesters, closes the node, and only then does the
// stop return.
#pragma once

#include <memory>

#include "protocol/src/keeper/daemon/daemon.h"
#include "protocol/src/keeper/daemon/node.h"
#include "protocol/src/keeper/handler/handler.h"

namespace zarnu_protocol::keeper::daemon {

// Runs the loop over `node` on the node's strand; the sender stops it.
// Call it on that strand.
StopSender spawn_event_loop(std::shared_ptr<Node> node, handler::Handler handler);

}  // namespace zarnu_protocol::keeper::daemon
