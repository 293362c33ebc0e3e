// Kubo's repository configuration "repo/config": the one rewrite after
// init, and the values the daemon reads from it (the API address, the
// node's peer id and the bootstrap list). Every call reads the file anew
// and keeps nothing; a file over 64 MiB is refused as a read error.
#pragma once

#include <string>
#include <vector>

#include "common/src/kinded_error.h"
#include "common/src/result.h"
#include "libp2p/src/multiaddr.h"

namespace zarnu_ipfs::config {

enum class ErrorKind { Io, Json, NoValue, Multiaddr };

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  static Error io(int error_number);
  static Error json(std::string detail) { return Error(Kind::Json, "[E20101] " + detail); }
  static Error no_value() { return Error(Kind::NoValue, "[E20102] expected some value"); }
  static Error multiaddr(std::string detail) { return Error(Kind::Multiaddr, "[E20103] " + detail); }

 private:
  using KindedError::KindedError;
};

// The file the three functions work on, relative to the working directory.
inline constexpr const char* kPath = "repo/config";

// Sets the node's swarm addresses to QUIC only and its transports to QUIC
// alone. The file is replaced whole (a new file with the old one's mode,
// created exclusively, synced, then renamed over it), so a reader never
// sees half of it; on a missing path, or one that is a symbolic link or no
// file, it is left untouched.
zarnu_common::Status<Error> setup(const std::string& path = kPath);

// The multiaddress of Kubo's HTTP API ("Addresses" → "API").
zarnu_common::Result<libp2p::Multiaddr, Error> addresses_api(const std::string& path = kPath);

// The node's own peer id ("Identity" → "PeerID"), as text: what the node
// at the API address must answer to be this repository's.
zarnu_common::Result<std::string, Error> identity_peer_id(const std::string& path = kPath);

// The entries of "Bootstrap" that are multiaddresses, in file order.
zarnu_common::Result<std::vector<libp2p::Multiaddr>, Error> bootstraps(const std::string& path = kPath);

}  // namespace zarnu_ipfs::config
