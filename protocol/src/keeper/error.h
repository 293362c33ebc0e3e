// The keeper error: what the keeper commands and share creation return,
// a daemon error or a handler error, shown with the inner text unchanged.
#pragma once

#include <string>
#include <variant>

#include "protocol/src/keeper/daemon/error.h"
#include "protocol/src/keeper/handler/error.h"

namespace zarnu_protocol::keeper::error {

class Error {
 public:
  Error(daemon::Error e) : inner_(std::move(e)) {}
  Error(handler::Error e) : inner_(std::move(e)) {}

  const std::variant<daemon::Error, handler::Error>& inner() const { return inner_; }
  const std::string& text() const {
    return std::visit([](const auto& e) -> const std::string& { return e.text(); }, inner_);
  }

 private:
  std::variant<daemon::Error, handler::Error> inner_;
};

}  // namespace zarnu_protocol::keeper::error
