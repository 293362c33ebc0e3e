// PROPPATCH: dead properties set and removed in document order, all or
// nothing. The live DAV: properties are the server's (403); an entry holds
// at most fs::PeerFs::kMaxPropertyBytes of properties (507). When an item
// fails, the others answer 424 and nothing is stored.
#include <map>

#include "webdav/src/dav/methods.h"
#include "webdav/src/dav/xml.h"

namespace zarnu_webdav::dav {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kFailedDependency = "424 Failed Dependency";
constexpr std::string_view kInsufficientStorage = "507 Insufficient Storage";

// The 207 answer: each item's name under the status it got, statuses in
// the order they first occur.
Response multistatus(const DavPath& path, bool collection, const std::vector<PatchItem>& items,
                     const std::vector<std::string_view>& statuses) {
  // A vector keeps the order of first occurrence. Statuses 403, 424, 403 make two groups: items 0
  // and 2 under 403, item 1 under 424. `statuses` is read by item index, so it must hold an entry
  // for each item.
  std::vector<std::pair<std::string_view, std::string>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == statuses[i]; });
    // The insertion may move the groups in memory, so the iterator is taken again from its result.
    if (group == groups.end()) group = groups.insert(groups.end(), {statuses[i], std::string()});
    group->second += property_element(items[i].name);
  }
  std::string xml(kMultistatusStart);
  xml += "<D:response><D:href>" + encode_href(path, collection) + "</D:href>";
  for (const auto& [status, names] : groups) {
    xml += "<D:propstat><D:prop>" + names + "</D:prop><D:status>HTTP/1.1 " + std::string(status) + "</D:status>";
    if (status == kForbidden) xml += "<D:error><D:cannot-modify-protected-property/></D:error>";
    xml += "</D:propstat>";
  }
  xml += "</D:response>\n";
  xml += kMultistatusEnd;
  return xml_answer(http::status::multi_status, std::move(xml));
}

}  // namespace

boost::asio::awaitable<Response> proppatch(const Context& context, Request& request, const DavPath& path) {
  auto body = co_await read_xml_body(request);
  if (!body) co_return std::move(body.error());
  auto items = read_propertyupdate(*body);
  if (!items) co_return answer(http::status::bad_request);

  // Taken after the body is read and parsed, so a slow client does not hold up other changes. The
  // guard lives until the coroutine returns, which keeps a LOCK from slipping in between the check
  // and the patch.
  auto tree = co_await context.locks.lock_tree();
  const auto entry = context.fs.metadata(path.path);
  if (!entry) co_return answer(http::status::not_found);
  const auto current = validators_of(context, *entry);
  // The entry exists, so no validators means its tag could not be read, and the request's
  // conditions cannot be judged.
  if (!current) co_return answer(http::status::internal_server_error);
  // The members of a collection keep their properties, so locks further down need no token.
  const LockCheck checks[] = {{path.path, false}};
  if (auto refused = check_conditions(context, request, path, current, false, checks)) co_return std::move(*refused);

  std::vector<std::string_view> statuses;
  bool refused = false;
  // Statuses are filled in as if the request fails: a live property gets 403 and the rest 424.
  // They are sent if at least one item is live, before anything reaches the store; setting a dead
  // property and getetag together answers 424 and 403.
  for (const auto& item : *items) {
    const bool live = protected_property(item.name.ns, item.name.name);
    refused = refused || live;
    statuses.push_back(live ? kForbidden : kFailedDependency);
  }
  if (refused) co_return multistatus(path, entry->is_dir, *items, statuses);

  std::vector<fs::PropPatch> patch;
  patch.reserve(items->size());
  // Item order is kept, both because a later item may act on the same property as an earlier one
  // and because the results are matched to the items by position.
  for (const auto& item : *items) patch.push_back(fs::PropPatch{item.set, {item.name.ns, item.name.name, item.value}});
  auto done = co_await context.fs.patch_props(path.path, std::move(patch));
  if (!done) co_return answer(http::status::not_found);
  // The provisional 424s must go first: results appended behind them would be out of step with the
  // items, and the answer would report the old values.
  statuses.clear();
  for (const auto status : *done) {
    switch (status) {
      case fs::PatchStatus::Done: statuses.push_back(kOk); break;
      case fs::PatchStatus::TooLarge: statuses.push_back(kInsufficientStorage); break;
      case fs::PatchStatus::NotDone: statuses.push_back(kFailedDependency); break;
    }
  }
  // A patch that did not fit is also answered 207; the failure shows in the status of each item.
  co_return multistatus(path, entry->is_dir, *items, statuses);
}

}  // namespace zarnu_webdav::dav
