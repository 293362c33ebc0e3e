// IPNS records: a signed statement "name → value until EOL", where the name
// is the peer id of an ed25519 key. Publishing keeps the record under
// "datastore/ipns" and puts it on the local network, if any; resolving
// takes the best valid record from both (highest sequence, then latest
// EOL). A record counts only when its key matches the name, its signature
// verifies and its EOL lies ahead.
//
// The record is a small JSON document of this node's own. Records are
// read from other nodes: decoding rejects anything malformed. Callable
// from any thread; publications are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"
#include "tools/kubo/src/local_network.h"

namespace zarnu_kubo {

struct NameRecord {
  std::string value;
  std::uint64_t sequence = 0;
  std::int64_t eol_ns = 0;  // nanoseconds since the Unix epoch
  std::int64_t ttl_ns = 0;
};

// The signed text of `record` by `key`.
std::string encode_record(const NameRecord& record, const libp2p::Ed25519PrivateKey& key);
// The record if `text` is a well-formed record of `name` with a valid
// signature (EOL not checked here).
std::optional<NameRecord> decode_record(std::string_view text, const libp2p::PeerId& name);

class NameSystem {
 public:
  NameSystem(std::filesystem::path dir, std::optional<LocalNetwork> network)
      : dir_(std::move(dir)), network_(std::move(network)) {}

  // Signs and stores a record with the next sequence number. Throws
  // CommandError when it cannot be stored.
  NameRecord publish(const libp2p::Ed25519PrivateKey& key, const std::string& value, std::int64_t lifetime_ns,
                     std::int64_t ttl_ns);
  // The best record that is valid now.
  std::optional<NameRecord> lookup(const libp2p::PeerId& name) const;

 private:
  std::optional<NameRecord> best(const libp2p::PeerId& name, bool valid_now) const;

  std::filesystem::path dir_;
  std::optional<LocalNetwork> network_;
  std::mutex publish_mutex_;
};

}  // namespace zarnu_kubo
