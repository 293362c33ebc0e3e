// The client error: the one error of the client core and of the client
// commands. Its only outward form is its text, which the command layer puts
// unchanged into the `Failure` output. The variants that wrap another
// component's error (the files error, the IPFS error, a keeper's Error
// response) show that text unchanged; the others read "[E300nn] ...".
//
// Values own what they carry and can move between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/src/compact_bytes.h"
#include "common/src/kinded_error.h"
#include "common/src/result.h"
#include "ipfs/src/error.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/messages/protobuf.h"
#include "protocol/src/client/connection/error.h"
#include "protocol/src/client/data/error.h"
#include "protocol/src/client/files/error.h"
#include "protocol/src/client/sender_keys/cipher.h"

namespace zarnu_protocol::client::error {

enum class ErrorKind {
  Connection,
  Files,
  Ipfs,
  Keeper,
  Data,                // E30000
  DataInconsistency,   // E30001
  DataConversion,      // E30002
  Base58,              // E30003
  Protobuf,            // E30004
  KeyDecoding,         // E30005
  UnexpectedResponse,  // E30006
  ShareExists,         // E30007
  ShareNotFound,       // E30008
  NoCredential,        // E30009
  SenderKey,           // E30010
  Verification,        // E30011
  Serialization,       // E30012
  Rsa,                 // E30013
};

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  // Implicit: wherever a client operation passes these on.
  Error(connection::error::Error e);
  Error(files::Error e);
  Error(zarnu_ipfs::error::Error e);
  Error(data::Error e);
  Error(const libp2p::base58::Error& e) : Error(Kind::Base58, "[E30003] " + e.message()) {}
  Error(const libp2p::pb::DecodeError& e) : Error(Kind::Protobuf, "[E30004] " + e.message()) {}
  Error(const libp2p::KeyError& e) : Error(Kind::KeyDecoding, "[E30005] Key decoding error: " + e.message()) {}
  Error(const zarnu_common::compact::Error& e) : Error(Kind::Serialization, "[E30012] " + e.message) {}
  Error(const sender_keys::LibraryError& e) : Error(Kind::SenderKey, "[E30010] " + e.message) {}

  // The `desc` of a keeper's Error response, or the connection's own answer
  // after a transport failure.
  static Error keeper(std::string desc) { return Error(Kind::Keeper, std::move(desc)); }
  static Error data_inconsistency() { return Error(Kind::DataInconsistency, "[E30001] data inconsistency error"); }
  static Error data_conversion() { return Error(Kind::DataConversion, "[E30002] data conversion error"); }
  static Error unexpected_response() { return Error(Kind::UnexpectedResponse, "[E30006] unexpected keeper response"); }
  static Error share_exists(const std::string& path) {
    return Error(Kind::ShareExists, "[E30007] share already exists `" + path + "`");
  }
  static Error share_not_found() { return Error(Kind::ShareNotFound, "[E30008] share does not exist"); }
  static Error no_credential() { return Error(Kind::NoCredential, "[E30009] load credential first"); }
  static Error verification() { return Error(Kind::Verification, "[E30011] verification failure"); }
  // The RSA library's message.
  static Error rsa(const std::string& message) { return Error(Kind::Rsa, "[E30013] " + message); }

  // The wrapped errors, for callers that look inside (the WebDAV status codes).
  const connection::error::Error* connection_error() const { return std::get_if<connection::error::Error>(&inner_); }
  const files::Error* files_error() const { return std::get_if<files::Error>(&inner_); }
  const zarnu_ipfs::error::Error* ipfs_error() const { return std::get_if<zarnu_ipfs::error::Error>(&inner_); }
  const data::Error* data_error() const { return std::get_if<data::Error>(&inner_); }

 private:
  using KindedError::KindedError;

  std::variant<std::monostate, connection::error::Error, files::Error, zarnu_ipfs::error::Error, data::Error> inner_;
};

}  // namespace zarnu_protocol::client::error

namespace zarnu_protocol::client {

template <typename T>
using Result = zarnu_common::Result<T, error::Error>;

}  // namespace zarnu_protocol::client
