#include "common/src/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "common/src/os_error.h"

namespace zarnu_common::config {
namespace {

std::uint16_t read_port(json::Reader& reader) {
  return static_cast<std::uint16_t>(reader.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

template <typename Section>
Section read_port_section(json::Reader& reader, std::string_view type_name, std::string_view key) {
  Section section;
  const std::array<json::Field, 1> fields{{{key}}};
  json::read_record(reader, type_name, fields, [&](std::size_t) {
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
    switch (i) {
      case 0: config.protocol = read_port_section<ProtocolConfig>(reader, "ProtocolConfig", "keeper_port"); break;
      case 1: config.daemon = read_port_section<DaemonConfig>(reader, "DaemonConfig", "port"); break;
      default: config.webdav = read_port_section<WebdavConfig>(reader, "WebdavConfig", "port"); break;
    }
  });
  return config;
}

// Closes the descriptor on every path out of load_file.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string Error::text() const { return (kind == Kind::Io ? "[E00100] " : "[E00101] ") + detail; }

Result<Config, json::Error> Config::parse(std::string_view text) {
  return json::read_document<Config>(text, read_config);
}

Result<Config, Error> Config::load() { return load_file("config"); }

Result<Config, Error> Config::load_file(const std::string& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Err(Error{Error::Kind::Io, os_error_text(errno)});
  std::string text;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error ends parsing where it happened: only the very first
      // read has no position.
      json::Error e{os_error_text(errno)};
      if (!text.empty()) {
        std::size_t line = 1, column = 0;
        for (char c : text) {
          if (c == '\n') {
            ++line;
            column = 0;
          } else {
            ++column;
          }
        }
        e.line = line;
        e.column = column;
      }
      return Err(Error{Error::Kind::Json, e.text()});
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  auto config = parse(text);
  if (!config) return Err(Error{Error::Kind::Json, config.error().text()});
  return *config;
}

}  // namespace zarnu_common::config
