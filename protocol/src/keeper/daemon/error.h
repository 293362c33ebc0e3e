// The keeper daemon's error (E321xx): why a keeper_start or keeper_stop
// failed. Errors of other components that a start meets (the transport's,
// the handler's, the IPFS configuration's) keep their own text. Values;
// callable from any thread.
#pragma once

#include <string>
#include <utility>

#include "common/src/kinded_error.h"
#include "common/src/result.h"
#include "ipfs/src/config.h"
#include "protocol/src/keeper/handler/error.h"
#include "protocol/src/p2p/error.h"

namespace zarnu_protocol::keeper::daemon::error {

enum class ErrorKind {
  Transport,       // the transport error's own text
  HandlerError,    // the handler error's own text
  IpfsConfig,      // the IPFS configuration error's own text
  AlreadyRunning,  // E32100
  NotRunning,      // E32101
  Bootstrap,       // E32102
  Listen,          // E32103
  Send,            // E32104
  NatStatus,       // E32105
  Reservation,     // E32106
};

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  Error(const p2p::error::Error& e) : Error(Kind::Transport, e.text()) {}
  Error(const handler::Error& e) : Error(Kind::HandlerError, e.text()) {}
  Error(const zarnu_ipfs::config::Error& e) : Error(Kind::IpfsConfig, e.text()) {}

  static Error already_running() { return Error(Kind::AlreadyRunning, "[E32100] keeper process is already running"); }
  static Error not_running() { return Error(Kind::NotRunning, "[E32101] keeper process is not running"); }
  // No bootstrap entry with a tcp component, or the chosen one does not
  // end with /p2p/ and the relay's id.
  static Error bootstrap() { return Error(Kind::Bootstrap, "[E32102] bootstrap address getting error"); }
  // A listener refused: "Multiaddr is not supported: " and the address for
  // a kind of address the transport cannot listen on, nothing else for
  // any other failure.
  static Error listen(std::string detail) { return Error(Kind::Listen, "[E32103] " + std::move(detail)); }
  // The keeper's loop is gone.
  static Error send() { return Error(Kind::Send, "[E32104] send failed because receiver is gone"); }
  // The start waits for its NAT status this long (35 s).
  static Error nat_status(long long seconds) {
    return Error(Kind::NatStatus, "[E32105] no NAT status within " + std::to_string(seconds) + " s");
  }
  // The relay's refusal or the failure of the reservation, or "no answer
  // within 30 s" (the bound of the wait).
  static Error reservation(std::string answer) {
    return Error(Kind::Reservation, "[E32106] no relay reservation: " + std::move(answer));
  }

 private:
  using KindedError::KindedError;
};

}  // namespace zarnu_protocol::keeper::daemon::error

namespace zarnu_protocol::keeper::daemon {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;
using zarnu_common::Err;
using zarnu_common::Unit;

}  // namespace zarnu_protocol::keeper::daemon
