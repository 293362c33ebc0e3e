/*
 * Creates, reads and locks a repository directory. init_repo lays out the directories and writes
 * the config made by default_config, and read_config later parses that file and checks that its
 * private key and peer id belong together. The config file is what both take as the sign of a
 * repository: init_repo refuses to run when it exists, read_config when it does not. lock_repo
 * keeps a second holder out for as long as its descriptor stays open. Their own checks report
 * failure as a RepoError.
 */
#include "tools/kubo/src/repo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/src/json_reader.h"
#include "libp2p/src/multibase.h"
#include "tools/kubo/src/block_store.h"
#include "tools/kubo/src/local_network.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;
using zarnu_common::FileDescriptor;
using ojson = nlohmann::ordered_json;

// Returns the text of a new config, with sections in the order they are assigned, as ordered_json
// keeps insertion order. Empty sections are spelled ojson::object() or ojson::array() because
// plain empty braces would become null.
std::string default_config(const libp2p::Ed25519PrivateKey& identity) {
  const auto peer = libp2p::PeerId::from_public_key(identity.public_key());
  ojson c;
  // read_config derives the peer id from PrivKey again and compares it with PeerID, so both must
  // come from the same key. The private key stands here in plain base64, so the text is secret.
  c["Identity"] = {{"PeerID", peer.to_base58()},
                   {"PrivKey", libp2p::multibase::encode_raw(libp2p::multibase::Base::Base64Pad, identity.encode())}};
  // The mounts repeat the layout that init_repo writes to datastore_spec; a change to path, type
  // or shardFunc belongs in both places.
  c["Datastore"] = {{"StorageMax", "10GB"},
                    {"StorageGCWatermark", 90},
                    {"GCPeriod", "1h"},
                    {"Spec",
                     {{"mounts", ojson::array({ojson{{"mountpoint", "/blocks"},
                                                     {"path", "blocks"},
                                                     {"prefix", "flatfs.datastore"},
                                                     {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"},
                                                     {"sync", false},
                                                     {"type", "flatfs"}},
                                               ojson{{"compression", "none"},
                                                     {"mountpoint", "/"},
                                                     {"path", "datastore"},
                                                     {"prefix", "leveldb.datastore"},
                                                     {"type", "levelds"}}})},
                      {"type", "mount"}}},
                    {"HashOnRead", false},
                    {"BloomFilterSize", 0},
                    {"BlockKeyCacheSize", nullptr}};
  // read_config parses the Swarm and API entries as multiaddrs and rejects the whole config if one
  // is invalid. The API and Gateway listen on loopback only, while the Swarm entries cover all
  // interfaces.
  c["Addresses"] = {
      {"Swarm", ojson::array({"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/webrtc-direct",
                              "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/udp/4001/quic-v1/webtransport",
                              "/ip6/::/udp/4001/webrtc-direct", "/ip6/::/udp/4001/quic-v1",
                              "/ip6/::/udp/4001/quic-v1/webtransport"})},
      {"Announce", ojson::array()},
      {"AppendAnnounce", ojson::array()},
      {"NoAnnounce", ojson::array()},
      {"API", "/ip4/127.0.0.1/tcp/5001"},
      {"Gateway", "/ip4/127.0.0.1/tcp/8080"}};
  c["Mounts"] = {{"IPFS", "/ipfs"}, {"IPNS", "/ipns"}, {"MFS", "/mfs"}, {"FuseAllowOther", false}};
  c["Discovery"] = {{"MDNS", {{"Enabled", true}}}};
  c["Routing"] = ojson::object();
  // Empty strings and nulls in these sections are written out so that the keys are present in the
  // file without a set value.
  c["Ipns"] = {{"RepublishPeriod", ""}, {"RecordLifetime", ""}, {"ResolveCacheSize", 128}};
  c["Bootstrap"] = ojson::array({
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/dnsaddr/va1.bootstrap.libp2p.io/p2p/12D3KooWKnDdG3iXw9eTFijk3EWSunZcFi54Zka4wmtqtt6rPxc8",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
      "/ip4/104.131.131.82/udp/4001/quic-v1/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  });
  c["Gateway"] = {{"HTTPHeaders", ojson::object()},
                  {"RootRedirect", ""},
                  {"NoFetch", false},
                  {"NoDNSLink", false},
                  {"DeserializedResponses", nullptr},
                  {"DisableHTMLErrors", nullptr},
                  {"PublicGateways", nullptr},
                  {"ExposeRoutingAPI", nullptr}};
  c["API"] = {{"HTTPHeaders", ojson::object()}};
  c["Swarm"] = {
      {"AddrFilters", nullptr},
      {"DisableBandwidthMetrics", false},
      {"DisableNatPortMap", false},
      {"RelayClient", ojson::object()},
      {"RelayService", ojson::object()},
      {"Transports", {{"Network", ojson::object()}, {"Security", ojson::object()}, {"Multiplexers", ojson::object()}}},
      {"ConnMgr", ojson::object()},
      {"ResourceMgr", ojson::object()}};
  c["AutoNAT"] = ojson::object();
  c["AutoTLS"] = ojson::object();
  c["Pubsub"] = {{"Router", ""}, {"DisableSigning", false}};
  c["Peering"] = {{"Peers", nullptr}};
  c["DNS"] = {{"Resolvers", ojson::object()}};
  c["Migration"] = {{"DownloadSources", ojson::array()}, {"Keep", ""}};
  c["Provider"] = ojson::object();
  c["Reprovider"] = ojson::object();
  c["HTTPRetrieval"] = ojson::object();
  c["Experimental"] = {{"FilestoreEnabled", false}, {"UrlstoreEnabled", false},   {"Libp2pStreamMounting", false},
                       {"P2pHttpProxy", false},     {"OptimisticProvide", false}, {"OptimisticProvideJobsPoolSize", 0}};
  c["Plugins"] = {{"Plugins", nullptr}};
  c["Pinning"] = {{"RemoteServices", ojson::object()}};
  c["Import"] = {{"CidVersion", nullptr},
                 {"UnixFSRawLeaves", nullptr},
                 {"UnixFSChunker", nullptr},
                 {"HashFunction", nullptr},
                 {"UnixFSFileMaxLinks", nullptr},
                 {"UnixFSDirectoryMaxLinks", nullptr},
                 {"UnixFSHAMTDirectoryMaxFanout", nullptr},
                 {"UnixFSHAMTDirectorySizeThreshold", nullptr},
                 {"BatchMaxNodes", nullptr},
                 {"BatchMaxSize", nullptr}};
  c["Version"] = ojson::object();
  c["Internal"] = ojson::object();
  c["Bitswap"] = ojson::object();
  return c.dump(2);
}

// Makes `dir` a repository holding `identity`. An existing directory is accepted if it is
// writable, not in use and has no config yet; a missing one is created, but not its parents.
void init_repo(const fs::path& dir, const libp2p::Ed25519PrivateKey& identity) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // Comes before the probe, so nothing is written into the directory of a running daemon.
    if (repository_in_use(dir)) throw RepoError("ipfs daemon is running. please stop it to run this command");
    const auto probe = dir / "test";
    // Actually creating a file finds read-only mounts as well as missing permissions, which mode
    // bits alone would not show. The probe is removed again right after.
    FileDescriptor fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      // These three errors mean the user may not write here and get a plain message; others, such
      // as a full disk, are reported with the system's text.
      if (errno == EACCES || errno == EROFS || errno == EPERM) {
        throw RepoError(dir.string() + " is not writeable by the current user");
      }
      throw RepoError("unexpected error while checking writeablility of repo root: " +
                      std::string(std::strerror(errno)));
    }
    ::unlink(probe.c_str());
  } else if (::mkdir(dir.c_str(), 0775) != 0) {
    throw RepoError("failed to create " + dir.string() + ": " + std::strerror(errno));
  }
  // Guards the private key: writing a new config over the old one would lose the identity for
  // good.
  if (fs::exists(dir / "config", ec)) {
    throw RepoError("ipfs configuration file already exists!\nReinitializing would overwrite your keys\n");
  }
  try {
    BlockStore::create(dir / "blocks");
    fs::create_directories(dir / "datastore");
    fs::create_directories(dir / "keystore");
    // Only the owner may list or enter the directory of keys.
    fs::permissions(dir / "keystore", fs::perms::owner_all);
    write_file_atomic(dir / "datastore_spec",
                      "{\"mounts\":[{\"mountpoint\":\"/blocks\",\"path\":\"blocks\",\"shardFunc\":\"/repo/flatfs/"
                      "shard/v1/next-to-last/2\",\"type\":\"flatfs\"},{\"mountpoint\":\"/\",\"path\":\"datastore\","
                      "\"type\":\"levelds\"}],\"type\":\"mount\"}");
    // A failure up to here leaves no config behind, so the check above does not turn away a later
    // attempt.
    write_file_atomic(dir / "version", std::to_string(kRepoVersion) + "\n");
    // The config goes last: its presence is what marks a repository.
    write_file_atomic(dir / "config", default_config(identity), 0600);
  } catch (const std::exception& e) {
    throw RepoError(e.what());
  }
}

