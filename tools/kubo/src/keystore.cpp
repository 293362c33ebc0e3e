/*
 * Keeps each named key in a file of its own and turns those files back into keys. The key name is
 * encoded into the file name, so get and generate find a file without a search, while list decodes
 * the names it meets. Nothing is cached between calls: the directory is the only state, and
 * generate settles races there.
 */
#include "tools/kubo/src/keystore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "libp2p/src/multibase.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;
using libp2p::multibase::Base;

namespace {

constexpr std::string_view kPrefix = "key_";

// Base32 has no slash, so a name such as "x/y" still gives one path component. The name "a" is the
// byte 0x61, which encodes to "me" and gives "key_me".
std::string file_name(const std::string& name) {
  return std::string(kPrefix) + libp2p::multibase::encode_raw(Base::Base32, libp2p::as_bytes(name));
}

std::optional<libp2p::Ed25519PrivateKey> read_key(const fs::path& path) {
  try {
    auto text = read_file(path, 4096);
    if (!text) return std::nullopt;
    auto key = libp2p::Ed25519PrivateKey::decode(libp2p::as_bytes(*text));
    if (!key) return std::nullopt;
    return std::move(*key);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<std::string, libp2p::Ed25519PrivateKey>> Keystore::list() const {
  std::vector<std::pair<std::string, libp2p::Ed25519PrivateKey>> out;
  std::error_code ec;
  // With the error code overload, a directory that cannot be opened gives an empty list.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(kPrefix, 0) != 0) continue;
    auto name = libp2p::multibase::decode_raw(Base::Base32, std::string_view(file).substr(kPrefix.size()));
    if (!name || name->empty()) continue;
    auto key = read_key(entry.path());
    if (!key) continue;
    out.emplace_back(std::string(name->begin(), name->end()), std::move(*key));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<libp2p::Ed25519PrivateKey> Keystore::get(const std::string& name) const {
  return read_key(dir_ / file_name(name));
}

libp2p::Ed25519PrivateKey Keystore::generate(const std::string& name) const {
  const auto path = dir_ / file_name(name);
  const auto exists = [&] { return CommandError("key with name '" + name + "' already exists"); };
  std::error_code ec;
  // Only an early answer that saves making a key; the link below decides.
  if (fs::exists(path, ec)) throw exists();
  auto key = libp2p::Ed25519PrivateKey::generate();
  const auto bytes = key.encode();
  auto temp = path;
  temp += ".tmp-" + unique_suffix();
  try {
    write_file_atomic(temp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0400);
  } catch (const std::system_error& e) {
    throw CommandError(e.what());
  }
  // Unlike a rename, link fails with EEXIST instead of replacing a key that appeared since the
  // check. The new name shares the temporary file's inode, so the key is complete once it shows.
  const int linked = ::link(temp.c_str(), path.c_str());
  // The unlink that follows may overwrite errno.
  const int saved = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (saved == EEXIST) throw exists();
    throw CommandError::os(saved, "link " + path.string());
  }
  return key;
}

}  // namespace zarnu_kubo
