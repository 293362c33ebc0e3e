// files/write, files/flush, files/stat and files/rm: the MFS.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/src/file_descriptor.h"
#include "tools/kubo/src/api.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/files_util.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/resolve.h"
#include "tools/kubo/src/unixfs_reader.h"

namespace zarnu_kubo {
namespace {

using ojson = nlohmann::ordered_json;
using zarnu_common::FileDescriptor;

std::string mfs_path(const std::string& arg) {
  auto path = Mfs::clean_path(arg);
  if (!path) throw CommandError(path.error());
  return std::move(*path);
}

// An unnamed file for a request body; where the file system has no
// unnamed files, a named one removed at once.
FileDescriptor open_spool(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // File systems without O_TMPFILE answer EOPNOTSUPP, and kernels that do not know the flag can
  // answer EISDIR or EINVAL. Any other error, such as a full disk, goes straight to the throw
  // below.
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const auto path = dir / ("body-" + unique_suffix());
    // O_EXCL makes sure the file is a new one. Once unlinked it lives only through the descriptor,
    // so its space is freed when that closes, even if the process is killed.
    fd = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) ::unlink(path.c_str());
  }
  if (!fd) throw CommandError::os(errno, "spool");
  return fd;
}

// The closing slash is part of the test, so "/ipfs" and "/ipfsx/a" are taken as MFS paths.
bool is_content_path(const std::string& arg) { return arg.rfind("/ipfs/", 0) == 0 || arg.rfind("/ipns/", 0) == 0; }

// A files/write body as it arrived: in memory, in pieces of kPiece, while
// it is no larger than kHeldAtMost (a sealed chunk and then some), so that
// it is written from where it was received; in an unnamed file beyond.
class ReceivedBody {
 public:
  static constexpr std::size_t kPiece = 1024 * 1024;
  static constexpr std::uint64_t kHeldAtMost = 4 * kPiece;

  // Reads the current part, up to `limit` bytes of it.
  ReceivedBody(MultipartReader& files, std::uint64_t limit, const std::filesystem::path& spool_dir) {
    std::vector<char> buffer;
    while (body_.size < limit) {
      // Asks whether a whole further piece would fit, so the move to a file comes once more than 3
      // MiB has been received: 3 MiB plus a piece is exactly the bound and stays in memory, one
      // byte more does not.
      if (!spool_ && body_.size + kPiece > kHeldAtMost) {
        spill(spool_dir);
        buffer.resize(kPiece);
      }
      // Keeps a read within both the free space and the limit: with a limit of 10 and 4 bytes
      // received it allows 6. The comparison is made in 64 bits, before narrowing, so that a limit
      // of UINT64_MAX is not cut.
      const auto room = [&](std::size_t free) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(free, limit - body_.size));
      };
      std::size_t n = 0;
      if (spool_) {
        n = files.read(buffer.data(), room(buffer.size()));
        // body_.size grows only after the write, so it is the offset at which these bytes belong.
        if (n > 0) append_to_spool(std::string_view(buffer.data(), n), body_.size);
      } else {
        // A read may return less than was asked for, so a piece is filled up before the next is
        // allocated. Every piece but the last is therefore kPiece long.
        if (body_.pieces.empty() || body_.pieces.back().size() == kPiece) {
          held_.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
          body_.pieces.emplace_back(held_.back().get(), 0);
        }
        auto& piece = body_.pieces.back();
        n = files.read(held_.back().get() + piece.size(), room(kPiece - piece.size()));
        // Widens the view over the bytes just read; they landed directly behind those it already
        // covered.
        piece = std::string_view(piece.data(), piece.size() + n);
      }
      // The part ended before the limit was reached.
      if (n == 0) break;
      body_.size += n;
    }
  }

  const MfsBody& body() const { return body_; }

 private:
  // Moves what is held into a spool file, where the rest will follow.
  void spill(const std::filesystem::path& dir) {
    spool_ = open_spool(dir);
    std::uint64_t at = 0;
    // The pieces are written one after another from offset 0, so the file holds exactly body_.size
    // bytes and the next append follows on.
    for (const auto piece : body_.pieces) {
      append_to_spool(piece, at);
      at += piece.size();
    }
    // The views go before the buffers they point into.
    body_.pieces.clear();
    held_.clear();
    // Only the descriptor's number is lent out; spool_ owns it.
    body_.spool = spool_.get();
  }

  void append_to_spool(std::string_view bytes, std::uint64_t at) {
    if (auto written = zarnu_common::write_all_at(spool_.get(), bytes, at); !written) {
      throw CommandError::os(written.error(), "write");
    }
  }

  // Owns the memory that body_.pieces looks into. Growing this vector moves the pointers and not
  // the bytes, so the views stay valid. The body may be used only while this object lives.
  std::vector<std::unique_ptr<char[]>> held_;
  MfsBody body_;
  FileDescriptor spool_;
};

