// The transport error (E310xx): what can keep a node's transport from being
// built. The client connection and the keeper daemon wrap it and show its
// text unchanged.
//   Io     "[E31000] " and the error of reading the system's resolver
//          configuration
//   Noise  "[E31001] " and the error of making the Noise configuration
//   Discovery  "[E31002] " and the I/O error of setting up local discovery
//          (the interface watch or an mDNS socket)
// Values; callable from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "common/src/os_error.h"

namespace zarnu_protocol::p2p::error {

class Error {
 public:
  enum class Kind { Io, Noise, Discovery };

  static Error io(std::string detail) { return Error(Kind::Io, std::move(detail)); }
  static Error noise(std::string detail) { return Error(Kind::Noise, std::move(detail)); }
  static Error discovery(const boost::system::error_code& io) {
    return Error(Kind::Discovery, io.category() == boost::system::system_category()
                                      ? zarnu_common::os_error_text(io.value())
                                      : io.message());
  }

  Kind kind() const { return kind_; }
  std::string text() const {
    switch (kind_) {
      case Kind::Io: return "[E31000] " + detail_;
      case Kind::Noise: return "[E31001] " + detail_;
      case Kind::Discovery: return "[E31002] " + detail_;
    }
    return detail_;
  }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace zarnu_protocol::p2p::error
