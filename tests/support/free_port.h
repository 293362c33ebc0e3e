// Ports for the servers that tests start as separate processes.
#pragma once

#include <cstdint>

namespace zarnu::testing {

// A TCP port on 127.0.0.1 that was free a moment ago and that no other test
// process is handed while this one runs. It comes from outside the kernel's
// ephemeral range where the machine leaves room: the outgoing connections
// of tests running alongside draw their local ports from that range, and
// one of them could take a port from it between this check and the
// server's own bind.
std::uint16_t free_port();

}  // namespace zarnu::testing
