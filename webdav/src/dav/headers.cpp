/*
 * Reads the header values that the WebDAV methods act on, and writes the dates and entity tags
 * that go into answers. An absent Depth, Overwrite or Timeout gives a default and an unreadable
 * one an error, while a Range or a precondition date that cannot be read is ignored. Tags and
 * dates written here come back from clients in conditional headers, so the writers and the parsers
 * must keep to the same forms. Nothing is kept between calls.
 */
#include "webdav/src/dav/headers.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/src/ascii.h"
#include "common/src/loopback.h"

namespace zarnu_webdav::dav {
namespace {

namespace http = boost::beast::http;
using zarnu_common::Err;
using zarnu_common::Unit;
using zarnu_common::ascii::iequals;

using zarnu_common::ascii::trim_blanks;

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Parsing stops at the first character that is no digit, so "12x" yields 12 with text left over;
  // comparing the end rejects it.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The view points into the fields' own storage and lasts only while that field is kept. A field
// that is present but empty gives an empty view, not none.
std::optional<std::string_view> field(const http::fields& fields, http::field name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// host and port of an authority, host in lower case; the port is 80 when
// none is written.
struct Authority {
  std::string host;
  std::uint64_t port = 80;
  bool operator==(const Authority&) const = default;
};

std::optional<Authority> read_authority(std::string_view text) {
  // An authority with user information before an "@" is refused, so its host cannot be misread.
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  Authority out;
  std::string_view host = text;
  const auto colon = text.rfind(':');
  // The last colon starts a port only when no "]" follows it. In "[::1]" it belongs to the address
  // and the port stays 80; in "[::1]:8081" it comes after the bracket and gives 8081.
  if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
    const auto port = number(text.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    out.port = *port;
    host = text.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (const char c : host) out.host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// One entity tag of a list: W/"x" or "x"; its opaque part and whether it
// is weak.
struct Tag {
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// The tags of an If-Match or If-None-Match value; "*" is handled apart.
// Pieces that are no entity tag are skipped: they match nothing.
std::vector<Tag> tag_list(std::string_view value) {
  // The value "\"a,b\", W/\"c\"" gives a strong "a,b" and a weak "c". Each tag is consumed up to
  // its closing quote before the next comma is sought, so a comma inside the quotes does not split
  // it. The tags are views into the value and must not outlive it.
  std::vector<Tag> out;
  while (!value.empty()) {
    value = trim_blanks(value);
    Tag tag;
    if (value.size() >= 2 && value.substr(0, 2) == "W/") {
      tag.weak = true;
      value.remove_prefix(2);
    }
    if (!value.empty() && value.front() == '"') {
      const auto close = value.find('"', 1);
      // Without a closing quote there is no telling where the next piece starts, so reading ends
      // with the tags found so far.
      if (close == std::string_view::npos) break;
      tag.opaque = value.substr(0, close + 1);
      out.push_back(tag);
      value.remove_prefix(close + 1);
    }
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool is_star(std::string_view value) { return trim_blanks(value) == "*"; }

bool strong_match(std::string_view value, const std::string& etag) {
  // An empty etag means there is no tag to compare with, so no listed tag can match.
  if (etag.empty()) return false;
  for (const Tag& tag : tag_list(value)) {
    if (!tag.weak && tag.opaque == etag) return true;
  }
  return false;
}

// Ignores the weak mark: W/"x" matches "x" here but not in strong_match.
bool weak_match(std::string_view value, const std::string& etag) {
  if (etag.empty()) return false;
  for (const Tag& tag : tag_list(value)) {
    if (tag.opaque == etag) return true;
  }
  return false;
}

// Both tables are indexed by the fields of std::tm, where Sunday and January are 0, so their order
// matters. Fixed names also keep dates in English whatever the locale.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc(Time time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  // gmtime_r fills this local value, so requests on different threads share no buffer.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

RangeAnswer parse_range(std::string_view value, std::uint64_t size) {
  RangeAnswer whole;
  value = trim_blanks(value);
  if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes=")) return whole;
  const std::string_view spec = trim_blanks(value.substr(6));
  // Several ranges in one field are answered with the whole content; only a single part is ever
  // returned.
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim_blanks(spec.substr(0, dash));
  const std::string_view last_text = trim_blanks(spec.substr(dash + 1));
  RangeAnswer out;
  out.kind = RangeAnswer::Kind::Part;
  if (first_text.empty()) {
    // The last n bytes.
    const auto n = number(last_text);
    if (!n) return whole;
    // Zero bytes asked for, or an empty content, leave no last byte to name, and size - 1 would
    // wrap for size 0.
    if (*n == 0 || size == 0) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, {}};
    // For "bytes=-500", a size of 2000 gives 1500 to 1999, and a size of 200 gives 0 to 199,
    // because the count is capped at the size before the subtraction.
    out.range = {size - std::min(*n, size), size - 1};
    return out;
  }
  const auto first = number(first_text);
  if (!first) return whole;
  // An open end such as "bytes=100-" keeps this maximum, which is later cut to the last byte: 999
  // for a size of 1000.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return whole;
    last = *given;
  }
  // With size 0 every start lands here, so size - 1 below cannot wrap.
  if (*first >= size) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, {}};
  out.range = {*first, std::min(last, size - 1)};
  return out;
}

zarnu_common::Result<DavPath, DestinationError> parse_destination(std::string_view value,
                                                                  std::string_view request_authority,
                                                                  std::uint16_t port) {
  value = trim_blanks(value);
  std::string path(value);
  if (value.empty()) return Err(DestinationError::Malformed);
  // A value that starts with "/" is a bare path with no authority to compare, and goes straight to
  // decoding.
  if (value.front() != '/') {
    const auto colon = value.find("://");
    if (colon == std::string_view::npos) return Err(DestinationError::Malformed);
    if (!iequals(value.substr(0, colon), "http")) return Err(DestinationError::Foreign);
    const std::string_view rest = value.substr(colon + 3);
    const auto slash = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, slash);
    // "http://host?q" has the root as its path.
    path = "/" + std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    if (path.size() > 1 && path[1] == '/') path.erase(0, 1);
    const auto theirs = read_authority(authority);
    if (!theirs) return Err(DestinationError::Foreign);
    // Without a Host there is nothing to compare with, so the authority must be a loopback name at
    // our port. Otherwise the two must agree after normalizing, so that "LOCALHOST" equals
    // "localhost:80".
    if (request_authority.empty()) {
      if (!zarnu_common::loopback::local_authority(authority, port)) return Err(DestinationError::Foreign);
    } else {
      const auto ours = read_authority(request_authority);
      if (!ours || !(*ours == *theirs)) return Err(DestinationError::Foreign);
    }
  }
  auto decoded = decode_path(path);
  if (!decoded) return Err(DestinationError::Malformed);
  return std::move(*decoded);
}

zarnu_common::Result<Depth, Unit> parse_depth(const http::fields& fields, Depth absent) {
  const auto value = field(fields, http::field::depth);
  // The caller passes the depth that its method assumes when none is sent.
  if (!value) return absent;
  const std::string_view text = trim_blanks(*value);
  if (text == "0") return Depth::Zero;
  if (text == "1") return Depth::One;
  if (iequals(text, "infinity")) return Depth::Infinity;
  return Err(Unit{});
}

zarnu_common::Result<bool, Unit> parse_overwrite(const http::fields& fields) {
  const auto value = field(fields, http::field::overwrite);
  if (!value) return true;
  const std::string_view text = trim_blanks(*value);
  if (text == "T" || text == "t") return true;
  if (text == "F" || text == "f") return false;
  return Err(Unit{});
}

zarnu_common::Result<std::chrono::seconds, Unit> parse_timeout(const http::fields& fields,
                                                               std::chrono::seconds longest) {
  const auto value = field(fields, http::field::timeout);
  if (!value) return longest;
  std::string_view rest = *value;
  // Items are tried in the order written and the first one understood decides; unknown ones are
  // passed over. "Foo, Second-0" skips Foo and yields 1 second.
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim_blanks(rest.substr(0, comma));
    if (iequals(item, "Infinite")) return longest;
    constexpr std::string_view second = "Second-";
    // The size must exceed the prefix, because all_of is true for an empty range and a bare
    // "Second-" would count as digits.
    if (item.size() > second.size() && iequals(item.substr(0, second.size()), second)) {
      const std::string_view digits = item.substr(second.size());
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More seconds than a number holds are more than `longest` too.
        const auto n = number(digits);
        // With only digits left, a failed number can only mean overflow. The cast relies on a
        // longest that is not negative.
        if (!n || *n >= static_cast<std::uint64_t>(longest.count())) return longest;
        // A lock that has ended as it is granted would be of no use.
        return std::chrono::seconds(std::max<std::uint64_t>(*n, 1));
      }
    }
    if (comma == std::string_view::npos) return Err(Unit{});
    rest.remove_prefix(comma + 1);
  }
}

std::string http_date(Time time) {
  const std::tm tm = utc(time);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<Time> parse_http_date(std::string_view value) {
  value = trim_blanks(value);
  // "Sun, 06 Nov 1994 08:49:37 GMT", exactly.
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  // The views are cut at fixed offsets, which the length check above has made valid. A blank in
  // place of a digit fails, so " 6" is not taken for "06".
  const auto two = [&](std::size_t at) { return number(value.substr(at, 2)); };
  const auto day = two(5);
  const auto year = number(value.substr(12, 4));
  const auto hour = two(17);
  const auto minute = two(20);
  const auto second = two(23);
  if (!day || !year || !hour || !minute || !second || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' ||
      value[19] != ':' || value[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (value.substr(8, 3) == kMonths[m]) month = m;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute. Years
  // before 1970 are refused, so no accepted date gives a negative time and -1 below can only mean
  // failure.
  if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) {
    return std::nullopt;
  }
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_mon = month;
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string rfc3339_date(Time time) {
  const std::tm tm = utc(time);
  // Room for any int in every field, so no date can be cut short.
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string entity_tag(std::uint64_t entry_id, std::string_view cid) {
  // A CID that came from a member is only text: a byte an entity tag may
  // not hold (a quote, a line break) goes in as %XX, and so does "%", so
  // that no two CIDs share a tag. A CID a node made is left as it is.
  std::string tag = "\"" + std::to_string(entry_id) + "-";
  for (const char c : cid) {
    // As an unsigned value, a byte from 0x80 up prints as two hex digits and fits the four
    // characters of escaped; a negative char would widen to more. Entry 7 with the CID a"b becomes
    // "7-a%22b".
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && c != '"' && c != '%') {
      tag += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      tag += escaped;
    }
  }
  return tag + "\"";
}

Precondition evaluate_preconditions(const http::fields& fields, const std::optional<Validators>& current,
                                    bool get_or_head) {
  // If-Match, when present, decides alone and If-Unmodified-Since is not looked at; the same holds
  // below for If-None-Match and If-Modified-Since. A date that cannot be parsed puts no condition
  // on the request.
  const auto if_match = field(fields, http::field::if_match);
  if (if_match) {
    // Without a current resource even "*" fails, as it asks for one that exists.
    if (!current) return Precondition::Failed;
    if (!is_star(*if_match) && !strong_match(*if_match, current->etag)) return Precondition::Failed;
  } else if (const auto since = field(fields, http::field::if_unmodified_since); since && current) {
    const auto date = parse_http_date(*since);
    if (date && current->modified > *date) return Precondition::Failed;
  }
  const auto if_none_match = field(fields, http::field::if_none_match);
  if (if_none_match) {
    // "*" matches any existing resource, so a PUT with "If-None-Match: *" passes only where
    // nothing exists yet.
    const bool matches = current && (is_star(*if_none_match) || weak_match(*if_none_match, current->etag));
    if (matches) return get_or_head ? Precondition::NotModified : Precondition::Failed;
  } else if (const auto since = field(fields, http::field::if_modified_since); since && current && get_or_head) {
    const auto date = parse_http_date(*since);
    if (date && current->modified <= *date) return Precondition::NotModified;
  }
  return Precondition::Pass;
}

bool if_range_holds(const http::fields& fields, const Validators& current) {
  const auto value = field(fields, http::field::if_range);
  if (!value) return true;
  const std::string_view text = trim_blanks(*value);
  if (!text.empty() && (text.front() == '"' || text.substr(0, 2) == "W/")) {
    // The text must equal the whole current tag. One made by entity_tag starts with a quote, so a
    // W/ value never equals it.
    return !current.etag.empty() && text == current.etag;
  }
  const auto date = parse_http_date(text);
  // The date must be the very time of the content, not merely a later one. An unreadable date does
  // not hold, and get then sends the whole content.
  return date && *date == current.modified;
}

}  // namespace zarnu_webdav::dav
