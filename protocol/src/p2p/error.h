// The transport error (E310xx): what can keep a node's transport from being
// built. The client connection and the keeper daemon wrap it and show its
// text unchanged.
//   Io     "[E31000] " and the error of reading the system's resolver
//          configuration
//   Noise  "[E31001] " and the error of making the Noise configuration
// Values; callable from any thread.
#pragma once

#include <string>

namespace zarnu_protocol::p2p::error {

class Error {
 public:
  enum class Kind { Io, Noise };

  static Error io(std::string detail) { return Error(Kind::Io, std::move(detail)); }
  static Error noise(std::string detail) { return Error(Kind::Noise, std::move(detail)); }

  Kind kind() const { return kind_; }
  std::string text() const { return (kind_ == Kind::Io ? "[E31000] " : "[E31001] ") + detail_; }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace zarnu_protocol::p2p::error
