// Peer: the client of the local Kubo node's HTTP API, in four families
// that share one pooled HTTP client. Copying a Peer is cheap; copies may
// be used from any coroutine at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/result.h"
#include "ipfs/src/config.h"
#include "ipfs/src/http_client.h"

namespace zarnu_ipfs::peer {

template <typename T>
using Reply = boost::asio::awaitable<zarnu_common::Result<T, Error>>;

struct AddReply {
  std::string name, hash, size;
};
struct KeyPair {
  std::string name, id;
};
struct PublishReply {
  std::string name, value;
};
struct StatReply {
  std::string hash;
  std::uint64_t size = 0, cumulative_size = 0, blocks = 0;
  std::string type;
};

// Kubo's global `timeout` option: Kubo cancels the command after it and
// answers with its error. Without it, a cat of content that no peer serves,
// or a resolve of a name that no peer knows, may wait for ever.
using KuboTimeout = std::optional<std::chrono::seconds>;

// How long the node may leave one request with nothing from it (no
// connection, no byte of the reply) before we give the request up with an
// error that is timed_out() and says so; a reply that keeps coming is
// waited for, however slowly it comes. Unlike Kubo's timeout it holds for
// a node that takes a request and never answers at all.
using Bound = std::optional<std::chrono::milliseconds>;

// Content by CID: add bytes to the node, read them back whole or a range.
namespace basic {
class BasicCommands {
 public:
  explicit BasicCommands(HttpClient client) : client_(std::move(client)) {}
  Reply<AddReply> add(std::string bytes) const;
  Reply<std::string> cat(std::string path, KuboTimeout timeout = std::nullopt) const;
  Reply<std::string> cat_range(std::string path, std::uint64_t offset, std::uint64_t length,
                               KuboTimeout timeout = std::nullopt, Bound bound = std::nullopt) const;

 private:
  HttpClient client_;
};
}  // namespace basic

// Kubo's mutable file system (MFS): files by path that are written in
// pieces, flushed to fix their CID, looked at and removed.
namespace files {
class Files {
 public:
  explicit Files(HttpClient client) : client_(std::move(client)) {}
  Reply<zarnu_common::Unit> write(std::string path, std::int64_t offset, bool truncate, std::string bytes,
                                  Bound bound = std::nullopt) const;
  Reply<zarnu_common::Unit> flush(std::string path, Bound bound = std::nullopt) const;
  Reply<StatReply> stat(std::string path, Bound bound = std::nullopt) const;
  Reply<zarnu_common::Unit> rm(std::string path, Bound bound = std::nullopt) const;

 private:
  HttpClient client_;
};
}  // namespace files

// IPNS: publish a path under one of the node's keys, resolve a name to the
// path it points at.
namespace name {
class NameCommands {
 public:
  explicit NameCommands(HttpClient client) : client_(std::move(client)) {}
  Reply<PublishReply> publish(std::string path, std::string key) const;
  // The resolved path.
  Reply<std::string> resolve(std::string name, KuboTimeout timeout = std::nullopt) const;

 private:
  HttpClient client_;
};
}  // namespace name

// The node's keystore: make a named ed25519 key, list the keys.
namespace key {
class KeyCommands {
 public:
  explicit KeyCommands(HttpClient client) : client_(std::move(client)) {}
  Reply<KeyPair> gen(std::string name) const;
  Reply<std::vector<KeyPair>> list() const;

 private:
  HttpClient client_;
};
}  // namespace key

// Peer::make's failure: the configuration's error, or a multiaddress that
// names no HTTP endpoint ("[E21000] invalid multiaddr").
struct ApiAddressError {
  std::optional<config::Error> config;
  std::string multiaddr_detail;
  std::string text() const { return config ? config->text() : "[E21000] " + multiaddr_detail; }
};

class Peer {
 public:
  // From the API address in "repo/config". Sends nothing to Kubo.
  static zarnu_common::Result<Peer, ApiAddressError> make(const std::string& config_path = config::kPath);
  // From an API multiaddress.
  static zarnu_common::Result<Peer, ApiAddressError> from_multiaddr(const libp2p::Multiaddr& address);

  basic::BasicCommands basic;
  files::Files files;
  name::NameCommands name;
  key::KeyCommands key;

  const BaseAddress& base() const;

 private:
  explicit Peer(HttpClient client) : basic(client), files(client), name(client), key(client), client_(client) {}
  HttpClient client_;
};

}  // namespace zarnu_ipfs::peer
