// What the methods share: plain answers, media types, validators and the
// conditions stage; and OPTIONS, which needs nothing else.
#include <array>
#include <utility>

#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::dav {

Response answer(http::status status) {
  Response response;
  response.status = status;
  return response;
}

std::string allowed_methods(const std::optional<fs::PeerFsEntry>& entry) {
  if (!entry) return "OPTIONS, PUT, MKCOL";
  if (entry->is_dir) return "OPTIONS, DELETE, PROPFIND, COPY, MOVE";
  return "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, COPY, MOVE";
}

Response not_allowed(const std::optional<fs::PeerFsEntry>& entry) {
  Response response = answer(http::status::method_not_allowed);
  response.fields.set(http::field::allow, allowed_methods(entry));
  return response;
}

Response dav_error(http::status status, std::string_view element) {
  Response response = answer(status);
  response.fields.set(http::field::content_type, "application/xml; charset=\"utf-8\"");
  response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:" + std::string(element) +
                  "/></D:error>\n";
  return response;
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
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string extension;
    for (const char c : name.substr(dot + 1)) extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return std::string(type);
    }
  }
  return "application/octet-stream";
}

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

std::optional<Response> check_conditions(const Request& request, const std::optional<Validators>& current,
                                         bool get_or_head) {
  switch (evaluate_preconditions(request.fields, current, get_or_head)) {
    case Precondition::Pass: return std::nullopt;
    case Precondition::NotModified: {
      Response response = answer(http::status::not_modified);
      if (!current->etag.empty()) response.fields.set(http::field::etag, current->etag);
      response.fields.set(http::field::last_modified, http_date(current->modified));
      return response;
    }
    case Precondition::Failed: return answer(http::status::precondition_failed);
  }
  return std::nullopt;
}

Response options(const Context& context, const std::optional<DavPath>& path) {
  Response response = answer(http::status::ok);
  response.fields.set("DAV", "1");
  if (path) {
    auto entry = context.fs.metadata(path->path);
    response.fields.set(http::field::allow,
                        allowed_methods(entry ? std::optional<fs::PeerFsEntry>(*entry) : std::nullopt));
  } else {
    response.fields.set(http::field::allow, "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, COPY, MOVE");
  }
  return response;
}

}  // namespace zarnu_webdav::dav
