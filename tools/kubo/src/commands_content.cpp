// add and cat: content in and out by CID.
#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include "tools/kubo/src/api.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/importer.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/repo.h"
#include "tools/kubo/src/resolve.h"
#include "tools/kubo/src/unixfs_reader.h"

namespace zarnu_kubo {
namespace {

using ojson = nlohmann::ordered_json;

// The largest chunk Kubo's chunker accepts.
constexpr std::uint64_t kMaxChunkSize = 1024 * 1024;

// Every folder on a file's path is held, by its whole path, until the add
// ends: a name of thousands of tiny levels would cost memory quadratic in
// its length. Both bounds are far beyond any real tree.
constexpr std::size_t kMaxPathDepth = 1024;
constexpr std::size_t kMaxFolders = 100'000;

// Gives the chunk size in bytes, from 1 to kMaxChunkSize. "size-1048576" is accepted, while
// "size-0" and "size-1048577" each get their own error; anything that is not a plain size ends at
// the last throw.
std::size_t chunk_size_option(const Options& options) {
  const auto chunker = options.text("chunker");
  if (!chunker || *chunker == "size-262144") return kDefaultChunkSize;
  if (chunker->rfind("size-", 0) == 0) {
    const std::string digits = chunker->substr(5);
    // At most nine digits keeps std::stoull from overflowing; a longer number falls through to the
    // general error.
    if (!digits.empty() && digits.size() < 10 && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      const auto size = std::stoull(digits);
      if (size == 0) throw CommandError("chunker size must be greater than 0");
      if (size > kMaxChunkSize) {
        throw CommandError("chunker parameters may not exceed the maximum chunk size of 1048576");
      }
      return size;
    }
  }
  throw CommandError("this node only splits files into fixed-size chunks (size-<bytes>), not \"" + *chunker + "\"");
}

// Refuses options whose output this node cannot produce, rather than
// answering with CIDs that differ from what was asked for.
void check_import_options(const Options& options) {
  // Only values that would change the result are refused, so stating a default such as cid-version
  // 0 passes.
  if (const auto version = options.int64("cid-version"); version && *version != 0) {
    throw CommandError("this node imports as CIDv0 only");
  }
  if (options.flag("raw-leaves", false)) throw CommandError("this node imports without raw leaves only");
  if (options.flag("trickle", false)) throw CommandError("this node imports with the balanced layout only");
  if (options.flag("wrap-with-directory", false)) throw CommandError("this node does not wrap imports in a directory");
  if (options.flag("inline", false)) throw CommandError("this node does not inline blocks");
  if (const auto hash = options.text("hash"); hash && *hash != "sha2-256") {
    throw CommandError("unrecognized hash function: \"" + *hash + "\"");
  }
}

// "a//b/./c" → "a/b/c", relative to the import's root.
std::string clean_name(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash ends cleanly: for "a/" the second
  // round starts at 2, finds an empty part and stops.
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto end = slash == std::string::npos ? name.size() : slash;
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      // At the root there is nothing to pop and ".." is dropped, so a name cannot climb out of the
      // import: "../a/../b" becomes "b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

ojson add_event(const std::string& name, const DagRef& ref) {
  return ojson{{"Name", name}, {"Hash", ref.cid.to_string()}, {"Size", std::to_string(ref.cumulative)}};
}

// Works in two passes. While the parts arrive, each file is imported and reported, and its
// reference is noted under its folder. Once all parts are read, the folders are built from the
// deepest up and reported. A failure midway leaves the blocks already put in the store and the
// events already sent.
void run_add(Node& node, Request& request, Responder& out) {
  check_import_options(request.options);
  const std::size_t chunk_size = chunk_size_option(request.options);
  // With only-hash the sink stays empty, so no block is put in the store from here while the CIDs
  // are still reported.
  BlockSink sink;
  if (!request.options.flag("only-hash", false)) {
    sink = [&node](const libp2p::Cid& cid, BytesView block) {
      try {
        node.blocks().put(cid, block);
      } catch (const std::system_error& e) {
        throw CommandError(e.what());
      }
    };
  }
  // Directories named by the parts, with the entries added into them.
  std::map<std::string, std::vector<std::pair<std::string, DagRef>>> directories;
  // Registers a folder and its missing ancestors: "a/b/c" enters "a/b/c", "a/b" and "a". The early
  // stop relies on folders being added through here only, which is why files call it before they
  // use the map.
  const auto ensure_directory = [&](std::string path) {
    while (!path.empty()) {
      // A folder already there has its parents already.
      if (!directories.try_emplace(path).second) break;
      // Tested after the insertion, so folder 100,000 is still accepted and the next one fails.
      if (directories.size() > kMaxFolders) {
        throw CommandError("an add may make at most " + std::to_string(kMaxFolders) + " folders");
      }
      const auto slash = path.rfind('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
  };
  bool any = false;
  std::vector<char> buffer(64 * 1024);
  while (auto part = request.files->next_part()) {
    if (!part->has_disposition) continue;
    any = true;
    const std::string name = part->filename ? clean_name(*part->filename) : "";
    // Counts slashes, one fewer than the components: 1024 components pass and 1025 are refused.
    if (static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) >= kMaxPathDepth) {
      throw CommandError("a file name is more than " + std::to_string(kMaxPathDepth) + " levels deep");
    }
    if (part->content_type == "application/x-directory" || part->content_type == "multipart/form-data") {
      // An empty name is the import's root, which gets no folder of its own. The part still counts
      // as input, so sending it alone is no error.
      if (!name.empty()) ensure_directory(name);
      continue;
    }
    FileImporter importer(sink, chunk_size, &node.import_workers());
    // A read of zero bytes ends this part; the buffer is shared by all the parts.
    while (const std::size_t n = request.files->read(buffer.data(), buffer.size())) {
      importer.write(BytesView(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
    }
    const DagRef ref = importer.finish();
    // A file without a name is reported under its own CID.
    out.emit(add_event(name.empty() ? ref.cid.to_string() : name, ref));
    const auto slash = name.rfind('/');
    // A file at the top level has no folder to be linked from, so its own event is all that is
    // reported of it.
    if (slash != std::string::npos) {
      ensure_directory(name.substr(0, slash));
      directories[name.substr(0, slash)].emplace_back(name.substr(slash + 1), ref);
    }
  }
  if (!any) throw CommandError("expected a file argument");
  // Deepest first, so that each directory is complete when its parent
  // takes it in.
  std::vector<std::pair<std::ptrdiff_t, const std::string*>> order;  // depth, path
  // Pointers to the keys remain valid because std::map does not move its nodes, and the loop below
  // looks up only folders that are already there.
  for (const auto& entry : directories) {
    order.emplace_back(std::count(entry.first.begin(), entry.first.end(), '/'), &entry.first);
  }
  // For "a", "a/b", "a/b/c" and "d" the order is "a/b/c", "a/b", "a", "d". The path breaks ties,
  // so the order of events does not depend on the order of arrival.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second < *b.second;
  });
  for (const auto& [depth, key] : order) {
    const std::string& path = *key;
    const DagRef ref = make_directory(directories[path], sink);
    out.emit(add_event(path, ref));
    const auto slash = path.rfind('/');
    // The parent is less deep and so comes later in the order; its list is still open to this
    // entry.
    if (slash != std::string::npos) directories[path.substr(0, slash)].emplace_back(path.substr(slash + 1), ref);
  }
}

// Joins the files end to end and sends one window of the result. Every path is resolved and every
// size read before begin_bytes, because the total length must be known then and an error up to
// that point comes before the reply has begun.
void run_cat(Node& node, Request& request, Responder& out) {
  const std::int64_t offset = request.options.int64("offset").value_or(0);
  if (offset < 0) throw CommandError("cannot specify negative offset");
  const auto length_option = request.options.int64("length");
  if (length_option && *length_option < 0) throw CommandError("cannot specify negative length");
  // A zero length answers before the path is even looked at.
  if (length_option && *length_option == 0) {
    out.begin_bytes(0);
    return;
  }
  const UnixfsReader reader(node.blocks());
  std::vector<std::pair<libp2p::Cid, std::uint64_t>> files;
  std::uint64_t total = 0;
  for (const auto& arg : request.args) {
    const auto cid = resolve_content(node, arg);
    const auto size = reader.file_size(cid);
    files.emplace_back(cid, size);
    // Sizes come from the blocks, and a block may claim any size: a sum
    // that wrapped would answer a short, clean reply for content that
    // cannot be read.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) {
      throw CommandError("the files to cat are larger than 2^64 bytes together");
    }
    total += size;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  // For files of 10 and 20 bytes with offset 15 and length 10, 15 bytes lie past the offset and
  // the length cuts them to 10. The loop passes over the first file, leaving skip at 5, and reads
  // 10 bytes of the second from there. An offset at or past the end gives an empty reply instead
  // of wrapping.
  std::uint64_t remaining = total > start ? total - start : 0;
  if (length_option) remaining = std::min(remaining, static_cast<std::uint64_t>(*length_option));
  out.begin_bytes(remaining);
  std::uint64_t skip = start;
  for (const auto& [cid, size] : files) {
    if (remaining == 0) break;
    // Equality counts as skipped too, so empty files and a file ending exactly at the offset are
    // never read.
    if (skip >= size) {
      skip -= size;
      continue;
    }
    std::uint64_t sent = 0;
    const std::uint64_t want = std::min(size - skip, remaining);
    reader.read(cid, skip, want, [&](BytesView bytes) {
      out.bytes(bytes);
      sent += bytes.size();
    });
    // The length has been announced by now, so a file that yields fewer bytes than its stated size
    // must fail rather than end quietly.
    if (sent != want) throw CommandError("unexpected EOF");
    remaining -= sent;
    skip = 0;
  }
}

void run_version(Node&, Request&, Responder& out) {
  out.value(ojson{{"Version", kKuboVersion},
                  {"Commit", ""},
                  {"Repo", std::to_string(kRepoVersion)},
                  {"System", "amd64/linux"},
                  {"Golang", ""}});
}

}  // namespace

// The types declared here must agree with the getters in the handlers: cid-version, offset and
// length are read with int64, chunker and hash with text, the switches with flag.
void add_content_commands(std::vector<CommandSpec>& table) {
  using T = OptionType;
  table.push_back({"add",
                   "",
                   false,
                   "path",
                   {{"quiet", {"q"}, T::Bool},
                    {"quieter", {"Q"}, T::Bool},
                    {"silent", {}, T::Bool},
                    {"progress", {"p"}, T::Bool},
                    {"trickle", {"t"}, T::Bool},
                    {"only-hash", {"n"}, T::Bool},
                    {"wrap-with-directory", {"w"}, T::Bool},
                    {"chunker", {"s"}, T::String},
                    {"raw-leaves", {}, T::Bool},
                    {"cid-version", {}, T::Int64},
                    {"hash", {}, T::String},
                    {"pin", {}, T::Bool},
                    {"inline", {}, T::Bool},
                    {"recursive", {"r"}, T::Bool}},
                   run_add});
  table.push_back({"cat",
                   "ipfs-path",
                   true,
                   "",
                   {{"offset", {"o"}, T::Int64}, {"length", {"l"}, T::Int64}, {"progress", {"p"}, T::Bool}},
                   run_cat});
  table.push_back({"version", "", false, "", {{"number", {"n"}, T::Bool}, {"all", {}, T::Bool}}, run_version});
}

}  // namespace zarnu_kubo
