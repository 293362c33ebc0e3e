// The protocol error: what share creation, which works on both roles of
// the node, returns: a client error or a keeper error, shown with the
// inner text unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "protocol/src/client/error.h"
#include "protocol/src/keeper/error.h"

namespace zarnu_protocol::error {

class Error {
 public:
  Error(client::error::Error e) : inner_(std::move(e)) {}
  Error(keeper::error::Error e) : inner_(std::move(e)) {}

  const std::variant<client::error::Error, keeper::error::Error>& inner() const { return inner_; }
  const std::string& text() const {
    return std::visit([](const auto& e) -> const std::string& { return e.text(); }, inner_);
  }

 private:
  std::variant<client::error::Error, keeper::error::Error> inner_;
};

}  // namespace zarnu_protocol::error