void run_write(Node& node, Request& request, Responder& out) {
  const std::string path = mfs_path(request.args.at(0));
  const std::int64_t offset = request.options.int64("offset").value_or(0);
  if (offset < 0) throw CommandError("cannot have negative write offset");
  const auto count = request.options.int64("count");
  if (count && *count < 0) throw CommandError("cannot have negative byte count");
  MfsWrite options;
  options.create = request.options.flag("create", false);
  options.parents = request.options.flag("parents", false);
  options.truncate = request.options.flag("truncate", false);
  options.offset = static_cast<std::uint64_t>(offset);
  // Comes before the body is read, so an error thrown here ends the command before the client's
  // data is taken in.
  node.mfs().prepare_write(path, options);

  std::optional<PartHeader> part;
  // Parts without a disposition are passed over; the loop ends at the first usable part or with
  // none.
  while ((part = request.files->next_part()) && !part->has_disposition) {
  }
  if (!part) throw CommandError("expected a file argument");
  // The body is received first, so that the MFS lock is not held while a
  // slow client sends and a cut body changes nothing.
  const ReceivedBody body(*request.files, count ? static_cast<std::uint64_t>(*count) : UINT64_MAX, node.spool());
  node.mfs().write(path, options, body.body());
  out.nothing();
}

// Answers with the CID that the MFS reports for the path, the root when none is given. Nothing is
// written here.
void run_flush(Node& node, Request& request, Responder& out) {
  const std::string path = mfs_path(request.args.empty() ? "/" : request.args.front());
  out.value(ojson{{"Cid", node.mfs().stat(path).ref.cid.to_string()}});
}

void run_stat(Node& node, Request& request, Responder& out) {
  const std::string& arg = request.args.at(0);
  ojson reply;
  std::uint64_t cumulative;
  // Paths under /ipfs/ and /ipns/ are read from the blocks, all others from the MFS. Both branches
  // build the same reply and set cumulative for the locality fields below.
  if (is_content_path(arg)) {
    const auto cid = resolve_content(node, arg);
    const auto stat = UnixfsReader(node.blocks()).stat(cid);
    cumulative = stat.cumulative;
    reply = ojson{{"Hash", cid.to_string()},
                  {"Size", stat.filesize},
                  {"CumulativeSize", stat.cumulative},
                  {"Blocks", stat.links},
                  {"Type", stat.directory ? "directory" : "file"}};
  } else {
    const auto stat = node.mfs().stat(mfs_path(arg));
    cumulative = stat.ref.cumulative;
    reply = ojson{{"Hash", stat.ref.cid.to_string()},
                  {"Size", stat.directory ? 0 : stat.ref.filesize},
                  {"CumulativeSize", stat.ref.cumulative},
                  {"Blocks", stat.ref.links},
                  {"Type", stat.directory ? "directory" : "file"}};
  }
  if (request.options.flag("with-local", false)) {
    reply["WithLocality"] = true;
    reply["Local"] = true;
    reply["SizeLocal"] = cumulative;
  }
  out.value(reply);
}

// Tries every path even after one has failed, and collects the errors. Paths removed before or
// after a failure stay removed, so an error reply does not mean that nothing changed.
void run_rm(Node& node, Request& request, Responder& out) {
  const bool recursive = request.options.flag("recursive", false);
  const bool force = request.options.flag("force", false);
  std::vector<std::string> failures;
  for (const auto& arg : request.args) {
    auto path = Mfs::clean_path(arg);
    if (!path) {
      failures.push_back(arg + " is not a valid path: " + path.error());
      continue;
    }
    // A value returned by remove is the error text; an empty optional means success.
    if (auto error = node.mfs().remove(*path, recursive, force)) failures.push_back(*path + ": " + *error);
  }
  if (failures.empty()) {
    out.nothing();
    return;
  }
  // Kubo reports each path that stayed as a line of the reply and fails
  // only then, after the reply has begun.
  for (const auto& failure : failures) out.emit(failure);
  throw CommandError("can't remove some files");
}

}  // namespace

// offset and count are signed so that run_write itself can refuse negative values with its own
// message. The handlers for write and stat take args.at(0), which relies on their path being
// marked as required.
void add_files_commands(std::vector<CommandSpec>& table) {
  using T = OptionType;
  const OptionDef flush{"flush", {"f"}, T::Bool};
  table.push_back({"files/write",
                   "path",
                   true,
                   "data",
                   {{"offset", {"o"}, T::Int64},
                    {"create", {"e"}, T::Bool},
                    {"parents", {"p"}, T::Bool},
                    {"truncate", {"t"}, T::Bool},
                    {"count", {"n"}, T::Int64},
                    {"raw-leaves", {}, T::Bool},
                    {"cid-version", {"cid-ver"}, T::Int64},
                    {"hash", {}, T::String},
                    flush},
                   run_write});
  // The path is optional here because run_flush falls back to "/".
  table.push_back({"files/flush", "path", false, "", {flush}, run_flush});
  table.push_back(
      {"files/stat",
       "path",
       true,
       "",
       {{"format", {}, T::String}, {"hash", {}, T::Bool}, {"size", {}, T::Bool}, {"with-local", {}, T::Bool}, flush},
       run_stat});
  table.push_back(
      {"files/rm", "path", true, "", {{"recursive", {"r"}, T::Bool}, {"force", {}, T::Bool}, flush}, run_rm});
}

}  // namespace zarnu_kubo
