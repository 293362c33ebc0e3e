// The keeper's clock: the clock both roles share (protocol/src/helper/clock.h).
#pragma once

#include "protocol/src/helper/clock.h"

namespace zarnu_protocol::keeper::handler {

using Clock = helper::Clock;

}  // namespace zarnu_protocol::keeper::handler
