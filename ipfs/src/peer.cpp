/*
 * Turns commands for the Kubo node into POST requests and their JSON replies into plain structs. A
 * command builds its request with `target`, then goes through `run` when the reply's content is
 * not used or through `call` when fields are read from it; both post by way of `post_within`,
 * which applies the silence bound. `call` decodes the body and hands it to a ReplyReader, whose
 * first error replaces the whole result. The two cat commands return raw bytes and skip the JSON
 * steps. A Peer is made from a multiaddr, which must give both a TCP port and a host.
 */
#include "ipfs/src/peer.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include "common/src/json_reader.h"

namespace zarnu_ipfs::peer {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;
using Json = nlohmann::json;
using Arguments = std::vector<std::pair<std::string, std::string>>;

// Only the values in `arguments` are encoded, by `query`; `path` goes in as it stands. Without
// arguments the "?" stays, as in "/add?".
std::string target(const char* path, const Arguments& arguments) { return std::string(path) + "?" + query(arguments); }

// The arguments with Kubo's `timeout` last, as a Go duration, when there is one.
Arguments with_timeout(Arguments arguments, KuboTimeout timeout) {
  // A count of 30 is sent as timeout=30s. This limit is kept by Kubo itself, apart from the
  // silence bound that the client keeps.
  if (timeout) arguments.emplace_back("timeout", std::to_string(timeout->count()) + "s");
  return arguments;
}

zarnu_common::Result<Json, Error> decode(const std::string& body) {
  // The value stream of add carries one value per line; ours has one.
  const auto line_end = body.find('\n');
  auto value = zarnu_common::json::parse(line_end == std::string::npos ? body : body.substr(0, line_end), true);
  if (!value) return Err(Error::json_decoding(value.error().text()));
  if (!value->is_object()) return Err(Error::json_decoding("expected an object"));
  return std::move(*value);
}

// Reads the members of reply objects. Like the JSON reader it keeps the
// first error it meets (a member that is missing or of another type) and
// from then on returns empty values, so that a reply is read whole and
// checked once.
class ReplyReader {
 public:
  std::string text(const Json& object, const char* name) {
    const Json* value = member(object, name, [](const Json& v) { return v.is_string(); });
    return value ? value->get<std::string>() : std::string();
  }
  std::uint64_t count(const Json& object, const char* name) {
    // A negative or fractional number is not unsigned in nlohmann's sense, so it is refused as an
    // invalid type rather than converted.
    const Json* value = member(object, name, [](const Json& v) { return v.is_number_unsigned(); });
    return value ? value->get<std::uint64_t>() : 0;
  }
  // The elements of an array member; null stands for none.
  std::span<const Json> elements(const Json& object, const char* name) {
    const Json* value = member(object, name, [](const Json& v) { return v.is_null() || v.is_array(); });
    if (value == nullptr || value->is_null()) return {};
    // The span points into `object`, so the reply must outlive it; `call` keeps the reply in its
    // own frame while `read` runs.
    return value->get_ref<const Json::array_t&>();
  }
  // False, and the error, when `value` is no object; `what` names it.
  bool object(const Json& value, const char* what) {
    if (!value.is_object()) refuse(std::string("invalid type for ") + what);
    return ok();
  }

  bool ok() const { return !error_; }
  template <typename T>
  zarnu_common::Result<T, Error> finish(T value) {
    // Moves the error out, so this is the last call on a reader. A value built after an error
    // holds empty fields and is dropped here.
    if (error_) return Err(std::move(*error_));
    return value;
  }

 private:
  const Json* member(const Json& object, const char* name, bool (*of_type)(const Json&)) {
    if (!ok()) return nullptr;
    const auto found = object.find(name);
    if (found == object.end()) {
      refuse(std::string("missing field `") + name + "`");
    } else if (!of_type(*found)) {
      refuse(std::string("invalid type for field `") + name + "`");
    }
    // `found` may be the end iterator here, but then `refuse` has set the error and it is not
    // dereferenced.
    return ok() ? &*found : nullptr;
  }
  void refuse(const std::string& detail) {
    if (!error_) error_ = Error::json_decoding(detail);
  }

