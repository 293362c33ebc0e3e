// The error of IPFS node control, whose texts reach users through command
// failures and through the errors of other parts that wrap it unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/src/kinded_error.h"
#include "ipfs/src/config.h"
#include "ipfs/src/http_client.h"
#include "ipfs/src/peer.h"

namespace zarnu_ipfs::error {

// ApiTimeout: an Api error ("[E20004]" too) for a request that the node
// did not answer within the caller's bound. ForeignRepo: a "repo" that
// ipfs_init found and that is not the user's own folder ("[E20008]").
enum class ErrorKind {
  Config,
  ApiAddress,
  Io,
  ConfigExists,
  NotRunning,
  NotStarted,
  Api,
  ApiTimeout,
  Exited,
  NoAnswer,
  Foreign,
  ForeignRepo
};

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  static Error config(const config::Error& e) { return Error(Kind::Config, e.text()); }
  static Error api_address(const peer::ApiAddressError& e) { return Error(Kind::ApiAddress, e.text()); }
  static Error io(int error_number);
  static Error config_exists() { return Error(Kind::ConfigExists, "[E20001] ipfs configuration file already exists"); }
  static Error not_running() { return Error(Kind::NotRunning, "[E20002] ipfs daemon process is not running"); }
  static Error not_started() { return Error(Kind::NotStarted, "[E20003] start ipfs daemon process first"); }
  // `why`: the path, its owner and mode, and what the user can do.
  static Error foreign_repo(const std::string& why) { return Error(Kind::ForeignRepo, "[E20008] " + why); }
  // "[E20004]", or "[E20007]" for a node of another account.
  static Error api(const peer::Error& e) {
    if (e.foreign()) return Error(Kind::Foreign, "[E20007] " + e.text());
    return Error(e.timed_out() ? Kind::ApiTimeout : Kind::Api, "[E20004] " + e.text());
  }
  // The node ended before its API answered: its exit status (or -signal,
  // or nothing when unknown) and the last line it printed ("" for none).
  static Error exited(std::optional<int> status, const std::string& last_line);
  // Nothing answered at `address` within `bound`; `last_error` is the
  // last attempt's client error.
  static Error no_answer(std::chrono::seconds bound, const std::string& address, const peer::Error& last_error);
  // The node answering at `address` has peer id `answered`, not the
  // repository's `own`. (A node of another account is "[E20007]" too,
  // through `api`.)
  static Error foreign(const std::string& address, const std::string& answered, const std::string& own);

 private:
  using KindedError::KindedError;
};

}  // namespace zarnu_ipfs::error
