/*
 * Decides from what the client sent whether a connection turns to HTTP/2: classify() weighs the
 * first bytes and upgrade_settings() the fields of a request, which gives nullopt as soon as one
 * condition fails.
 */
#include "webdav/src/http/h2c.h"

#include <boost/beast/http/rfc7230.hpp>

#include "common/src/ascii.h"
#include "libp2p/src/multibase.h"

namespace zarnu_webdav::server::h2c {
namespace {

namespace http = boost::beast::http;
using zarnu_common::ascii::iequals;

bool names(std::string_view list, std::string_view token) {
  for (const auto& item : http::token_list(list)) {
    if (iequals(item, token)) return true;
  }
  return false;
}

}  // namespace

Opening classify(std::string_view first_bytes) {
  // Only the bytes both have are compared: "PRI" is still Undecided, "GET" is Http1, and no bytes
  // at all are Undecided.
  const std::size_t n = std::min(first_bytes.size(), kPreface.size());
  if (first_bytes.substr(0, n) != kPreface.substr(0, n)) return Opening::Http1;
  return n == kPreface.size() ? Opening::Http2 : Opening::Undecided;
}

std::optional<std::string> upgrade_settings(const http::fields& fields) {
  if (!names(fields[http::field::upgrade], "h2c")) return std::nullopt;
  const std::string_view connection = fields[http::field::connection];
  if (!names(connection, "upgrade") || !names(connection, "http2-settings")) return std::nullopt;
  const auto [first, last] = fields.equal_range("HTTP2-Settings");
  if (first == last || std::next(first) != last) return std::nullopt;
  std::string_view text = first->value();
  // The payload is unpadded, but a stray padding costs nothing to take.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const auto decoded = libp2p::multibase::decode_raw(libp2p::multibase::Base::Base64Url, text);
  // A setting is a 2-byte identifier and a 4-byte value: 12 bytes pass as two settings, 13 are
  // refused.
  if (!decoded || decoded->size() % 6 != 0) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace zarnu_webdav::server::h2c
