// What the methods share: plain answers, media types, validators and the
// conditions stage; and OPTIONS, which needs nothing else.
#include <array>
#include <map>
#include <utility>

#include "webdav/src/dav/if_header.h"
#include "webdav/src/dav/methods.h"
#include "webdav/src/dav/xml.h"

namespace zarnu_webdav::dav {

Response answer(http::status status) {
  Response response;
  response.status = status;
  return response;
}

// What stands at the path decides the list. Where nothing is, only methods that can start
// something there are named; a collection has no GET, HEAD or PUT; MKCOL is missing for both kinds
// of entry because create_dir answers Exists for them.
std::string allowed_methods(const std::optional<fs::PeerFsEntry>& entry) {
  if (!entry) return "OPTIONS, PUT, MKCOL, LOCK";
  if (entry->is_dir) return "OPTIONS, DELETE, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK";
  return "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK";
}

Response not_allowed(const std::optional<fs::PeerFsEntry>& entry) {
  Response response = answer(http::status::method_not_allowed);
  response.fields.set(http::field::allow, allowed_methods(entry));
  return response;
}

Response xml_answer(http::status status, std::string body) {
  Response response = answer(status);
  response.fields.set(http::field::content_type, "application/xml; charset=\"utf-8\"");
  response.body = std::move(body);
  return response;
}

// The element name goes in unescaped and twice, so it must be a plain XML name. With no hrefs it
// closes itself; with one, "lock-token-submitted" becomes a D:lock-token-submitted element holding
// one D:href.
Response dav_error(http::status status, std::string_view element, const std::vector<std::string>& hrefs) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:" + std::string(element);
  if (hrefs.empty()) {
    body += "/>";
  } else {
    body += ">";
    for (const auto& href : hrefs) body += "<D:href>" + encode_href(DavPath{href, false}, false) + "</D:href>";
    body += "</D:" + std::string(element) + ">";
  }
  return xml_answer(status, body + "</D:error>\n");
}

boost::asio::awaitable<zarnu_common::Result<std::string, Response>> read_xml_body(Request& request) {
  // Asking for one byte more than the bound tells a body that just fits from one that is too long:
  // 1048576 bytes pass, while 1048577 come back whole and get 413.
  auto body = co_await request.body->read(kMaxXmlBody + 1);
  if (!body) {
    Response failed = answer(http::status::bad_request);
    // After a failed read it is unclear where the next request would begin, so the connection is
    // not to be used again.
    failed.close = true;
    co_return zarnu_common::Err(std::move(failed));
  }
  if (body->size() > kMaxXmlBody) co_return zarnu_common::Err(answer(http::status::payload_too_large));
  co_return std::move(*body);
}

std::string content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"txt", "text/plain"},        {"md", "text/markdown"},      {"html", "text/html"},
      {"htm", "text/html"},         {"css", "text/css"},          {"csv", "text/csv"},
      {"js", "text/javascript"},    {"json", "application/json"}, {"xml", "application/xml"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"},   {"gz", "application/gzip"},
      {"tar", "application/x-tar"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"webp", "image/webp"},       {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},         {"mp4", "video/mp4"},         {"webm", "video/webm"},
  }};
  // Only the part after the last dot counts: "a.tar.gz" is looked up as "gz". A name without a
  // dot, or ending in one, falls through to the general binary type.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string extension;
    // Lowered by hand for ASCII alone, so that "PHOTO.JPG" finds "jpg" whatever the locale is.
    for (const char c : name.substr(dot + 1)) extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// Nothing comes back when a file's content id cannot be had, which the tree methods answer with
// 500. A collection succeeds without that lookup and keeps an empty etag, so code that sends the
// etag must test for it.
std::optional<Validators> validators_of(const Context& context, const fs::PeerFsEntry& entry) {
  Validators out;
  out.modified = entry.mtime;
  if (!entry.is_dir) {
    auto cid = context.fs.content_id(entry);
    if (!cid) return std::nullopt;
    out.etag = entity_tag(entry.id, *cid);
  }
  return out;
}

// For an open file the tag is built from the content id the handle holds, not from a new lookup,
// so it describes the content that was opened.
Validators validators_of(const fs::PeerFsFile& file) {
  return Validators{entity_tag(file.opened().id, file.content_id()), file.opened().mtime};
}

