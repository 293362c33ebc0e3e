// The keeper handler's error. Its text is the only form in which it leaves
// the keeper: the keeper's loop answers it as a Response Error {desc}, and
// the keeper's own errors and share creation show it unchanged.
//
// Values own what they carry and can move between threads.
#pragma once

#include <string>
#include <utility>

#include "common/src/kinded_error.h"
#include "common/src/result.h"
#include "groupcred/src/types.h"
#include "ipfs/src/error.h"
#include "libp2p/src/keys.h"
#include "protocol/src/keeper/data/error.h"

namespace zarnu_protocol::keeper::handler::error {

enum class ErrorKind {
  Data,               // E32200
  Ipfs,               // the IPFS error's own text
  DataInconsistency,  // E32201
  DataConversion,     // E32202
  NoIdentity,         // E32203
  KeyDecoding,        // E32204
  PeerId,             // E32205
  Verification,       // E32206
  Serialization,      // E32207
  TooLarge,           // E32208
  TooManyPending,     // E32209
};

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  // Implicit: wherever a keeper operation passes these on.
  Error(const data::Error& e) : Error(Kind::Data, "[E32200] " + e.text()) {}
  Error(const zarnu_ipfs::error::Error& e) : Error(Kind::Ipfs, e.text()) {}

  // An iid or pid that names nothing the caller may reach, or a share this
  // keeper does not keep.
  static Error data_inconsistency() { return Error(Kind::DataInconsistency, "[E32201] data inconsistency error"); }
  // An iid or pid that is not 32 bytes long.
  static Error data_conversion() { return Error(Kind::DataConversion, "[E32202] data conversion error"); }
  static Error no_identity() { return Error(Kind::NoIdentity, "[E32203] start keeper daemon process first"); }
  // The caller's peer id holds no public key that decodes.
  static Error key_decoding(const libp2p::KeyError& e) { return Error(Kind::KeyDecoding, "[E32204] " + e.message()); }
  // The caller's peer id holds a key of another type than ed25519.
  static Error peer_id() { return Error(Kind::PeerId, "[E32205] peer id getting error"); }
  static Error verification() { return Error(Kind::Verification, "[E32206] verification failure"); }
  // Permissions or a uid ciphertext that do not decode.
  static Error serialization(const groupcred::SerialError& e) {
    return Error(Kind::Serialization, "[E32207] " + e.message);
  }
  // A field beyond what the keeper stores.
  static Error too_large() { return Error(Kind::TooLarge, "[E32208] request too large"); }
  // A share whose pending passes reach the bound.
  static Error too_many_pending() { return Error(Kind::TooManyPending, "[E32209] too many pending passes"); }

 private:
  using KindedError::KindedError;
};

}  // namespace zarnu_protocol::keeper::handler::error

namespace zarnu_protocol::keeper::handler {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;
using zarnu_common::Err;
using zarnu_common::Unit;

}  // namespace zarnu_protocol::keeper::handler