  std::optional<Error> error_;
};

// Posts a command, given up once the node has sent nothing for `bound`: a
// request cut there is told by how long the node had.
Reply<std::string> post_within(HttpClient client, std::string target, std::optional<Part> part, Bound bound,
                               std::uint64_t max_body = HttpClient::kMaxReply) {
  // Without a deadline, only the silence bound can make this post time out. The parameters here
  // are values, not references, because the coroutine may run after the caller's temporaries are
  // gone.
  auto body = co_await client.post(std::move(target), std::move(part),
                                   Bounds{.deadline = std::nullopt, .silence = bound}, max_body);
  if (!body && bound && body.error().timed_out()) co_return Err(Error::no_answer_within(*bound));
  co_return body;
}

// Posts a command whose reply holds nothing we use.
Reply<Unit> run(HttpClient client, std::string target, std::optional<Part> part = std::nullopt,
                Bound bound = std::nullopt) {
  auto body = co_await post_within(client, std::move(target), std::move(part), bound);
  if (!body) co_return Err(std::move(body.error()));
  co_return Unit{};
}

// Posts a command and reads its JSON reply with `read(reader, reply)`.
template <typename Read, typename T = std::invoke_result_t<Read, ReplyReader&, const Json&>>
Reply<T> call(HttpClient client, std::string target, std::optional<Part> part, Read read, Bound bound = std::nullopt) {
  auto body = co_await post_within(client, std::move(target), std::move(part), bound);
  if (!body) co_return Err(std::move(body.error()));
  auto reply = decode(*body);
  if (!reply) co_return Err(std::move(reply.error()));
  ReplyReader reader;
  // Braced initialisers run left to right, so the field listed first is the one reported: for an
  // add reply of {"Name":"a"} the error names `Hash`, and `Size` is not looked up.
  T value = read(reader, *reply);
  co_return reader.finish(std::move(value));
}

}  // namespace

Reply<AddReply> basic::BasicCommands::add(std::string bytes) const {
  return call(client_, target("/add", {}), Part{"path", std::move(bytes)}, [](ReplyReader& r, const Json& reply) {
    return AddReply{r.text(reply, "Name"), r.text(reply, "Hash"), r.text(reply, "Size")};
  });
}

// As a coroutine member it reads client_ through `this`, so the command object must live until the
// call completes; `add` and the others that return `call` or `run` copy the client first. With
// empty Bounds, only Kubo's own timeout, if given, ends a wait on a silent node.
Reply<std::string> basic::BasicCommands::cat(std::string path, KuboTimeout timeout) const {
  const Arguments arguments = with_timeout({{"arg", path}}, timeout);
  // The whole content is asked for: whatever its size.
  co_return co_await client_.post(target("/cat", arguments), std::nullopt, Bounds{},
                                  std::numeric_limits<std::uint64_t>::max());
}

Reply<std::string> basic::BasicCommands::cat_range(std::string path, std::uint64_t offset, std::uint64_t length,
                                                   KuboTimeout timeout, Bound bound) const {
  const Arguments arguments =
      with_timeout({{"arg", path}, {"offset", std::to_string(offset)}, {"length", std::to_string(length)}}, timeout);
  // `length` is also the limit on the body: for a length of 512, a reply of 513 bytes is an error.
  // A shorter body is returned as it came, so a caller that needs the full range must compare
  // sizes.
  co_return co_await post_within(client_, target("/cat", arguments), std::nullopt, bound, length);
}

Reply<Unit> files::Files::write(std::string path, std::int64_t offset, bool truncate, std::string bytes,
                                Bound bound) const {
  // With flush=false Kubo does not flush the change as part of each write, which keeps a series of
  // writes cheap; `flush` on the path completes it.
  const Arguments arguments{{"arg", path},
                            {"create", "true"},
                            {"truncate", truncate ? "true" : "false"},
                            {"offset", std::to_string(offset)},
                            {"flush", "false"}};
  return run(client_, target("/files/write", arguments), Part{"data", std::move(bytes)}, bound);
}

