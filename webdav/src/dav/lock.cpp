// LOCK and UNLOCK, and how locks are written in answers. A new lock needs
// no token (the conflict rules decide), except for the parent of an
// unmapped URL, which the lock fills with an empty file; a refresh names
// its lock in the If header; UNLOCK works from any URL in the lock's
// scope.
#include "webdav/src/dav/if_header.h"
#include "webdav/src/dav/methods.h"
#include "webdav/src/dav/xml.h"

namespace zarnu_webdav::dav {
namespace {

// The answer of a LOCK: the lock in a lockdiscovery.
Response lock_answer(const Context& context, http::status status, const ActiveLock& lock) {
  // Binds the D prefix that the output of active_lock uses without declaring; any other caller has
  // to place that output inside an element that binds it too.
  return xml_answer(status, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                                active_lock(context, lock) + "</D:lockdiscovery></D:prop>\n");
}

// Handles a LOCK without a body. It changes the time of an existing lock only, and its answer
// carries no Lock-Token field, unlike that of a new lock.
boost::asio::awaitable<Response> refresh(const Context& context, Request& request, const DavPath& path) {
  // The lock to refresh is the one token the If header names.
  const auto field = request.fields.find("If");
  if (field == request.fields.end()) co_return answer(http::status::bad_request);
  const auto header = parse_if(field->value());
  if (!header) co_return answer(http::status::bad_request);
  auto tokens = header->tokens();
  // unique drops only neighbours that are equal, hence the sort. A token repeated in several lists
  // counts once, while two different tokens, or none because the header holds only entity tags,
  // give 400.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (tokens.size() != 1) co_return answer(http::status::bad_request);
  // Without a Timeout the lock gets the time it was granted again.
  std::optional<std::chrono::seconds> timeout;
  // parse_timeout answers the longest time for a missing field, so the presence check is what
  // keeps a lock granted for 60 seconds from being stretched to kLongest.
  if (request.fields.find(http::field::timeout) != request.fields.end()) {
    const auto asked = parse_timeout(request.fields, LockSystem::kLongest);
    if (!asked) co_return answer(http::status::bad_request);
    timeout = *asked;
  }
  auto tree = co_await context.locks.lock_tree();
  auto refreshed = context.locks.refresh(tokens.front(), path.path, timeout);
  // None comes back for an unknown or expired token and also for a live lock whose scope does not
  // hold this path.
  if (!refreshed) co_return dav_error(http::status::precondition_failed, "lock-token-matches-request-uri");
  co_return lock_answer(context, http::status::ok, *refreshed);
}

}  // namespace

std::string active_lock(const Context& context, const ActiveLock& lock) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.scope == LockScope::Exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += lock.infinite ? "infinity" : "0";
  out += "</D:depth>" + lock.owner;
  out += "<D:timeout>Second-" + std::to_string(context.locks.remaining(lock).count()) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xml_escape(lock.token) + "</D:href></D:locktoken>";
  // The root is where the lock was taken, which may be an ancestor of the path asked about: for
  // /a/b under an infinite lock on /a it names /a.
  out += "<D:lockroot><D:href>" + encode_href(DavPath{lock.root, false}, false) + "</D:href></D:lockroot>";
  return out + "</D:activelock>";
}

std::string lock_discovery(const Context& context, const std::string& path) {
  std::string out;
  // Outermost lock first, as covering sorts them; the text is empty when nothing covers the path.
  for (const auto& lock : context.locks.covering(path)) out += active_lock(context, lock);
  return out;
}

std::string supported_lock() {
  return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
         "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
}

