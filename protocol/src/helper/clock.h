// A clock of either role: the current second and the credential
// redemption day taken from it. The keeper stamps stored events and closes
// every Pull window with the second and issues and checks credentials on
// the day; a member receives its credentials on the day. One source serves
// both, so tests that set it move them together. Callable from any thread;
// copies share the source.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::helper {

class Clock {
 public:
  // Whole Unix seconds; must be callable from any thread.
  using Source = std::function<std::uint64_t()>;

  // The system clock.
  Clock() : source_(helper::now_seconds) {}
  explicit Clock(Source source) : source_(std::move(source)) {}

  std::uint64_t now_seconds() const { return source_(); }
  // Whole UTC days since 1970-01-01 of now_seconds().
  std::uint32_t redemption_day() const { return redemption_day_at(now_seconds()); }

 private:
  Source source_;
};

}  // namespace zarnu_protocol::helper
