/*
 * Assembles the table of commands area by area and gives handlers typed access to parsed options.
 * The getters all look the name up in one map, and an absent option gives the fallback or nothing.
 * A value stored under another type makes std::get throw std::bad_variant_access, so each getter
 * must match the option's declared type.
 */
#include "tools/kubo/src/api.h"

namespace zarnu_kubo {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> t;
    add_content_commands(t);
    add_files_commands(t);
    add_name_commands(t);
    return t;
  }();
  return table;
}

bool Options::flag(const std::string& name, bool fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : std::get<bool>(it->second);
}

std::optional<std::int64_t> Options::int64(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return std::get<std::int64_t>(it->second);
}

std::optional<std::uint64_t> Options::uint64(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return std::get<std::uint64_t>(it->second);
}

std::optional<std::string> Options::text(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return std::get<std::string>(it->second);
}

}  // namespace zarnu_kubo
