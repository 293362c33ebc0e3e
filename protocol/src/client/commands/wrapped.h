// The outputs of the client's commands that wrap one value: written as that
// value under the output's tag, shown as Tag(value). An item type T has
// `to_json()` and a debug form `of(const T&)` in its own namespace; a list
// of items is written as a JSON array in list order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/commands.h"
#include "common/src/debug_text.h"

namespace zarnu_protocol::client::commands {

namespace wrapped_detail {

template <typename T>
nlohmann::ordered_json json_of(const T& item) {
  return item.to_json();
}

template <typename T>
nlohmann::ordered_json json_of(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace wrapped_detail

// An output wrapping one value of type T, written under `Self::kTag`.
template <typename Self, typename T>
class Wrapped : public zarnu_common::commands::OutputRecord<Self> {
 public:
  explicit Wrapped(T value) : value_(std::move(value)) {}
  const T& get() const { return value_; }

  std::string debug() const override { return zarnu_common::debug::wrapped(Self::kTag, value_); }
  nlohmann::json value() const override { return ordered_value(); }
  nlohmann::ordered_json ordered_value() const override { return wrapped_detail::json_of(value_); }
  std::string_view tag_name() const override { return Self::kTag; }

 private:
  T value_;
};

}  // namespace zarnu_protocol::client::commands
