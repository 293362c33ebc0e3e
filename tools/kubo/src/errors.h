// The failure of a command as Kubo reports it: its message and Kubo's error
// code (0 normal, 1 client error). Command handlers run on their
// connection's own thread and stop at the first failure, so they throw
// this and the one place that writes replies turns it into Kubo's JSON
// error body or stream trailer.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace zarnu_kubo {

class CommandError : public std::runtime_error {
 public:
  enum Code { Normal = 0, Client = 1, Implementation = 2 };
  explicit CommandError(const std::string& message, Code code = Normal) : std::runtime_error(message), code_(code) {}
  // An operating system's refusal: "<what>: <its description>".
  static CommandError os(int error_number, const std::string& what) {
    return CommandError(std::system_error(error_number, std::generic_category(), what).what());
  }
  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace zarnu_kubo
