// PROPFIND of the live properties, the locks and the dead properties, at
// depth 0 or 1. Depth infinity on a collection is refused
// (propfind-finite-depth): one request could otherwise walk the whole
// tree.
#include "webdav/src/dav/methods.h"
#include "webdav/src/dav/xml.h"

namespace zarnu_webdav::dav {
namespace {

// The live properties, in the order allprop lists them.
const char* const kLive[] = {"resourcetype",   "creationdate", "getlastmodified", "getcontentlength",
                             "getcontenttype", "getetag",      "lockdiscovery",   "supportedlock"};

// The value of a live property of the entry, or none when the entry has
// no such property (collections have no length, type or tag).
std::optional<std::string> live_value(const Context& context, const DavPath& path, const fs::PeerFsEntry& entry,
                                      std::string_view name) {
  if (name == "resourcetype") return std::string(entry.is_dir ? "<D:collection/>" : "");
  if (name == "creationdate") return rfc3339_date(entry.crtime);
  if (name == "getlastmodified") return http_date(entry.mtime);
  if (name == "lockdiscovery") return lock_discovery(context, path.path);
  if (name == "supportedlock") return supported_lock();
  if (entry.is_dir) return std::nullopt;
  if (name == "getcontentlength") return std::to_string(entry.size);
  if (name == "getcontenttype") return xml_escape(content_type(entry.name));
  if (name == "getetag") {
    auto cid = context.fs.content_id(entry);
    if (!cid) return std::nullopt;
    return xml_escape(entity_tag(entry.id, *cid));
  }
  return std::nullopt;
}

std::string propstat(const std::string& props, std::string_view status) {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>HTTP/1.1 " + std::string(status) +
         "</D:status></D:propstat>";
}

// One <D:response> for the entry at `path`, whose dead properties are
// `dead` (with their content).
std::string response_of(const Context& context, const Propfind& request, const DavPath& path,
                        const fs::PeerFsEntry& entry, const std::vector<fs::DeadProperty>& dead) {
  std::string found;
  std::string missing;
  auto add_live = [&](std::string_view name, bool values) {
    auto value = live_value(context, path, entry, name);
    if (!value) return false;
    found += property_element({"DAV:", std::string(name)}, values ? *value : std::string());
    return true;
  };
  switch (request.kind) {
    case Propfind::Kind::PropName:
      for (const char* name : kLive) add_live(name, false);
      for (const auto& property : dead) found += property_element({property.ns, property.name});
      break;
    case Propfind::Kind::AllProp:
      for (const char* name : kLive) add_live(name, true);
      // Stored as written: a self-contained element.
      for (const auto& property : dead) found += property.content;
      break;
    case Propfind::Kind::Prop:
      for (const auto& name : request.names) {
        if (protected_property(name.ns, name.name)) {
          if (!add_live(name.name, true)) missing += property_element(name);
          continue;
        }
        const auto stored = std::find_if(dead.begin(), dead.end(), [&](const fs::DeadProperty& property) {
          return property.ns == name.ns && property.name == name.name;
        });
        if (stored != dead.end()) {
          found += stored->content;
        } else {
          missing += property_element(name);
        }
      }
      break;
  }
  std::string out = "<D:response><D:href>" + encode_href(path, entry.is_dir) + "</D:href>";
  // The found properties first: some clients read only the first propstat.
  if (!found.empty() || missing.empty()) out += propstat(found, "200 OK");
  if (!missing.empty()) out += propstat(missing, "404 Not Found");
  return out + "</D:response>\n";
}

DavPath child_path(const DavPath& parent, const std::string& name) {
  return DavPath{parent.is_root() ? "/" + name : parent.path + "/" + name, false};
}

// The dead properties at a path that the request asks for: all (without
// their content for propname) or those named that are stored. None when
// the entry has gone meanwhile.
boost::asio::awaitable<std::vector<fs::DeadProperty>> dead_properties(const Context& context, const Propfind& request,
                                                                      const DavPath& path) {
  std::vector<fs::DeadProperty> out;
  if (request.kind != Propfind::Kind::Prop) {
    auto all = co_await context.fs.get_props(path.path, request.kind == Propfind::Kind::AllProp);
    if (all) out = std::move(*all);
    co_return out;
  }
  for (const auto& name : request.names) {
    if (protected_property(name.ns, name.name)) continue;
    auto content = co_await context.fs.get_prop(path.path, name.ns, name.name);
    if (content) out.push_back(fs::DeadProperty{name.ns, name.name, std::move(*content)});
  }
  co_return out;
}

}  // namespace

bool protected_property(std::string_view ns, std::string_view name) {
  if (ns != "DAV:") return false;
  return std::any_of(std::begin(kLive), std::end(kLive), [&](const char* live) { return name == live; });
}

boost::asio::awaitable<Response> propfind(const Context& context, Request& request, const DavPath& path) {
  const auto depth = parse_depth(request.fields, Depth::Infinity);
  if (!depth) co_return answer(http::status::bad_request);
  auto body = co_await read_xml_body(request);
  if (!body) co_return std::move(body.error());
  auto asked = read_propfind(*body);
  if (!asked) co_return answer(http::status::bad_request);
  auto entry = context.fs.metadata(path.path);
  if (!entry) co_return answer(http::status::not_found);
  if (entry->is_dir && *depth == Depth::Infinity) {
    co_return dav_error(http::status::forbidden, "propfind-finite-depth");
  }
  std::string xml(kMultistatusStart);
  xml += response_of(context, *asked, path, *entry, co_await dead_properties(context, *asked, path));
  if (entry->is_dir && *depth == Depth::One) {
    auto children = context.fs.read_dir(path.path);
    if (!children) co_return answer(http::status::internal_server_error);
    for (const auto& child : *children) {
      const DavPath at = child_path(path, child.name);
      xml += response_of(context, *asked, at, child, co_await dead_properties(context, *asked, at));
    }
  }
  xml += kMultistatusEnd;
  co_return xml_answer(http::status::multi_status, std::move(xml));
}

}  // namespace zarnu_webdav::dav
