/*
 * Reads the repository's config as JSON, edits its list of bootstrap peers in memory and writes
 * the whole document back. Each subcommand starts from a fresh read, and the two that edit save
 * before they print, so the lines printed describe a change already on disk. Addresses given by
 * the user are all checked before the save, and failures of reading, parsing and writing surface
 * as RepoError.
 */
#include "tools/kubo/src/bootstrap.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "libp2p/src/multiaddr.h"
#include "tools/kubo/src/files_util.h"
#include "tools/kubo/src/repo.h"

namespace zarnu_kubo {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson read_whole_config(const fs::path& repo, const std::string& shown) {
  std::optional<std::string> text;
  try {
    text = read_file(repo / "config", 64 * 1024 * 1024);
  } catch (const std::exception& e) {
    throw RepoError(e.what());
  }
  if (!text) throw RepoError("no IPFS repo found in " + shown + ".\nplease run: 'ipfs init'");
  // With exceptions off, the parser returns a discarded value for malformed text, so bad syntax
  // and a top level that is not an object end in the same error.
  auto parsed = ojson::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw RepoError("failure to decode config");
  return parsed;
}

std::vector<std::string> entries(const ojson& config) {
  std::vector<std::string> out;
  // A missing or mistyped list counts as empty. Items that are not strings are passed over, and so
  // are absent from the list written by the next edit.
  if (!config.contains("Bootstrap") || !config["Bootstrap"].is_array()) return out;
  for (const auto& item : config["Bootstrap"]) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The address in its one text form; it must name a peer.
std::string peer_address(const std::string& text) {
  auto parsed = libp2p::Multiaddr::parse(text);
  if (!parsed) throw RepoError("failed to parse multiaddr \"" + text + "\": " + parsed.error().message());
  if (!parsed->peer_id()) throw RepoError("invalid bootstrap address \"" + text + "\": no /p2p/ peer id at its end");
  return parsed->to_string();
}

void save(const fs::path& repo, ojson& config, const std::vector<std::string>& list) {
  // Only this key is replaced; the ordered JSON type keeps the other keys in the order they were
  // read.
  config["Bootstrap"] = list;
  try {
    write_file_atomic(repo / "config", config.dump(2), 0600);
  } catch (const std::exception& e) {
    throw RepoError(e.what());
  }
}

void print_sorted(std::ostream& out, std::vector<std::string> lines, const std::string& prefix) {
  // The lines were passed by value, so sorting them leaves the order in the config alone.
  std::ranges::sort(lines);
  for (const auto& line : lines) out << prefix << line << "\n";
}

}  // namespace

void run_bootstrap(const fs::path& repo, const std::string& shown, const std::vector<std::string>& args,
                   std::ostream& out) {
  const std::string sub = args.empty() ? "list" : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto config = read_whole_config(repo, shown);
  auto list = entries(config);
  if (sub == "list") {
    print_sorted(out, list, "");
    return;
  }
  if (sub == "add") {
    if (rest.empty()) throw RepoError("no bootstrap peers to add");
    std::vector<std::string> added;
    for (const auto& text : rest) {
      auto address = peer_address(text);
      // Checked against both lists, so an address repeated within one command is also added once.
      if (std::ranges::find(list, address) == list.end() && std::ranges::find(added, address) == added.end()) {
        added.push_back(address);
      }
    }
    // With [A, B] stored, adding C, A, C, D gives added = [C, D] and saves [C, D, A, B].
    std::vector<std::string> updated = added;
    updated.insert(updated.end(), list.begin(), list.end());
    save(repo, config, updated);
    print_sorted(out, added, "added ");
    return;
  }
  if (sub == "rm") {
    std::vector<std::string> removed;
    // Recognised only as the sole argument; beside others it is parsed as an address like them.
    if (rest.size() == 1 && rest[0] == "--all") {
      removed = list;
      list.clear();
    } else {
      if (rest.empty()) throw RepoError("no bootstrap peers to remove");
      std::vector<std::string> gone;
      for (const auto& text : rest) gone.push_back(peer_address(text));
      for (const auto& entry : list) {
        auto parsed = libp2p::Multiaddr::parse(entry);
        // Entries are compared in their normalised form but removed and printed as stored. One
        // that does not parse is compared as it stands, so it cannot stop the removal of the
        // others.
        const auto shown_entry = parsed ? parsed->to_string() : entry;
        if (std::ranges::find(gone, shown_entry) != gone.end()) removed.push_back(entry);
      }
      std::erase_if(list, [&](const std::string& e) { return std::ranges::find(removed, e) != removed.end(); });
    }
    save(repo, config, list);
    print_sorted(out, removed, "removed ");
    return;
  }
  throw RepoError("unknown subcommand \"" + sub + "\" of bootstrap");
}

}  // namespace zarnu_kubo
