// The error kinds of the WebDAV file system. Files error texts never reach
// WebDAV clients: every failure of the files API becomes one of these, and
// the request layer answers it with a status.
#pragma once

#include "common/src/result.h"

namespace zarnu_webdav::fs {

enum class FsError {
  NotFound,
  Exists,
  Forbidden,
  GeneralFailure,
  // The file is being written by another request (E30215): its content
  // would be mixed into that one's.
  Busy,
  // The IPFS node did not answer within the files API's bound: content
  // that no peer serves, as far as the node can tell (its writer offline).
  Timeout,
};

template <typename T>
using FsResult = zarnu_common::Result<T, FsError>;
using zarnu_common::Unit;

}  // namespace zarnu_webdav::fs
