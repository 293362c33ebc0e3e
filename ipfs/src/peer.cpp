#include "ipfs/src/peer.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/src/json_reader.h"

namespace zarnu_ipfs::peer {
namespace {

namespace asio = boost::asio;
using zarnu_common::Err;
using zarnu_common::Unit;
using Json = nlohmann::json;
using Arguments = std::vector<std::pair<std::string, std::string>>;

std::string target(const char* path, const Arguments& arguments) { return std::string(path) + "?" + query(arguments); }

zarnu_common::Result<Json, Error> decode(const std::string& body) {
  // The value stream of add carries one value per line; ours has one.
  const auto line_end = body.find('\n');
  auto value = zarnu_common::json::parse(line_end == std::string::npos ? body : body.substr(0, line_end), true);
  if (!value) return Err(Error::json_decoding(value.error().text()));
  if (!value->is_object()) return Err(Error::json_decoding("expected an object"));
  return std::move(*value);
}

// A member of the reply; its absence or another type is a decoding error.
template <typename T>
zarnu_common::Result<T, Error> member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return Err(Error::json_decoding(std::string("missing field `") + name + "`"));
  try {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (!found->is_number_unsigned()) throw std::invalid_argument("not an unsigned integer");
    }
    return found->get<T>();
  } catch (const std::exception&) {
    return Err(Error::json_decoding(std::string("invalid type for field `") + name + "`"));
  }
}

#define ZARNU_TRY(var, expr)                                         \
  auto var##_result = (expr);                                        \
  if (!var##_result) co_return Err(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

}  // namespace

Reply<AddReply> basic::BasicCommands::add(std::string bytes) const {
  std::optional<Part> part = Part{"path", std::move(bytes)};
  const Arguments none;
  ZARNU_TRY(body, co_await client_.post(target("/add", none), std::move(part)));
  ZARNU_TRY(json, decode(body));
  ZARNU_TRY(name, member<std::string>(json, "Name"));
  ZARNU_TRY(hash, member<std::string>(json, "Hash"));
  ZARNU_TRY(size, member<std::string>(json, "Size"));
  co_return AddReply{std::move(name), std::move(hash), std::move(size)};
}

Reply<std::string> basic::BasicCommands::cat(std::string path) const {
  const Arguments arguments{{"arg", path}};
  co_return co_await client_.post(target("/cat", arguments), std::nullopt);
}

Reply<std::string> basic::BasicCommands::cat_range(std::string path, std::uint64_t offset, std::uint64_t length) const {
  const Arguments arguments{{"arg", path}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}};
  co_return co_await client_.post(target("/cat", arguments), std::nullopt);
}

Reply<Unit> files::Files::write(std::string path, std::int64_t offset, bool truncate, std::string bytes) const {
  const Arguments arguments{{"arg", path},
                            {"create", "true"},
                            {"truncate", truncate ? "true" : "false"},
                            {"offset", std::to_string(offset)},
                            {"flush", "false"}};
  std::optional<Part> part = Part{"data", std::move(bytes)};
  ZARNU_TRY(body, co_await client_.post(target("/files/write", arguments), std::move(part)));
  (void)body;
  co_return Unit{};
}

Reply<Unit> files::Files::flush(std::string path) const {
  const Arguments arguments{{"arg", path}};
  ZARNU_TRY(body, co_await client_.post(target("/files/flush", arguments), std::nullopt));
  (void)body;
  co_return Unit{};
}

Reply<StatReply> files::Files::stat(std::string path) const {
  const Arguments arguments{{"arg", path}};
  ZARNU_TRY(body, co_await client_.post(target("/files/stat", arguments), std::nullopt));
  ZARNU_TRY(json, decode(body));
  ZARNU_TRY(hash, member<std::string>(json, "Hash"));
  ZARNU_TRY(size, member<std::uint64_t>(json, "Size"));
  ZARNU_TRY(cumulative, member<std::uint64_t>(json, "CumulativeSize"));
  ZARNU_TRY(blocks, member<std::uint64_t>(json, "Blocks"));
  ZARNU_TRY(type, member<std::string>(json, "Type"));
  co_return StatReply{std::move(hash), size, cumulative, blocks, std::move(type)};
}

Reply<Unit> files::Files::rm(std::string path) const {
  const Arguments arguments{{"arg", path}, {"recursive", "true"}};
  ZARNU_TRY(body, co_await client_.post(target("/files/rm", arguments), std::nullopt));
  (void)body;
  co_return Unit{};
}

