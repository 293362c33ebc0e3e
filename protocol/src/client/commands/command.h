// What the client's commands share: the command interface they implement
// and the one way a client error leaves a command, as a command error whose
// text is the client error's text unchanged (the daemon answers it as
// Failure).
#pragma once

#include "common/src/commands.h"
#include "protocol/src/client/error.h"

namespace zarnu_protocol::client::commands {

using zarnu_common::commands::Command;
using zarnu_common::commands::CommandResult;
using zarnu_common::commands::Param;
using zarnu_common::commands::param_as;

inline zarnu_common::commands::Error failure(const error::Error& error) {
  return zarnu_common::commands::Error::message(error.text());
}

}  // namespace zarnu_protocol::client::commands
