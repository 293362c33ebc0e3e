// What the server's two protocols agree on about the frame of an answer.
#pragma once

#include <boost/beast/http/status.hpp>

namespace zarnu_webdav::server {

// 1xx, 204 and 304 answers carry no body and announce no length.
inline bool has_no_body(boost::beast::http::status status) {
  const auto code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

}  // namespace zarnu_webdav::server
