// The methods of the handler and what they share (internal to the request
// layer).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "webdav/src/dav/headers.h"
#include "webdav/src/dav/message.h"
#include "webdav/src/dav/paths.h"
#include "webdav/src/fs/peer_fs.h"

namespace zarnu_webdav::dav {

struct Context {
  const fs::PeerFs& fs;
  std::uint16_t port;
};

// --- Answers ---

// A status with no body.
Response answer(http::status status);
// 405 with the methods the target allows.
Response not_allowed(const std::optional<fs::PeerFsEntry>& entry);
// The Allow value for a file, a collection or an unmapped path.
std::string allowed_methods(const std::optional<fs::PeerFsEntry>& entry);
// A "DAV:" error body of one precondition element, e.g.
// propfind-finite-depth.
Response dav_error(http::status status, std::string_view element);

// --- Resources ---

// The media type a file name suggests; never sniffed from content.
std::string content_type(std::string_view name);
// The validators of an entry: its entity tag (files only) and its
// modification time. None when the tag cannot be read.
std::optional<Validators> validators_of(const Context& context, const fs::PeerFsEntry& entry);

// The conditions a request must meet before it changes or reads the
// target: the HTTP preconditions against its current validators (none for
// an unmapped target). The If header and lock checks join them here. None
// when the request may go on; otherwise the answer.
std::optional<Response> check_conditions(const Request& request, const std::optional<Validators>& current,
                                         bool get_or_head);

// --- Methods ---

Response options(const Context& context, const std::optional<DavPath>& path);
boost::asio::awaitable<Response> get(const Context& context, Request& request, const DavPath& path, bool head);
boost::asio::awaitable<Response> put(const Context& context, Request& request, const DavPath& path);
Response remove(const Context& context, Request& request, const DavPath& path);
Response mkcol(const Context& context, Request& request, const DavPath& path);
Response copy_move(const Context& context, Request& request, const DavPath& source, bool move);
boost::asio::awaitable<Response> propfind(const Context& context, Request& request, const DavPath& path);

}  // namespace zarnu_webdav::dav
