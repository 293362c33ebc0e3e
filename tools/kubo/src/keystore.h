// The node's named keys: one file per key under "keystore", named "key_"
// and the unpadded lower-case base32 of the key name, holding the libp2p
// PrivateKey message, as Kubo keeps them. Keys are ed25519. A key file is
// created with link(2), so two generations of one name cannot both win.
// Callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/src/keys.h"

namespace zarnu_kubo {

class Keystore {
 public:
  explicit Keystore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Every readable key, sorted by name (byte order).
  std::vector<std::pair<std::string, libp2p::Ed25519PrivateKey>> list() const;
  std::optional<libp2p::Ed25519PrivateKey> get(const std::string& name) const;
  // A fresh key under `name`; CommandError when the name is taken.
  libp2p::Ed25519PrivateKey generate(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace zarnu_kubo
