// The files error: the error of every operation of the files API and of
// the entry tree. Users and logs see only its text; the errors that wrap it
// (the client error, the WebDAV error) show that text unchanged.
//
// Later refusals append their codes here, after the last one, each defined
// once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/src/result.h"
#include "ipfs/src/error.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::files::error {

class Error {
 public:
  enum class Kind {
    Ipfs,                   // the IPFS error's own text
    Data,                   // E30200
    DataInconsistency,      // E30201
    DirectoryExists,        // E30202
    EntryNotFound,          // E30203
    NoSuchFileOrDirectory,  // E30204
    NotAFile,               // E30205
    FileCreation,           // E30206
    FileRead,               // E30207
    FileWrite,              // E30208
    FileEncryption,         // E30209
    FileDecryption,         // E30210
    Buffer,                 // E30211
    IntoOwnSubtree,         // E30212
    RootNotMovable,         // E30213
    InvalidVersionKey,      // E30214
    OpenForWriting,         // E30215
    WriteOutOfOrder,        // E30216
    InvalidName,            // E30217
    NotADirectory,          // E30218
  };

  // Implicit: wherever the files API passes a store or IPFS failure on.
  Error(data::Error e);
  Error(zarnu_ipfs::error::Error e);

  static Error data_inconsistency() { return Error(Kind::DataInconsistency); }
  static Error directory_exists(std::string path) { return Error(Kind::DirectoryExists, std::move(path)); }
  static Error entry_not_found(std::string path) { return Error(Kind::EntryNotFound, std::move(path)); }
  static Error no_such_file_or_directory(std::string path) {
    return Error(Kind::NoSuchFileOrDirectory, std::move(path));
  }
  static Error not_a_file(std::string path) { return Error(Kind::NotAFile, std::move(path)); }
  static Error file_creation(std::string path) { return Error(Kind::FileCreation, std::move(path)); }
  static Error file_read(std::string path) { return Error(Kind::FileRead, std::move(path)); }
  static Error file_write(std::string path) { return Error(Kind::FileWrite, std::move(path)); }
  static Error file_encryption() { return Error(Kind::FileEncryption); }
  static Error file_decryption() { return Error(Kind::FileDecryption); }
  static Error buffer() { return Error(Kind::Buffer); }
  // Copying an entry into its own subtree would never end, and moving it
  // there would cut the subtree off the root in a cycle.
  static Error into_own_subtree() { return Error(Kind::IntoOwnSubtree); }
  // The root has no parent to hold a copy or a new name.
  static Error root_not_movable() { return Error(Kind::RootNotMovable); }
  // A pulled version whose content key is not 32 bytes cannot be stored.
  static Error invalid_version_key() { return Error(Kind::InvalidVersionKey); }
  // An entry has one writer at a time; a second one would mix its content
  // into the first one's.
  static Error open_for_writing(std::string path) { return Error(Kind::OpenForWriting, std::move(path)); }
  // A version's content is written whole, in order: a write elsewhere than
  // at the end of what the writer has taken would be misplaced.
  static Error write_out_of_order(std::string path) { return Error(Kind::WriteOutOfOrder, std::move(path)); }
  // The tree has no "." or ".." entries: a path with such a piece would
  // name one thing to the lookup and another to the name taken from it.
  static Error invalid_name(std::string path) { return Error(Kind::InvalidName, std::move(path)); }
  // A directory is needed where the path names a file (a mount parent).
  static Error not_a_directory(std::string path) { return Error(Kind::NotADirectory, std::move(path)); }

  Kind kind() const { return kind_; }
  std::string text() const;
  // The path of the variants that carry one.
  const std::string* path() const { return std::get_if<std::string>(&payload_); }
  const data::Error* data_error() const { return std::get_if<data::Error>(&payload_); }
  const zarnu_ipfs::error::Error* ipfs_error() const { return std::get_if<zarnu_ipfs::error::Error>(&payload_); }

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Error(Kind kind, std::string path) : kind_(kind), payload_(std::move(path)) {}

  Kind kind_;
  std::variant<std::monostate, std::string, data::Error, zarnu_ipfs::error::Error> payload_;
};

}  // namespace zarnu_protocol::client::files::error

namespace zarnu_protocol::client::files {

using Error = error::Error;
template <typename T>
using Result = zarnu_common::Result<T, Error>;

}  // namespace zarnu_protocol::client::files
