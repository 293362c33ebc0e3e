/*
 * Takes a request through the guard, the target and the method, in that order, and returns the
 * method's answer. A refusal at the guard or the target ends the request before the file tree is
 * used. The methods get the file system, the port and the lock system through one Context built
 * for each request.
 */
#include "webdav/src/dav/handler.h"

#include "common/src/ascii.h"
#include "webdav/src/dav/guard.h"
#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::ascii::iequals;

// The path part of the target: origin form as it is; absolute form
// ("http://host/path", which HTTP/1.1 servers must take) when it names
// one of our authorities. None: the target names nothing here.
std::optional<std::string_view> target_path(std::string_view target, std::uint16_t port) {
  if (!target.empty() && target.front() == '/') return target;
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  const std::string_view rest = target.substr(scheme.size());
  const auto slash = rest.find_first_of("/?");
  if (!host_allowed(rest.substr(0, slash), port) || rest.substr(0, slash).empty()) return std::nullopt;
  if (slash == std::string_view::npos) return std::string_view("/");
  if (rest[slash] != '/') return std::nullopt;
  return rest.substr(slash);
}

}  // namespace

boost::asio::awaitable<Response> Handler::handle(Request& request) const {
  if (!host_allowed(request.authority, port_) || !origin_allowed(request.fields, port_)) {
    co_return answer(http::status::forbidden);
  }
  // Copies of a Handler share the lock system behind locks_, so a lock granted in one request is
  // seen by the next.
  const Context context{fs_, port_, *locks_};
  // "*" names the server and not a resource, so it is answered before target_path, which would
  // reject it.
  if (request.target == "*") {
    co_return request.method == http::verb::options ? options(context, std::nullopt)
                                                    : answer(http::status::bad_request);
  }
  const auto raw = target_path(request.target, port_);
  if (!raw) co_return answer(http::status::bad_request);
  auto path = decode_path(*raw);
  if (!path) co_return answer(http::status::bad_request);
  // GET and HEAD share one function, as do COPY and MOVE, told apart by the last argument. The
  // context and path live in this coroutine's frame, so a method that takes them by reference must
  // be awaited here and not handed on unfinished.
  switch (request.method) {
    case http::verb::options: co_return options(context, *path);
    case http::verb::get: co_return co_await get(context, request, *path, false);
    case http::verb::head: co_return co_await get(context, request, *path, true);
    case http::verb::put: co_return co_await put(context, request, *path);
    case http::verb::delete_: co_return co_await remove(context, request, *path);
    case http::verb::mkcol: co_return co_await mkcol(context, request, *path);
    case http::verb::copy: co_return co_await copy_move(context, request, *path, false);
    case http::verb::move: co_return co_await copy_move(context, request, *path, true);
    case http::verb::propfind: co_return co_await propfind(context, request, *path);
    case http::verb::proppatch: co_return co_await proppatch(context, request, *path);
    case http::verb::lock: co_return co_await lock(context, request, *path);
    case http::verb::unlock: co_return co_await unlock(context, request, *path);
    default: co_return answer(http::status::not_implemented);
  }
}

}  // namespace zarnu_webdav::dav
