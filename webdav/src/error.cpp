/*
 * Words an error by its kind; std::get relies on the header's factories pairing Files with a files
 * error and the other kinds with a string.
 */
#include "webdav/src/error.h"

namespace zarnu_webdav::error {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Files: return std::get<zarnu_protocol::client::files::Error>(payload_).text();
    case Kind::NotRunning: return "[E40000] webdav daemon process is not running";
    case Kind::Send: return "[E40001] " + std::get<std::string>(payload_);
    case Kind::Bind: return "[E40002] " + std::get<std::string>(payload_);
  }
  return {};
}

}  // namespace zarnu_webdav::error
