// DELETE, MKCOL, COPY and MOVE: changes of the tree without content.
#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::dav {
namespace {

std::optional<fs::PeerFsEntry> entry_at(const Context& context, const DavPath& path) {
  auto entry = context.fs.metadata(path.path);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// The entry and every lock on it or below it go together.
fs::FsResult<Unit> remove_entry(const Context& context, const DavPath& path, const fs::PeerFsEntry& entry) {
  auto removed = entry.is_dir ? context.fs.remove_dir(path.path) : context.fs.remove_file(path.path);
  if (removed) context.locks.drop(path.path);
  return removed;
}

// The methods' work, run under the lock system's lock_tree from the lock
// check to the end of the change.
Response remove_locked(const Context& context, Request& request, const DavPath& path) {
  // Removing the root would empty the whole tree at once.
  if (path.is_root()) return answer(http::status::forbidden);
  const auto entry = entry_at(context, path);
  if (!entry) return answer(http::status::not_found);
  // A collection goes with all it holds, or not at all.
  if (entry->is_dir) {
    const auto depth = parse_depth(request.fields, Depth::Infinity);
    if (!depth || *depth != Depth::Infinity) return answer(http::status::bad_request);
  }
  const auto current = validators_of(context, *entry);
  if (!current) return answer(http::status::internal_server_error);
  const LockCheck checks[] = {{path.path, true}, {path.parent().path, false}};
  if (auto refused = check_conditions(context, request, path, current, false, checks)) return std::move(*refused);
  if (!remove_entry(context, path, *entry)) return answer(http::status::internal_server_error);
  return answer(http::status::no_content);
}

Response copy_move_locked(const Context& context, Request& request, const DavPath& source, bool move) {
  const auto destination_field = request.fields.find(http::field::destination);
  if (destination_field == request.fields.end()) return answer(http::status::bad_request);
  auto destination = parse_destination(destination_field->value(), request.authority, context.port);
  if (!destination) {
    return answer(destination.error() == DestinationError::Foreign ? http::status::bad_gateway
                                                                   : http::status::bad_request);
  }
  const DavPath& dest = *destination;
  const auto entry = entry_at(context, source);
  if (!entry) return answer(http::status::not_found);
  const auto overwrite = parse_overwrite(request.fields);
  if (!overwrite) return answer(http::status::bad_request);
  const auto depth = parse_depth(request.fields, Depth::Infinity);
  if (!depth || *depth == Depth::One || (move && *depth != Depth::Infinity)) {
    return answer(http::status::bad_request);
  }
  // The root has no parent to hold a copy or a new name, and every
  // destination lies inside it; nothing goes into itself either.
  if (source.is_root() || source == dest || (entry->is_dir && source.contains(dest))) {
    return answer(http::status::forbidden);
  }
  const auto existing = entry_at(context, dest);
  if (existing) {
    if (!*overwrite) return answer(http::status::precondition_failed);
    // Clearing the destination would take the source with it.
    if (dest.contains(source)) return answer(http::status::forbidden);
  }
  const auto parent = entry_at(context, dest.parent());
  if (!parent || !parent->is_dir) return answer(http::status::conflict);
  const auto current = validators_of(context, *entry);
  if (!current) return answer(http::status::internal_server_error);
  // A move takes the source from its parent; both put something new into
  // the destination's parent, over what is there.
  std::vector<LockCheck> checks;
  if (move) {
    checks.push_back({source.path, true});
    checks.push_back({source.parent().path, false});
  }
  if (existing) checks.push_back({dest.path, true});
  checks.push_back({dest.parent().path, false});
  if (auto refused = check_conditions(context, request, source, current, false, checks)) return std::move(*refused);

  // The tree would keep both entries of one name: the one there goes
  // first.
  if (existing && !remove_entry(context, dest, *existing)) return answer(http::status::internal_server_error);
  fs::FsResult<Unit> done = Unit{};
  if (move) {
    done = context.fs.rename(source.path, dest.path);
  } else if (entry->is_dir && *depth == Depth::Zero) {
    done = context.fs.create_dir(dest.path);
  } else {
    done = context.fs.copy(source.path, dest.path);
  }
  if (!done) return answer(http::status::internal_server_error);
  // Locks stay with the paths they were taken on.
  if (move) context.locks.drop(source.path);
  return answer(existing ? http::status::no_content : http::status::created);
}

}  // namespace

boost::asio::awaitable<Response> remove(const Context& context, Request& request, const DavPath& path) {
  auto tree = co_await context.locks.lock_tree();
  co_return remove_locked(context, request, path);
}

boost::asio::awaitable<Response> mkcol(const Context& context, Request& request, const DavPath& path) {
  // MKCOL with a body asks for something we do not do.
  if (request.body->present()) co_return answer(http::status::unsupported_media_type);
  auto tree = co_await context.locks.lock_tree();
  const LockCheck checks[] = {{path.parent().path, false}};
  if (auto refused = check_conditions(context, request, path, std::nullopt, false, checks)) {
    co_return std::move(*refused);
  }
  auto made = context.fs.create_dir(path.path);
  if (made) co_return answer(http::status::created);
  switch (made.error()) {
    case fs::FsError::Exists: co_return not_allowed(entry_at(context, path));
    case fs::FsError::NotFound:
    case fs::FsError::Forbidden: co_return answer(http::status::conflict);
    default: co_return answer(http::status::internal_server_error);
  }
}

boost::asio::awaitable<Response> copy_move(const Context& context, Request& request, const DavPath& source, bool move) {
  auto tree = co_await context.locks.lock_tree();
  co_return copy_move_locked(context, request, source, move);
}

}  // namespace zarnu_webdav::dav
