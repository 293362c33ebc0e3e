/*
 * Builds files errors from data store and IPFS failures and renders an error of either origin, or
 * of the files API itself, as one string. The kind picks the wording, while the payload supplies
 * the variable part: a path, or a wrapped error that gives its own text.
 */
#include "protocol/src/client/files/error.h"

namespace zarnu_protocol::client::files::error {
namespace {

// The inner parentheses make the first + work on a std::string, since two C strings cannot be
// added. Prefixes bring their own trailing space: "[E30205] not a file " with /a gives "[E30205]
// not a file `/a`".
std::string with_path(const char* prefix, const std::string& path) { return prefix + ("`" + path + "`"); }

}  // namespace

// Kind and payload are set as a pair here and below; text() relies on that when it dereferences
// data_error() or ipfs_error() unchecked.
Error::Error(data::Error e) : kind_(Kind::Data), payload_(std::move(e)) {}
Error::Error(zarnu_ipfs::error::Error e) : kind_(Kind::Ipfs), payload_(std::move(e)) {}

std::string Error::text() const {
  static const std::string kNoPath;
  // Kinds built without a path hold no string, so p then refers to the static empty one; neither
  // case copies.
  const std::string& p = path() != nullptr ? *path() : kNoPath;
  switch (kind_) {
    case Kind::Ipfs: return ipfs_error()->text();
    case Kind::Data: return "[E30200] " + data_error()->text();
    case Kind::DataInconsistency: return "[E30201] data inconsistency error";
    case Kind::DirectoryExists: return with_path("[E30202] directory already exists ", p);
    case Kind::EntryNotFound: return with_path("[E30203] entry not found ", p);
    case Kind::NoSuchFileOrDirectory: return with_path("[E30204] no such file or directory ", p);
    case Kind::NotAFile: return with_path("[E30205] not a file ", p);
    case Kind::FileCreation: return with_path("[E30206] file creation error ", p);
    case Kind::FileRead: return with_path("[E30207] file read error ", p);
    case Kind::FileWrite: return with_path("[E30208] file write error ", p);
    case Kind::FileEncryption: return "[E30209] file encryption error";
    case Kind::FileDecryption: return "[E30210] file decryption error";
    case Kind::Buffer: return "[E30211] buffer error";
    case Kind::IntoOwnSubtree: return "[E30212] cannot copy or move an entry into its own subtree";
    case Kind::RootNotMovable: return "[E30213] cannot copy or move the root";
    case Kind::InvalidVersionKey: return "[E30214] version key is not 32 bytes";
    case Kind::OpenForWriting: return with_path("[E30215] file is already open for writing ", p);
    case Kind::WriteOutOfOrder: return with_path("[E30216] write does not continue at the end of the file ", p);
    case Kind::InvalidName: return with_path("[E30217] invalid name ", p);
    case Kind::NotADirectory: return with_path("[E30218] not a directory ", p);
  }
  // Each listed kind returns above. Without a default case, compilers can warn when a new kind
  // lacks its text.
  return {};
}

}  // namespace zarnu_protocol::client::files::error
