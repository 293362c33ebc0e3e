#include "tests/support/child_environment.h"

#include <unistd.h>

#include <string_view>

namespace zarnu::testing {

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) entries_.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries_.push_back(name + "=" + *value);
  }
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace zarnu::testing
