// id, key/gen, key/list, name/publish and name/resolve: the node's
// identity, keys and IPNS.
#include "tools/kubo/src/api.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/go_text.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/repo.h"
#include "tools/kubo/src/resolve.h"
#include "tools/kubo/src/unixfs_reader.h"

namespace zarnu_kubo {
namespace {

using ojson = nlohmann::ordered_json;
using libp2p::multibase::Base;

// The defaults of Kubo 0.36 for records published without these options.
constexpr const char* kDefaultLifetime = "48h";
constexpr std::int64_t kDefaultTtlNs = 3600LL * 1000 * 1000 * 1000;

// The text form of a key's name for `ipns-base`.
std::string key_id(const libp2p::PeerId& id, const Options& options) {
  const std::string base = options.text("ipns-base").value_or("base36");
  // These two spellings ask for the bare base58 peer id, not a CID with a multibase prefix, so
  // they are answered before the table is searched. "base58btc" in the table goes through
  // to_cid_string instead.
  if (base == "b58mh" || base == "v0") return id.to_base58();
  static const std::pair<const char*, Base> kBases[] = {{"base16", Base::Base16},
                                                        {"base16upper", Base::Base16Upper},
                                                        {"base32", Base::Base32},
                                                        {"base32upper", Base::Base32Upper},
                                                        {"base36", Base::Base36},
                                                        {"base36upper", Base::Base36Upper},
                                                        {"base58btc", Base::Base58Btc},
                                                        {"base64", Base::Base64},
                                                        {"base64pad", Base::Base64Pad},
                                                        {"base64url", Base::Base64Url},
                                                        {"base64urlpad", Base::Base64UrlPad}};
  // The comparison is exact, so "BASE36" matches no row and ends in the error below.
  for (const auto& [name, value] : kBases) {
    if (base == name) return id.to_cid_string(value);
  }
  throw CommandError("cannot convert key id to " + base + ": unsupported multibase encoding");
}

// run_publish reports its name in this fixed form, which is also what key_id gives when no base is
// asked for.
std::string ipns_name(const libp2p::PeerId& id) { return id.to_cid_string(Base::Base36); }

// The node itself; it knows no other peers to describe.
void run_id(Node& node, Request& request, Responder& out) {
  const std::string self = node.peer_id().to_base58();
  // The argument is compared as text with the base58 form of the node's id, so that spelling is
  // the one accepted here.
  if (!request.args.empty() && request.args.front() != self) {
    throw CommandError("this node knows no peer other than itself");
  }
  // ordered_json keeps the fields in the order written. Addresses and Protocols are sent as null
  // instead of being left out, so the reply has the same five keys each time.
  out.value(ojson{{"ID", self},
                  {"PublicKey", libp2p::multibase::encode_raw(Base::Base64Pad, node.identity().public_key().encode())},
                  {"Addresses", nullptr},
                  {"AgentVersion", std::string("kubo/") + kKuboVersion + "/"},
                  {"Protocols", nullptr}});
}

void run_key_gen(Node& node, Request& request, Responder& out) {
  // The table below marks this argument as required, so the server has answered 400 before a
  // request without one gets here. Otherwise at() would throw.
  const std::string& name = request.args.at(0);
  const std::string type = request.options.text("type").value_or("ed25519");
  // find_key answers "self" with the node's identity before it looks in the key store, so a stored
  // key of that name could not be reached by it.
  if (name == "self") throw CommandError("cannot create key with name 'self'");
  if (name.empty()) throw CommandError("key name must be at least one character");
  if (type == "rsa" || type == "secp256k1") throw CommandError("this node generates ed25519 keys only");
  if (type != "ed25519") throw CommandError("unrecognized key type: " + type);
  // The checks on name and type stand before this call, so a request they refuse creates no key.
  const auto key = node.keys().generate(name);
  out.value(ojson{{"Name", name}, {"Id", key_id(libp2p::PeerId::from_public_key(key.public_key()), request.options)}});
}

void run_key_list(Node& node, Request& request, Responder& out) {
  auto keys = ojson::array();
  // The node's identity is added by hand, ahead of the stored keys, under the name that
  // run_key_gen reserves. The array therefore has at least one entry.
  keys.push_back(ojson{{"Name", "self"}, {"Id", key_id(node.peer_id(), request.options)}});
  for (const auto& [name, key] : node.keys().list()) {
    keys.push_back(
        ojson{{"Name", name}, {"Id", key_id(libp2p::PeerId::from_public_key(key.public_key()), request.options)}});
  }
  out.value(ojson{{"Keys", keys}});
}

// A key by name, or by the peer id text of one of the node's keys.
libp2p::Ed25519PrivateKey find_key(Node& node, const std::string& key) {
  if (key == "self") return node.identity();
  // Names win over ids: a stored key whose name happens to read as a peer id is returned before
  // the text is parsed as one.
  if (auto found = node.keys().get(key)) return std::move(*found);
  if (auto id = parse_ipns_name(key)) {
    if (*id == node.peer_id()) return node.identity();
    // The store is asked by name, so finding a key by its id means comparing the id with one
    // stored public key after another until one matches.
    for (auto& [name, candidate] : node.keys().list()) {
      if (id->matches(candidate.public_key())) return std::move(candidate);
    }
  }
  throw CommandError("no key by the given name was found");
}

std::int64_t duration_option(const Options& options, const char* name, const std::string& fallback) {
  // The fallback is text as well and takes the same path as a client's value: "48h" becomes
  // 172,800,000,000,000 ns. A value of "5" for lifetime fails with: error parsing lifetime option:
  // time: missing unit in duration "5".
  auto parsed = parse_go_duration(options.text(name).value_or(fallback));
  if (!parsed) throw CommandError(std::string("error parsing ") + name + " option: " + parsed.error());
  return *parsed;
}

void run_publish(Node& node, Request& request, Responder& out) {
  const std::string& arg = request.args.at(0);
  // The key, both durations and the path are checked before anything is published, and the first
  // bad one decides the error.
  const auto key = find_key(node, request.options.text("key").value_or("self"));
  const std::int64_t lifetime = duration_option(request.options, "lifetime", kDefaultLifetime);
  // The default is already a number of nanoseconds and bypasses the parser. The empty fallback
  // only fills the parameter, since the option is known to be present in that branch.
  const std::int64_t ttl = request.options.has("ttl") ? duration_option(request.options, "ttl", "") : kDefaultTtlNs;
  auto path = parse_content_path(arg);
  if (!path) throw CommandError(path.error());
  if (request.options.flag("resolve", true)) {
    // The content must be reachable before a name points at it.
    const auto cid = resolve_content(node, arg);
    node.blocks().require(cid);
  }
  // The record is given the text of the parsed path, not the CID resolved above. That lookup is a
  // check and does not change what is published.
  const auto record = node.names().publish(key, path->text(), lifetime, ttl);
  out.value(ojson{{"Name", ipns_name(libp2p::PeerId::from_public_key(key.public_key()))}, {"Value", record.value}});
}

void run_resolve(Node& node, Request& request, Responder& out) {
  // Without an argument the node resolves its own name.
  const std::string name = request.args.empty() ? node.peer_id().to_base58() : request.args.front();
  out.value(ojson{{"Path", resolve_name(node, name, request.options.flag("recursive", true))}});
}

}  // namespace

// Each row gives the path, the argument's name, whether it is required, the file argument's name
// (empty here, as these commands take no multipart body), the options with their aliases, and the
// handler. The server drops query options that are neither in the row nor among its global ones,
// so a handler that reads a new option needs it listed here with its type.
void add_name_commands(std::vector<CommandSpec>& table) {
  using T = OptionType;
  const OptionDef base{"ipns-base", {}, T::String};
  table.push_back({"id", "peerid", false, "", {{"format", {"f"}, T::String}, {"peerid-base", {}, T::String}}, run_id});
  table.push_back(
      {"key/gen", "name", true, "", {{"type", {"t"}, T::String}, {"size", {"s"}, T::Int64}, base}, run_key_gen});
  table.push_back({"key/list", "", false, "", {{"l", {}, T::Bool}, base}, run_key_list});
  // A second path to the handler of key/list. The two rows repeat their options, so a change to
  // one belongs in the other.
  table.push_back({"key/ls", "", false, "", {{"l", {}, T::Bool}, base}, run_key_list});
  table.push_back({"name/publish",
                   "ipfs-path",
                   true,
                   "",
                   {{"key", {"k"}, T::String},
                    {"resolve", {}, T::Bool},
                    {"lifetime", {"t"}, T::String},
                    {"ttl", {}, T::String},
                    {"allow-offline", {}, T::Bool},
                    {"quieter", {"Q"}, T::Bool},
                    {"v1compat", {}, T::Bool},
                    base},
                   run_publish});
  table.push_back({"name/resolve",
                   "name",
                   false,
                   "",
                   {{"recursive", {"r"}, T::Bool},
                    {"nocache", {"n"}, T::Bool},
                    {"dht-record-count", {"dhtrc"}, T::Uint64},
                    {"dht-timeout", {"dhtt"}, T::String},
                    {"stream", {"s"}, T::Bool}},
                   run_resolve});
}

}  // namespace zarnu_kubo