// Parses the whole request before it touches any state, then runs in a fixed order: look up the
// target, check the conditions, grant the lock, create the file if there is none. A refusal at any
// step leaves no lock behind.
boost::asio::awaitable<Response> lock(const Context& context, Request& request, const DavPath& path) {
  auto body = co_await read_xml_body(request);
  if (!body) co_return std::move(body.error());
  if (body->empty()) co_return co_await refresh(context, request, path);
  const auto info = read_lockinfo(*body);
  // Told apart from other XML errors so that the client learns the size limit; the rest get a bare
  // 400.
  if (!info && info.error() == XmlError::OwnerTooLarge) {
    Response refused = answer(http::status::bad_request);
    refused.fields.set(http::field::content_type, "text/plain; charset=utf-8");
    refused.body = "The lock owner is longer than " + std::to_string(kMaxLockOwner) + " bytes.\n";
    co_return refused;
  }
  if (!info) co_return answer(http::status::bad_request);
  const auto depth = parse_depth(request.fields, Depth::Infinity);
  // A lock covers either its root alone or everything below it, so depth 1 has no counterpart. A
  // missing Depth means infinity.
  if (!depth || *depth == Depth::One) co_return answer(http::status::bad_request);
  const auto timeout = parse_timeout(request.fields, LockSystem::kLongest);
  if (!timeout) co_return answer(http::status::bad_request);

  // Stays in scope until the coroutine returns, so the lookup, the grant and the creation of the
  // file all happen while it is held.
  auto tree = co_await context.locks.lock_tree();
  const auto entry = context.fs.metadata(path.path);
  std::optional<Validators> current;
  std::vector<LockCheck> checks;
  if (entry) {
    current = validators_of(context, *entry);
    if (!current) co_return answer(http::status::internal_server_error);
  } else {
    // An unmapped URL gets an empty file: a new member of its parent.
    if (path.is_root()) co_return answer(http::status::conflict);
    const auto parent = context.fs.metadata(path.parent().path);
    if (!parent || !parent->is_dir) co_return answer(http::status::conflict);
    // Asks for the parent itself without its members: locks on siblings of the new file do not
    // matter here.
    checks.push_back(LockCheck{path.parent().path, false});
  }
  if (auto refused = check_conditions(context, request, path, current, false, checks)) co_return std::move(*refused);
  auto granted = context.locks.lock(path.path, info->exclusive ? LockScope::Exclusive : LockScope::Shared,
                                    *depth == Depth::Infinity, info->owner, *timeout);
  // A refusal without a conflicting root means that the lock table is full, which is no fault of
  // the request: 503. With one, the next line answers 423 and names that root.
  if (!granted && !granted.error().conflict) co_return answer(http::status::service_unavailable);
  if (!granted) co_return dav_error(http::status::locked, "no-conflicting-lock", {*granted.error().conflict});
  if (!entry) {
    zarnu_protocol::client::files::OpenFlags flags;
    flags.write = true;
    flags.create = true;
    auto opened = co_await context.fs.open(path.path, flags);
    bool made = false;
    if (opened) {
      fs::PeerFsFile file = std::move(*opened);
      // Opening alone is not enough: the empty file counts as made only once the flush succeeds,
      // and after a failed flush it is discarded.
      made = static_cast<bool>(co_await file.flush());
      if (!made) co_await file.discard();
    }
    if (!made) {
      // Takes the grant back, so that a failed creation does not leave a lock on a URL where
      // nothing exists.
      context.locks.unlock(granted->token, path.path);
      // Only an open refused as busy gives 423; other open errors, and a failed flush after a good
      // open, give 500.
      co_return answer(opened || opened.error() != fs::FsError::Busy ? http::status::internal_server_error
                                                                     : http::status::locked);
    }
  }
  Response response = lock_answer(context, entry ? http::status::ok : http::status::created, *granted);
  response.fields.set("Lock-Token", "<" + granted->token + ">");
  co_return response;
}

boost::asio::awaitable<Response> unlock(const Context& context, Request& request, const DavPath& path) {
  const auto field = request.fields.find("Lock-Token");
  if (field == request.fields.end()) co_return answer(http::status::bad_request);
  std::string_view token(field->value().data(), field->value().size());
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  // Three characters are the least that leave a token between the brackets; "<>" is refused.
  // "<abc>" has five, and the next line keeps the middle three.
  if (token.size() < 3 || token.front() != '<' || token.back() != '>') co_return answer(http::status::bad_request);
  token = token.substr(1, token.size() - 2);
  auto tree = co_await context.locks.lock_tree();
  // Fails for an unknown or expired token, and equally for a live lock that does not cover this
  // path.
  if (!context.locks.unlock(std::string(token), path.path)) {
    co_return dav_error(http::status::conflict, "lock-token-matches-request-uri");
  }
  co_return answer(http::status::no_content);
}

}  // namespace zarnu_webdav::dav
