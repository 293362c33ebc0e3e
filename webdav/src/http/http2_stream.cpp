#include "webdav/src/http/http2_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/src/ascii.h"
#include "webdav/src/dav/headers.h"
#include "webdav/src/http/framing.h"
#include "webdav/src/http/http2_limits.h"

namespace zarnu_webdav::server::h2 {
namespace {

namespace http = boost::beast::http;
using zarnu_common::ascii::iequals;

// Fields an HTTP/2 answer does not carry (they belong to a connection),
// and the length, which answer_fields sets.
bool not_passed_on(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade") || iequals(name, "content-length");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = zarnu_common::ascii::lower(c);
  return out;
}

}  // namespace

boost::asio::awaitable<void> Wake::wait() {
  co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void Stream::add_field(std::string_view name, std::string_view value) {
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  header_bytes_ += name.size() + value.size() + 32;
  if (header_bytes_ > kMaxHeaderList && !too_large) {
    too_large = true;
    request.fields.clear();
  }
  if (too_large) return;
  if (name == ":method") {
    request.method = http::string_to_verb(value);
  } else if (name == ":path") {
    request.target = std::string(value);
  } else if (name == ":authority") {
    request.authority = std::string(value);
  } else if (!name.empty() && name.front() == ':') {
    // :scheme says nothing we use.
  } else {
    if (name == "host") host_ = std::string(value);
    if (name == "expect") expects_continue = iequals(value, "100-continue");
    request.fields.insert(name, value);
  }
}

void Stream::headers_done(bool ends) {
  in_ended = ends;
  body_announced_ = !ends;
  if (request.authority.empty()) request.authority = host_;
}

bool Stream::body_present() const {
  const auto length = request.fields.find(http::field::content_length);
  return length != request.fields.end() ? length->value() != "0" : body_announced_;
}

std::vector<std::pair<std::string, std::string>> answer_fields(const dav::Response& response) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(static_cast<unsigned>(response.status)));
  for (const auto& field : response.fields) {
    if (not_passed_on(field.name_string())) continue;
    fields.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  fields.emplace_back("date", dav::http_date(std::chrono::system_clock::now()));
  if (!has_no_body(response.status)) {
    fields.emplace_back("content-length", std::to_string(response.length.value_or(response.body.size())));
  }
  return fields;
}

}  // namespace zarnu_webdav::server::h2
