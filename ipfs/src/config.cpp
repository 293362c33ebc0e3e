#include "ipfs/src/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/src/file_descriptor.h"
#include "common/src/json_reader.h"
#include "common/src/os_error.h"
#include "common/src/read_file.h"

namespace zarnu_ipfs::config {
namespace {

using zarnu_common::Err;
using Json = nlohmann::json;

// Kubo's own configuration is a few kilobytes; the stand-in node reads it
// with the same cap.
constexpr std::size_t kLargestConfig = 64 * 1024 * 1024;

zarnu_common::Result<Json, Error> read(const std::string& path) {
  auto text = zarnu_common::read_file(path, kLargestConfig);
  if (!text) {
    const auto& failure = text.error();
    if (failure.step == zarnu_common::ReadFileError::Step::Open) return Err(Error::io(failure.error_number));
    return Err(Error::json(failure.text()));
  }
  // Kubo's configuration is free-form: a repeated key keeps its last value.
  auto document = zarnu_common::json::parse(*text, true);
  if (!document) return Err(Error::json(document.error().text()));
  return std::move(*document);
}

// The value at `keys`, each step an object that holds the next key.
Json* find(Json& document, std::initializer_list<const char*> keys) {
  Json* at = &document;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// `text` whole on disk in the open file `out`, which takes `mode`.
zarnu_common::Status<int> write_out(int out, mode_t mode, const std::string& text) {
  if (::fchmod(out, mode) != 0) return Err(errno);
  if (auto written = zarnu_common::write_all(out, text); !written) return written;
  if (::fsync(out) != 0) return Err(errno);
  return zarnu_common::Unit{};
}

}  // namespace

Error Error::io(int error_number) { return Error(Kind::Io, "[E20100] " + zarnu_common::os_error_text(error_number)); }

zarnu_common::Status<Error> setup(const std::string& path) {
  auto document = read(path);
  if (!document) return Err(std::move(document.error()));
  Json* swarm = find(*document, {"Addresses", "Swarm"});
  if (swarm == nullptr) return Err(Error::no_value());
  *swarm = Json::array({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/udp/4001/quic-v1/webtransport",
                        "/ip6/::/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1/webtransport"});
  Json* network = find(*document, {"Swarm", "Transports", "Network"});
  if (network == nullptr) return Err(Error::no_value());
  *network = Json{{"QUIC", true}, {"Relay", false}, {"TCP", false}, {"Websocket", false}};

  // Keys in byte order at every level (nlohmann's objects are sorted maps),
  // two blanks of indentation, non-ASCII as it is.
  std::string text;
  try {
    text = document->dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return Err(Error::json(e.what()));
  }

  // The file holds the node's private key: the new file is private from
  // its first byte and takes the old one's mode. It is made afresh, never
  // through a link or a file that was there (which another account may
  // hold open): one left by an interrupted rewrite goes first.
  struct stat old_stat {};
  if (::lstat(path.c_str(), &old_stat) != 0) return Err(Error::io(errno));
  if (!S_ISREG(old_stat.st_mode)) return Err(Error::io(S_ISLNK(old_stat.st_mode) ? ELOOP : EINVAL));
  const std::string temporary = path + ".zarnu-tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return Err(Error::io(errno));
  {
    zarnu_common::FileDescriptor out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out) return Err(Error::io(errno));
    if (auto written = write_out(out.get(), old_stat.st_mode & 07777, text); !written) {
      ::unlink(temporary.c_str());
      return Err(Error::json(zarnu_common::os_error_text(written.error())));
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    ::unlink(temporary.c_str());
    return Err(Error::io(failure));
  }
  return zarnu_common::Unit{};
}

zarnu_common::Result<libp2p::Multiaddr, Error> addresses_api(const std::string& path) {
  auto document = read(path);
  if (!document) return Err(std::move(document.error()));
  const Json* api = find(*document, {"Addresses", "API"});
  if (api == nullptr || !api->is_string()) return Err(Error::no_value());
  auto address = libp2p::Multiaddr::parse(api->get<std::string>());
  if (!address) return Err(Error::multiaddr(address.error().message()));
  return std::move(*address);
}

zarnu_common::Result<std::string, Error> identity_peer_id(const std::string& path) {
  auto document = read(path);
  if (!document) return Err(std::move(document.error()));
  const Json* id = find(*document, {"Identity", "PeerID"});
  if (id == nullptr || !id->is_string()) return Err(Error::no_value());
  return id->get<std::string>();
}

zarnu_common::Result<std::vector<libp2p::Multiaddr>, Error> bootstraps(const std::string& path) {
  auto document = read(path);
  if (!document) return Err(std::move(document.error()));
  const Json* list = find(*document, {"Bootstrap"});
  if (list == nullptr || !list->is_array()) return Err(Error::no_value());
  std::vector<libp2p::Multiaddr> addresses;
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    auto address = libp2p::Multiaddr::parse(entry.get<std::string>());
    if (address) addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace zarnu_ipfs::config
