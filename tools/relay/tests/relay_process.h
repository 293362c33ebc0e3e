// The `relay` program as a child process for tests, benchmarks and the
// network tests of other parts: started with its arguments, ready once it
// printed "Relay ready", with the addresses it printed; ended by SIGTERM
// (`stop`, which returns the exit status) or, if still running when the
// object goes, SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"

namespace zarnu_relay::testing {

class RelayProcess {
 public:
  // Starts `relay` with `args` and waits (up to 30 s) for "Relay ready".
  explicit RelayProcess(const std::vector<std::string>& args);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool ready() const { return ready_; }
  // The addresses of its "Listening on" lines, each ending in /p2p/ID.
  const std::vector<libp2p::Multiaddr>& addresses() const { return addresses_; }
  libp2p::PeerId peer() const { return addresses_.at(0).peer_id().value(); }
  // Everything it printed so far.
  const std::string& output() const { return output_; }

  // SIGTERM, then its exit status (-1 if it did not end within 30 s or
  // ended by a signal).
  int stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string output_;
  std::vector<libp2p::Multiaddr> addresses_;
};

}  // namespace zarnu_relay::testing