Reply<PublishReply> name::NameCommands::publish(std::string path, std::string key) const {
  const Arguments arguments{{"arg", path}, {"resolve", "true"}, {"lifetime", "24h"}, {"key", key}};
  ZARNU_TRY(body, co_await client_.post(target("/name/publish", arguments), std::nullopt));
  ZARNU_TRY(json, decode(body));
  ZARNU_TRY(name, member<std::string>(json, "Name"));
  ZARNU_TRY(value, member<std::string>(json, "Value"));
  co_return PublishReply{std::move(name), std::move(value)};
}

Reply<std::string> name::NameCommands::resolve(std::string name) const {
  const Arguments arguments{{"arg", name}, {"recursive", "true"}, {"nocache", "true"}};
  ZARNU_TRY(body, co_await client_.post(target("/name/resolve", arguments), std::nullopt));
  ZARNU_TRY(json, decode(body));
  ZARNU_TRY(path, member<std::string>(json, "Path"));
  co_return path;
}

Reply<KeyPair> key::KeyCommands::gen(std::string name) const {
  const Arguments arguments{{"arg", name}, {"type", "ed25519"}, {"size", "256"}};
  ZARNU_TRY(body, co_await client_.post(target("/key/gen", arguments), std::nullopt));
  ZARNU_TRY(json, decode(body));
  ZARNU_TRY(key_name, member<std::string>(json, "Name"));
  ZARNU_TRY(id, member<std::string>(json, "Id"));
  co_return KeyPair{std::move(key_name), std::move(id)};
}

Reply<std::vector<KeyPair>> key::KeyCommands::list() const {
  const Arguments none;
  ZARNU_TRY(body, co_await client_.post(target("/key/list", none), std::nullopt));
  ZARNU_TRY(json, decode(body));
  std::vector<KeyPair> keys;
  const auto found = json.find("Keys");
  if (found == json.end()) co_return Err(Error::json_decoding("missing field `Keys`"));
  if (found->is_null()) co_return keys;
  if (!found->is_array()) co_return Err(Error::json_decoding("invalid type for field `Keys`"));
  for (const auto& entry : *found) {
    if (!entry.is_object()) co_return Err(Error::json_decoding("invalid type for a key pair"));
    ZARNU_TRY(key_name, member<std::string>(entry, "Name"));
    ZARNU_TRY(id, member<std::string>(entry, "Id"));
    keys.push_back(KeyPair{std::move(key_name), std::move(id)});
  }
  co_return keys;
}

zarnu_common::Result<Peer, ApiAddressError> Peer::make(const std::string& config_path) {
  auto address = config::addresses_api(config_path);
  if (!address) return Err(ApiAddressError{std::move(address.error()), {}});
  return from_multiaddr(*address);
}

zarnu_common::Result<Peer, ApiAddressError> Peer::from_multiaddr(const libp2p::Multiaddr& address) {
  using libp2p::Protocol;
  BaseAddress base;
  std::optional<std::uint16_t> port;
  for (const auto& component : address.components()) {
    switch (component.protocol()) {
      case Protocol::Http: base.scheme = "http"; break;
      case Protocol::Https: base.scheme = "https"; break;
      case Protocol::Tcp: port = component.port(); break;
      default: break;
    }
  }
  const ApiAddressError invalid{std::nullopt, "invalid multiaddr"};
  if (!port) return Err(invalid);
  base.port = *port;
  for (const auto& component : address.components()) {
    const auto protocol = component.protocol();
    if (protocol == Protocol::Tcp || protocol == Protocol::Http || protocol == Protocol::Https) continue;
    if (protocol == Protocol::Ip4) {
      base.host = component.value_text();
    } else if (protocol == Protocol::Dns || protocol == Protocol::Dns4 || protocol == Protocol::Dns6) {
      // A name that cannot stand as the host of a URI is no address.
      base.host = component.value_text();
      const bool plain = !base.host.empty() && std::all_of(base.host.begin(), base.host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
      });
      if (!plain) return Err(ApiAddressError{std::nullopt, "invalid multiaddr: a DNS name that is not a host name"});
    } else if (protocol == Protocol::Ip6) {
      base.host = component.value_text();
      base.ipv6 = true;
    } else {
      return Err(invalid);
    }
    return Peer(HttpClient(std::move(base)));
  }
  return Err(invalid);
}

const BaseAddress& Peer::base() const { return client_.base(); }

}  // namespace zarnu_ipfs::peer
