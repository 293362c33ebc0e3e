// The daemon's configuration, read once from the file "config" in the
// working directory before any component exists. Three ports, all
// required, no defaults; the values are copied to their users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/json_reader.h"
#include "common/src/result.h"

namespace zarnu_common::config {

struct ProtocolConfig {
  std::uint16_t keeper_port = 0;
};

struct DaemonConfig {
  std::uint16_t port = 0;
};

struct WebdavConfig {
  std::uint16_t port = 0;
};

// Reading "config" failed: opening it ([E00100]) or reading its JSON
// ([E00101], which covers read errors met while parsing).
struct Error {
  enum class Kind { Io, Json };
  Kind kind;
  std::string detail;  // the system's or the reader's text

  std::string text() const;
};

struct Config {
  ProtocolConfig protocol;
  DaemonConfig daemon;
  WebdavConfig webdav;

  // Reads "config" relative to the working directory.
  static Result<Config, Error> load();
  // Reads a configuration from `path` (start-up uses "config"). A file
  // over 16 MiB is refused as a read error ("File too large").
  static Result<Config, Error> load_file(const std::string& path);
  // Reads a configuration from JSON text.
  static Result<Config, json::Error> parse(std::string_view text);
};

}  // namespace zarnu_common::config
