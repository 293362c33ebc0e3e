/*
 * Decides whether a request's Host and Origin may be served: an absent value passes, and the
 * shared loopback helpers compare a present one.
 */
#include "webdav/src/dav/guard.h"

#include "common/src/loopback.h"

namespace zarnu_webdav::dav {

bool host_allowed(std::string_view authority, std::uint16_t port) {
  return authority.empty() || zarnu_common::loopback::local_authority(authority, port);
}

bool origin_allowed(const boost::beast::http::fields& fields, std::uint16_t port) {
  const auto origin = fields.find(boost::beast::http::field::origin);
  // Only a missing field passes here; an Origin that is present but empty is still compared.
  if (origin == fields.end()) return true;
  return zarnu_common::loopback::local_origin(origin->value(), port);
}

}  // namespace zarnu_webdav::dav