// Loads the identity and the API addresses from the config of `dir`. `shown` serves only for the
// message that no repository was found; the file is opened through `dir`.
RepoConfig read_config(const fs::path& dir, const std::string& shown) {
  std::optional<std::string> text;
  try {
    text = read_file(dir / "config", 64 * 1024 * 1024);
  } catch (const std::exception& e) {
    throw RepoError(e.what());
  }
  // A missing file comes back as no text and gets the hint to run init, while a read that throws
  // keeps its own message.
  if (!text) throw RepoError("no IPFS repo found in " + shown + ".\nplease run: 'ipfs init'");
  auto parsed = zarnu_common::json::parse(*text, true);
  if (!parsed) throw RepoError("failure to decode config: " + parsed.error().text());
  const auto& config = *parsed;
  // Fetches a string that must be there. Each level is checked before it is indexed, since
  // indexing a const JSON object with an absent key is undefined; a wrong type is reported like a
  // missing key.
  const auto string_at = [&](const char* section, const char* key) -> std::string {
    if (!config.is_object() || !config.contains(section) || !config[section].is_object() ||
        !config[section].contains(key) || !config[section][key].is_string()) {
      throw RepoError(std::string("config has no ") + section + "." + key);
    }
    return config[section][key].get<std::string>();
  };
  const std::string peer_text = string_at("Identity", "PeerID");
  const std::string key_text = string_at("Identity", "PrivKey");
  auto key_bytes = libp2p::multibase::decode_raw(libp2p::multibase::Base::Base64Pad, key_text);
  if (!key_bytes) throw RepoError("failed to decode Identity.PrivKey: invalid base64");
  auto key = libp2p::Ed25519PrivateKey::decode(*key_bytes);
  if (!key) throw RepoError("failed to decode Identity.PrivKey: " + key.error().message());
  const auto peer = libp2p::PeerId::from_public_key(key->public_key());
  // Catches a config in which only one of the two was edited; otherwise the node would run under
  // another id than the file shows.
  if (peer.to_base58() != peer_text) {
    throw RepoError("private key in config does not match id: " + peer.to_base58() + " != " + peer_text);
  }
  RepoConfig out{std::move(*key), peer, {}};

  // The config is known to be an object by now, as string_at would have thrown. Without an
  // Addresses section this is null, which fails the tests below and leaves the address lists
  // empty.
  const auto& addresses = config.contains("Addresses") ? config["Addresses"] : nlohmann::json();
  std::vector<std::string> api;
  if (addresses.is_object() && addresses.contains("API")) {
    const auto& value = addresses["API"];
    // API may be one string or a list of them; both end up in `api`. Items of a list that are not
    // strings are skipped.
    if (value.is_string()) {
      api.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& item : value) {
        if (item.is_string()) api.push_back(item.get<std::string>());
      }
    }
  }
  for (const auto& text_addr : api) {
    auto addr = libp2p::Multiaddr::parse(text_addr);
    // One bad address fails the whole read, so the caller never gets a partial list.
    if (!addr)
      throw RepoError("serveHTTPApi: invalid API address: \"" + text_addr + "\" (err: " + addr.error().message() + ")");
    out.api.push_back(std::move(*addr));
  }
  // Swarm addresses are checked but not returned. Unlike in the API list, an item that is not a
  // string is an error here.
  if (addresses.is_object() && addresses.contains("Swarm") && addresses["Swarm"].is_array()) {
    for (const auto& item : addresses["Swarm"]) {
      if (!item.is_string() || !libp2p::Multiaddr::parse(item.get<std::string>())) {
        throw RepoError("failure to parse config: invalid swarm address " + item.dump());
      }
    }
  }
  return out;
}

// Takes the repository's lock and returns the descriptor that holds it. The caller keeps it for as
// long as it uses the repository, since closing it releases the lock; `shown` appears only in
// messages.
FileDescriptor lock_repo(const fs::path& dir, const std::string& shown) {
  const auto path = dir / "repo.lock";
  // The file may remain from an earlier run: the lock lies on the open descriptor, not in the
  // file's existence, so a process that was killed leaves nothing to clean up. Close-on-exec keeps
  // programs started later from holding the lock.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw RepoError("lock " + (fs::path(shown) / "repo.lock").string() + ": " + std::strerror(errno));
  // Does not wait: if another process holds the lock, the call fails at once.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw RepoError("lock " + (fs::path(shown) / "repo.lock").string() + ": someone else has the lock");
  }
  return fd;
}

}  // namespace zarnu_kubo
