// PUT: the request body becomes the file's new content, written in blocks
// of up to one chunk as they arrive, each block written while the next one
// is read. Only a whole body is recorded: a body cut short (the client went
// away, stalled past the bound, or ended it early) discards the writer,
// which takes back a file it made, so the tree is as it was before.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "protocol/src/client/files/sealing.h"
#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::dav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using zarnu_protocol::client::files::sealing::kChunkSize;

// The body could not be had whole: the connection ends after the answer,
// as nothing tells where the next request would begin.
Response body_failed() {
  Response response = answer(http::status::bad_request);
  response.close = true;
  return response;
}

}  // namespace

boost::asio::awaitable<Response> put(const Context& context, Request& request, const DavPath& path) {
  // A partial PUT is not a thing: the content would be taken for whole.
  if (request.fields.find(http::field::content_range) != request.fields.end()) {
    co_return answer(http::status::bad_request);
  }
  auto tree = co_await context.locks.lock_tree();
  // The root is a collection too.
  auto existing = context.fs.metadata(path.path);
  if (existing && existing->is_dir) co_return not_allowed(*existing);
  auto parent = context.fs.metadata(path.parent().path);
  if (!parent || !parent->is_dir) co_return answer(http::status::conflict);
  std::optional<Validators> current;
  if (existing) {
    current = validators_of(context, *existing);
    if (!current) co_return answer(http::status::internal_server_error);
  }
  // A new file is a new member of its parent.
  std::vector<LockCheck> checks{{existing ? path.path : path.parent().path, false}};
  if (auto refused = check_conditions(context, request, path, current, false, checks)) {
    co_return std::move(*refused);
  }

  zarnu_protocol::client::files::OpenFlags flags;
  flags.write = true;
  flags.create = true;
  auto opened = co_await context.fs.open(path.path, flags);
  if (!opened) {
    switch (opened.error()) {
      case fs::FsError::Busy: co_return answer(http::status::locked);
      case fs::FsError::Forbidden: co_return not_allowed(existing ? std::optional(*existing) : std::nullopt);
      case fs::FsError::Exists: co_return answer(http::status::precondition_failed);
      default: co_return answer(http::status::internal_server_error);
    }
  }
  fs::PeerFsFile file = std::move(*opened);
  // The file is there: the body may take long, and locks wait for nobody's.
  tree.release();
  auto block = co_await request.body->read(kChunkSize);
  while (true) {
    if (!block) {
      co_await file.discard();
      co_return body_failed();
    }
    if (block->empty()) break;
    auto [written, next] = co_await (file.write_bytes(std::move(*block)) && request.body->read(kChunkSize));
    if (!written) {
      co_await file.discard();
      Response failed = answer(http::status::internal_server_error);
      failed.close = true;
      co_return failed;
    }
    block = std::move(next);
  }
  // A LOCK may have been granted while the body came: its holder must not
  // lose its own change to this one, so the locks are looked at again, and
  // the flush is made before any other lock can come. The new file itself
  // is a resource such a lock may be on.
  tree = co_await context.locks.lock_tree();
  if (!existing) checks.push_back(LockCheck{path.path, false});
  if (auto refused = check_locks(context, checks, submitted_tokens(request))) {
    co_await file.discard();
    co_return std::move(*refused);
  }
  auto flushed = co_await file.flush();
  if (!flushed) co_return answer(http::status::internal_server_error);
  co_return answer(existing ? http::status::no_content : http::status::created);
}

}  // namespace zarnu_webdav::dav