Reply<Unit> files::Files::flush(std::string path, Bound bound) const {
  return run(client_, target("/files/flush", {{"arg", path}}), std::nullopt, bound);
}

Reply<StatReply> files::Files::stat(std::string path, Bound bound) const {
  return call(
      client_, target("/files/stat", {{"arg", path}}), std::nullopt,
      [](ReplyReader& r, const Json& reply) {
        return StatReply{r.text(reply, "Hash"), r.count(reply, "Size"), r.count(reply, "CumulativeSize"),
                         r.count(reply, "Blocks"), r.text(reply, "Type")};
      },
      bound);
}

Reply<Unit> files::Files::rm(std::string path, Bound bound) const {
  // recursive=true lets the path be a directory, which is removed with everything in it.
  return run(client_, target("/files/rm", {{"arg", path}, {"recursive", "true"}}), std::nullopt, bound);
}

Reply<PublishReply> name::NameCommands::publish(std::string path, std::string key) const {
  // No Bound is taken here or passed on, so a publish waits as long as Kubo needs.
  const Arguments arguments{{"arg", path}, {"resolve", "true"}, {"lifetime", "24h"}, {"key", key}};
  return call(client_, target("/name/publish", arguments), std::nullopt, [](ReplyReader& r, const Json& reply) {
    return PublishReply{r.text(reply, "Name"), r.text(reply, "Value")};
  });
}

Reply<std::string> name::NameCommands::resolve(std::string name, KuboTimeout timeout) const {
  // nocache makes Kubo look the name up afresh, so a record published since the last lookup is not
  // hidden by a cached one.
  const Arguments arguments = with_timeout({{"arg", name}, {"recursive", "true"}, {"nocache", "true"}}, timeout);
  return call(client_, target("/name/resolve", arguments), std::nullopt,
              [](ReplyReader& r, const Json& reply) { return r.text(reply, "Path"); });
}

Reply<KeyPair> key::KeyCommands::gen(std::string name) const {
  const Arguments arguments{{"arg", name}, {"type", "ed25519"}, {"size", "256"}};
  return call(client_, target("/key/gen", arguments), std::nullopt, [](ReplyReader& r, const Json& reply) {
    return KeyPair{r.text(reply, "Name"), r.text(reply, "Id")};
  });
}

Reply<std::vector<KeyPair>> key::KeyCommands::list() const {
  return call(client_, target("/key/list", {}), std::nullopt, [](ReplyReader& r, const Json& reply) {
    std::vector<KeyPair> keys;
    for (const Json& pair : r.elements(reply, "Keys")) {
      // Also stops after a bad field in the pair before, since `object` returns ok(). The entry
      // with empty texts pushed for that pair is not seen by the caller, because `finish` returns
      // the error instead of the list.
      if (!r.object(pair, "a key pair")) break;
      keys.push_back(KeyPair{r.text(pair, "Name"), r.text(pair, "Id")});
    }
    return keys;
  });
}

zarnu_common::Result<Peer, ApiAddressError> Peer::make(const std::string& config_path) {
  auto address = config::addresses_api(config_path);
  // A config failure travels in the first member and a bad address as text in the second, so a
  // caller can tell them apart.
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
      // Characters such as "/", ":" or "@" would change how the URI divides into host, port and
      // path. The unsigned char parameter matters, as std::isalnum is undefined for negative
      // values.
      const bool plain = !base.host.empty() && std::all_of(base.host.begin(), base.host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
      });
      if (!plain) return Err(ApiAddressError{std::nullopt, "invalid multiaddr: a DNS name that is not a host name"});
    } else if (protocol == Protocol::Ip6) {
      base.host = component.value_text();
      // The host is stored without brackets, as BaseAddress requires; this flag marks it as IPv6.
      base.ipv6 = true;
    } else {
      return Err(invalid);
    }
    return Peer(HttpClient(std::move(base)));
  }
  // Reached when the address holds nothing but tcp, http or https components, so there is a port
  // but no host.
  return Err(invalid);
}

const BaseAddress& Peer::base() const { return client_.base(); }

}  // namespace zarnu_ipfs::peer
