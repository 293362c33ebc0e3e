// The WebDAV component's error: the failures of webdav_daemon_start and
// webdav_daemon_stop, whose texts reach JSON-RPC callers as Failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "protocol/src/client/files/error.h"

namespace zarnu_webdav::error {

class Error {
 public:
  enum class Kind {
    Files,       // a files error, its text unchanged
    NotRunning,  // E40000
    Send,        // E40001
    Bind,        // E40002
  };

  static Error files(zarnu_protocol::client::files::Error inner) { return Error(Kind::Files, std::move(inner)); }
  static Error not_running() { return Error(Kind::NotRunning, std::string()); }
  // The stop channel has closed: the server it reached has ended.
  static Error send() { return Error(Kind::Send, std::string("send failed because receiver is gone")); }
  // The listening socket could not be had; `text` is the bind error as
  // the daemon's servers word it.
  static Error bind(std::string text) { return Error(Kind::Bind, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  Error(Kind kind, std::variant<std::string, zarnu_protocol::client::files::Error> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, zarnu_protocol::client::files::Error> payload_;
};

}  // namespace zarnu_webdav::error

namespace zarnu_webdav {
using error::Error;
}  // namespace zarnu_webdav
