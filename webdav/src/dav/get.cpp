// GET and HEAD of a file: its content (or one byte range of it) streamed
// from an open file of its own, chunk by chunk.
#include <memory>

#include "protocol/src/client/files/sealing.h"
#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::Err;
using zarnu_protocol::client::files::sealing::kChunkSize;

// The bytes [first, first + length) of an open reader, in pieces that end
// on chunk boundaries, so that each piece is one chunk the files API
// opens (and the next ones are fetched meanwhile).
class FileBody final : public ResponseBody {
 public:
  FileBody(fs::PeerFsFile file, std::uint64_t first, std::uint64_t length)
      : file_(std::move(file)), end_(first + length) {
    (void)file_.seek(fs::Seek{fs::Seek::From::Start, static_cast<std::int64_t>(first)});
  }

  boost::asio::awaitable<zarnu_common::Result<std::string, http::status>> next() override {
    const std::uint64_t at = file_.pos();
    if (at >= end_) co_return std::string();
    const std::uint64_t count = std::min(end_ - at, kChunkSize - at % kChunkSize);
    auto bytes = co_await file_.read_bytes(count);
    // Content that no peer served the node in time (its writer is
    // offline): the node, our gateway to it, timed out.
    if (!bytes && bytes.error() == fs::FsError::Timeout) co_return Err(http::status::gateway_timeout);
    // Fewer bytes than the length announced: the rest cannot be sent.
    if (!bytes || bytes->size() != count) co_return Err(http::status::internal_server_error);
    co_return std::move(*bytes);
  }

  boost::asio::awaitable<void> finish() override { co_await file_.discard(); }

 private:
  fs::PeerFsFile file_;
  std::uint64_t end_;
};

}  // namespace

boost::asio::awaitable<Response> get(const Context& context, Request& request, const DavPath& path, bool head) {
  auto entry = context.fs.metadata(path.path);
  if (!entry) co_return answer(http::status::not_found);
  // A listing is PROPFIND's; a collection has no content to get.
  if (entry->is_dir) co_return not_allowed(*entry);
  auto current = validators_of(context, *entry);
  if (!current) co_return answer(http::status::internal_server_error);
  if (auto refused = check_conditions(context, request, path, current, true)) co_return std::move(*refused);

  std::uint64_t size = entry->size;
  std::optional<fs::PeerFsFile> file;
  if (!head) {
    zarnu_protocol::client::files::OpenFlags flags;
    flags.read = true;
    auto opened = co_await context.fs.open(path.path, flags);
    if (!opened) {
      switch (opened.error()) {
        case fs::FsError::NotFound: co_return answer(http::status::not_found);
        case fs::FsError::Forbidden: co_return not_allowed(*entry);
        default: co_return answer(http::status::internal_server_error);
      }
    }
    file.emplace(std::move(*opened));
    // The open may have waited for an upload's flush and then read the new
    // content: the answer's validators and conditions must be those of the
    // bytes it sends, or a resumed download would splice two versions.
    if (auto read = validators_of(*file); read.etag != current->etag) {
      current = std::move(read);
      if (auto refused = check_conditions(context, request, path, current, true)) {
        co_await file->discard();
        co_return std::move(*refused);
      }
    }
    size = file->size();
  }

  Response response = answer(http::status::ok);
  response.fields.set(http::field::etag, current->etag);
  response.fields.set(http::field::last_modified, http_date(current->modified));
  response.fields.set(http::field::content_type, content_type(entry->name));
  // Files come from every member of a share: a page among them, opened in
  // a browser, must not run as this server's origin, which the origin
  // check trusts. Sandboxed, it has an origin of its own ("null").
  response.fields.set("Content-Security-Policy", "sandbox");
  response.fields.set("X-Content-Type-Options", "nosniff");
  response.fields.set(http::field::accept_ranges, "bytes");
  RangeAnswer range;
  const auto range_field = request.fields.find(http::field::range);
  if (range_field != request.fields.end() && if_range_holds(request.fields, *current)) {
    range = parse_range(range_field->value(), size);
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  switch (range.kind) {
    case RangeAnswer::Kind::Whole: break;
    case RangeAnswer::Kind::Part:
      response.status = http::status::partial_content;
      response.fields.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                                          std::to_string(range.range.last) + "/" +
                                                          std::to_string(size));
      first = range.range.first;
      length = range.range.length();
      break;
    case RangeAnswer::Kind::Unsatisfiable: {
      if (file) co_await file->discard();
      Response refused = answer(http::status::range_not_satisfiable);
      refused.fields.set(http::field::content_range, "bytes */" + std::to_string(size));
      co_return refused;
    }
  }
  response.length = length;
  if (file) response.stream = std::make_unique<FileBody>(std::move(*file), first, length);
  co_return response;
}

}  // namespace zarnu_webdav::dav
