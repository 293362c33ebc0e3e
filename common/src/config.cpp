/*
 * Parses the three port sections from JSON text and loads that text from a file of limited size.
 * Failures to open the file stay apart from read and syntax errors, which both come out as JSON
 * errors.
 */
#include "common/src/config.h"

#include <array>
#include <limits>

#include "common/src/read_file.h"

namespace zarnu_common::config {
namespace {

std::uint16_t read_port(json::Reader& reader) {
  // The upper bound handed to the reader is 65535, so a value it accepts survives the narrowing
  // cast.
  return static_cast<std::uint16_t>(reader.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

template <typename Section>
Section read_port_section(json::Reader& reader, std::string_view type_name, std::string_view key) {
  Section section;
  const std::array<json::Field, 1> fields{{{key}}};
  json::read_record(reader, type_name, fields, [&](std::size_t) {
    // The member is chosen at compile time by which one the section type has; the key passed in
    // must name the same field, as it is what the JSON is matched against.
    if constexpr (requires { section.keeper_port; }) {
      section.keeper_port = read_port(reader);
    } else {
      section.port = read_port(reader);
    }
  });
  return section;
}

Config read_config(json::Reader& reader) {
  Config config;
  static constexpr std::array<json::Field, 3> fields{{{"protocol"}, {"daemon"}, {"webdav"}}};
  json::read_record(reader, "Config", fields, [&](std::size_t i) {
    // The index is the position in `fields`, so the cases must keep that array's order. A fourth
    // field without its own case would fall into the default and overwrite webdav.
    switch (i) {
      case 0: config.protocol = read_port_section<ProtocolConfig>(reader, "ProtocolConfig", "keeper_port"); break;
      case 1: config.daemon = read_port_section<DaemonConfig>(reader, "DaemonConfig", "port"); break;
      default: config.webdav = read_port_section<WebdavConfig>(reader, "WebdavConfig", "port"); break;
    }
  });
  return config;
}

// Far beyond any real configuration; what is larger is no configuration,
// or a device that never ends.
constexpr std::size_t kLargestConfig = 16 * 1024 * 1024;

}  // namespace

std::string Error::text() const { return (kind == Kind::Io ? "[E00100] " : "[E00101] ") + detail; }

Result<Config, json::Error> Config::parse(std::string_view text) {
  return json::read_document<Config>(text, read_config);
}

Result<Config, Error> Config::load() { return load_file("config"); }

Result<Config, Error> Config::load_file(const std::string& path) {
  auto text = read_file(path, kLargestConfig);
  if (!text) {
    const ReadFileError& failure = text.error();
    if (failure.step == ReadFileError::Step::Open) return Err(Error{Error::Kind::Io, failure.text()});
    // A read error ends parsing where it happened: only the very first
    // read has no position.
    json::Error e{failure.text()};
    // The bytes read before the failure give its position: the line is counted up to their end,
    // and the column is filled in through the pointer.
    if (!failure.partial.empty()) e.line = json::line_of(failure.partial, failure.partial.size(), &e.column);
    return Err(Error{Error::Kind::Json, e.text()});
  }
  auto config = parse(*text);
  if (!config) return Err(Error{Error::Kind::Json, config.error().text()});
  return *config;
}

}  // namespace zarnu_common::config
