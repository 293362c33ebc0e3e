// The methods of the handler and what they share (internal to the request
// layer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webdav/src/dav/headers.h"
#include "webdav/src/dav/lock_system.h"
#include "webdav/src/dav/message.h"
#include "webdav/src/dav/paths.h"
#include "webdav/src/fs/peer_fs.h"

namespace zarnu_webdav::dav {

struct Context {
  const fs::PeerFs& fs;
  std::uint16_t port;
  LockSystem& locks;
};

// --- Answers ---

// A status with no body.
Response answer(http::status status);
// 405 with the methods the target allows.
Response not_allowed(const std::optional<fs::PeerFsEntry>& entry);
// The Allow value for a file, a collection or an unmapped path.
std::string allowed_methods(const std::optional<fs::PeerFsEntry>& entry);
// A "DAV:" error body of one precondition element, e.g.
// propfind-finite-depth, naming the tree paths `hrefs` in it.
Response dav_error(http::status status, std::string_view element, const std::vector<std::string>& hrefs = {});
// A 207 body's start and end.
inline constexpr std::string_view kMultistatusStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
inline constexpr std::string_view kMultistatusEnd = "</D:multistatus>\n";
// An XML answer.
Response xml_answer(http::status status, std::string body);

// --- Properties ---

// The live DAV: properties: computed from the entry and its locks, never
// stored, so a PROPPATCH cannot change them.
bool protected_property(std::string_view ns, std::string_view name);

// --- Locks ---

// The activelock element of a lock, and the lockdiscovery value of a
// path: every lock whose scope holds it.
std::string active_lock(const Context& context, const ActiveLock& lock);
std::string lock_discovery(const Context& context, const std::string& path);
// The supportedlock value: exclusive and shared write locks.
std::string supported_lock();

// --- Resources ---

// The media type a file name suggests; never sniffed from content.
std::string content_type(std::string_view name);
// The validators of an entry: its entity tag (files only) and its
// modification time. None when the tag cannot be read.
std::optional<Validators> validators_of(const Context& context, const fs::PeerFsEntry& entry);
// The validators of the content an open file reads.
Validators validators_of(const fs::PeerFsFile& file);

// The conditions a request must meet before it changes or reads the
// target, in this order: the HTTP preconditions against its current
// validators (none for an unmapped target); the If header (400 when
// malformed, 412 when it does not hold); then the locks on the `checks`
// resources, whose tokens must be among those the If header submits
// (423). None when the request may go on; otherwise the answer. A request
// that changes the tree checks under the lock system's lock_tree, and
// keeps it until the change is made.
std::optional<Response> check_conditions(const Context& context, const Request& request, const DavPath& target,
                                         const std::optional<Validators>& current, bool get_or_head,
                                         std::span<const LockCheck> checks = {});
// The lock stage of check_conditions alone, for a change that checks its
// locks again after a wait outside lock_tree: 423 when a lock on the
// `checks` resources has none of the `submitted` tokens.
std::optional<Response> check_locks(const Context& context, std::span<const LockCheck> checks,
                                    const std::vector<std::string>& submitted);
// The lock tokens the request's If header submits; none without one (a
// malformed one never gets past check_conditions).
std::vector<std::string> submitted_tokens(const Request& request);

// --- Methods ---

Response options(const Context& context, const std::optional<DavPath>& path);
boost::asio::awaitable<Response> get(const Context& context, Request& request, const DavPath& path, bool head);
boost::asio::awaitable<Response> put(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> remove(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> mkcol(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> copy_move(const Context& context, Request& request, const DavPath& source, bool move);
boost::asio::awaitable<Response> propfind(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> proppatch(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> lock(const Context& context, Request& request, const DavPath& path);
boost::asio::awaitable<Response> unlock(const Context& context, Request& request, const DavPath& path);

// An XML request body whole, at most kMaxXmlBody bytes; otherwise the
// answer (400 for a body that could not be had, 413 for one too large).
boost::asio::awaitable<zarnu_common::Result<std::string, Response>> read_xml_body(Request& request);

}  // namespace zarnu_webdav::dav
