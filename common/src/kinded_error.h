// The shape of an error that is one of a fixed set of kinds and shows
// itself to users by a text fixed when it is made: the kind for callers
// that decide by it, the text for everyone else. An error class derives
// from it with its own kind enumeration and makes its values through its
// own named constructors, which call the protected one here.
//
// Values own what they carry and can move between threads.
#pragma once

#include <string>
#include <utility>

namespace zarnu_common {

template <typename K>
class KindedError {
 public:
  using Kind = K;

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 protected:
  KindedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace zarnu_common