// An empty result means the method may go on; any response is the refusal to send. The order is
// fixed: the ordinary preconditions, then the If header, then the locks, since only a parsed If
// header yields the tokens the lock check needs. Methods that change the tree call this while
// holding lock_tree, so that no lock appears between the check and the change.
std::optional<Response> check_conditions(const Context& context, const Request& request, const DavPath& target,
                                         const std::optional<Validators>& current, bool get_or_head,
                                         std::span<const LockCheck> checks) {
  switch (evaluate_preconditions(request.fields, current, get_or_head)) {
    case Precondition::Pass: break;
    case Precondition::NotModified: {
      Response response = answer(http::status::not_modified);
      // A collection has no etag, so its 304 carries the modification date alone.
      if (!current->etag.empty()) response.fields.set(http::field::etag, current->etag);
      response.fields.set(http::field::last_modified, http_date(current->modified));
      return response;
    }
    case Precondition::Failed: return answer(http::status::precondition_failed);
  }
  std::vector<std::string> submitted;
  // Without an If header the submitted list stays empty, and the lock check below runs as for a
  // client that knows no token.
  if (const auto field = request.fields.find("If"); field != request.fields.end()) {
    const auto header = parse_if(field->value());
    if (!header) return answer(http::status::bad_request);
    // Each tagged resource, as the Destination decoder reads it: a tag
    // that names nothing is a malformed header; one on another server
    // names a resource that is not here.
    std::map<std::string, std::optional<DavPath>> tagged;
    // All tags are resolved before any list is judged, so a malformed one gives 400 even if
    // another list would hold. A tag used by several lists is decoded once.
    for (const auto& list : header->lists) {
      if (!list.tag || tagged.contains(*list.tag)) continue;
      auto path = parse_destination(*list.tag, request.authority, context.port);
      if (!path && path.error() == DestinationError::Malformed) return answer(http::status::bad_request);
      tagged.emplace(*list.tag, path ? std::optional(std::move(*path)) : std::nullopt);
    }
    // An untagged list is judged against the request's target and the validators the caller passed
    // in; a tagged one has its entry looked up here. Locks are collected even when no entry is
    // found, so a token can match on a path that holds nothing yet.
    const auto state = [&](const std::optional<std::string>& tag) {
      IfResource resource;
      std::optional<DavPath> path = target;
      std::optional<Validators> validators = current;
      if (tag) {
        path = tagged.at(*tag);
        validators.reset();
        if (path) {
          if (auto entry = context.fs.metadata(path->path)) validators = validators_of(context, *entry);
        }
      }
      // A tag on another server was filed without a path: its resource has neither etag nor
      // tokens.
      if (!path) return resource;
      if (validators) resource.etag = validators->etag;
      for (const auto& lock : context.locks.covering(path->path)) resource.tokens.push_back(lock.token);
      return resource;
    };
    if (!if_holds(*header, state)) return answer(http::status::precondition_failed);
    submitted = header->tokens();
  }
  return check_locks(context, checks, submitted);
}

// Unlike check_conditions, this gives no 400: a missing header and a malformed one both come back
// as no tokens.
std::vector<std::string> submitted_tokens(const Request& request) {
  const auto field = request.fields.find("If");
  if (field == request.fields.end()) return {};
  const auto header = parse_if(field->value());
  return header ? header->tokens() : std::vector<std::string>{};
}

// The hrefs reported with 423 are those missing_tokens returns, so the client learns which locks
// it has to name.
std::optional<Response> check_locks(const Context& context, std::span<const LockCheck> checks,
                                    const std::vector<std::string>& submitted) {
  if (checks.empty()) return std::nullopt;
  auto missing = context.locks.missing_tokens(checks, submitted);
  if (!missing.empty()) return dav_error(http::status::locked, "lock-token-submitted", missing);
  return std::nullopt;
}

Response options(const Context& context, const std::optional<DavPath>& path) {
  Response response = answer(http::status::ok);
  response.fields.set("DAV", "1, 2");
  // Without a path the answer speaks for the server as a whole, and its list is the union of the
  // three that allowed_methods can give. With a path, a failed lookup counts as nothing being
  // there.
  if (path) {
    auto entry = context.fs.metadata(path->path);
    response.fields.set(http::field::allow,
                        allowed_methods(entry ? std::optional<fs::PeerFsEntry>(*entry) : std::nullopt));
  } else {
    response.fields.set(http::field::allow,
                        "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK");
  }
  return response;
}

}  // namespace zarnu_webdav::dav
