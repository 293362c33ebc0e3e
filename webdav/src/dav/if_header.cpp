/*
 * Parses an If field into lists of conditions and tests them against resource states that the
 * caller supplies. parse_if walks one string_view from front to back, and its helpers cut off what
 * they accept, so the view is also the parse position. The first syntax error ends the parse with
 * no partial result. if_holds then asks for the state of each list's resource and stops at the
 * first list that is met in full.
 */
#include "webdav/src/dav/if_header.h"

#include <algorithm>

#include "common/src/ascii.h"

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_space(std::string_view& s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
}

// The text up to `close`, which is taken too; none when it never comes or
// the text holds whitespace or is empty.
std::optional<std::string_view> enclosed(std::string_view& s, char close) {
  // On failure `s` stays as it was; on success it starts just after `close`.
  const auto end = s.find(close);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view inside = s.substr(0, end);
  if (std::any_of(inside.begin(), inside.end(), space)) return std::nullopt;
  s.remove_prefix(end + 1);
  return inside;
}

// An absolute URI as a state token needs: a scheme of letters, digits,
// "+", "-" and "." that starts with a letter, then ":" and something.
bool absolute_uri(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The colon checks have already turned away empty text, so front() has a character to read.
  // "urn:x" passes, while "urn:", ":x" and "1a:x" do not.
  if (!letter(text.front())) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

// W/"x" or "x" with nothing after the closing quote.
bool entity_tag_text(std::string_view text) {
  if (text.substr(0, 2) == "W/") text.remove_prefix(2);
  // The size check keeps a lone quote from counting as both ends and keeps size() - 2 from
  // wrapping around. A quote in the middle, as in "a"b", is refused.
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         text.substr(1, text.size() - 2).find('"') == std::string_view::npos;
}

std::string_view opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

// Takes one condition off the front of `s`. A failure may leave `s` partly consumed, which does no
// harm as parse_if then gives up on the whole field.
std::optional<IfCondition> condition(std::string_view& s) {
  IfCondition out;
  if (s.size() >= 3 && zarnu_common::ascii::iequals(s.substr(0, 3), "not")) {
    out.negated = true;
    s.remove_prefix(3);
    skip_space(s);
  }
  if (s.empty()) return std::nullopt;
  const char open = s.front();
  s.remove_prefix(1);
  if (open == '<') {
    const auto token = enclosed(s, '>');
    if (!token || !absolute_uri(*token)) return std::nullopt;
    out.value = std::string(*token);
  } else if (open == '[') {
    const auto tag = enclosed(s, ']');
    if (!tag || !entity_tag_text(*tag)) return std::nullopt;
    out.kind = IfCondition::Kind::EntityTag;
    out.value = std::string(*tag);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<std::string> IfHeader::tokens() const {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const auto& c : list.conditions) {
      if (c.kind == IfCondition::Kind::StateToken) out.push_back(c.value);
    }
  }
  return out;
}

zarnu_common::Result<IfHeader, Unit> parse_if(std::string_view value) {
  IfHeader out;
  // Unset until the first tag or list decides which form the field has; from then on it is fixed.
  std::optional<bool> tagged;
  std::optional<std::string> tag;
  bool tag_has_list = true;
  skip_space(value);
  while (!value.empty()) {
    if (value.front() == '<') {
      // Refuses a tag after an untagged list, and a tag that directly follows another.
      // tag_has_list starts out true so that the first tag gets through.
      if (tagged == false || !tag_has_list) return Err(Unit{});
      tagged = true;
      value.remove_prefix(1);
      const auto resource = enclosed(value, '>');
      if (!resource) return Err(Unit{});
      tag = std::string(*resource);
      tag_has_list = false;
    } else if (value.front() == '(') {
      if (!tagged) tagged = false;
      value.remove_prefix(1);
      IfList list;
      // A tag stays in force until the next one: in "<a> (x) (y) <b> (z)" the first two lists are
      // about a.
      list.tag = tag;
      skip_space(value);
      while (!value.empty() && value.front() != ')') {
        auto c = condition(value);
        if (!c) return Err(Unit{});
        list.conditions.push_back(std::move(*c));
        skip_space(value);
      }
      // Either the closing parenthesis never came or the list is "()". An empty list would hold
      // for every resource in if_holds, since all_of is true of nothing.
      if (value.empty() || list.conditions.empty()) return Err(Unit{});
      value.remove_prefix(1);
      out.lists.push_back(std::move(list));
      tag_has_list = true;
    } else {
      return Err(Unit{});
    }
    skip_space(value);
  }
  if (out.lists.empty() || !tag_has_list) return Err(Unit{});
  return out;
}

bool if_holds(const IfHeader& header,
              const std::function<IfResource(const std::optional<std::string>& tag)>& resource_of) {
  for (const auto& list : header.lists) {
    const IfResource resource = resource_of(list.tag);
    const bool all = std::all_of(list.conditions.begin(), list.conditions.end(), [&](const IfCondition& c) {
      bool met = false;
      if (c.kind == IfCondition::Kind::StateToken) {
        met = std::find(resource.tokens.begin(), resource.tokens.end(), c.value) != resource.tokens.end();
      } else {
        // A resource without an entity tag matches none, so a negated entity tag condition holds
        // for it.
        met = !resource.etag.empty() && opaque(c.value) == opaque(resource.etag);
      }
      // Negation flips the outcome: a match under "Not" fails and a mismatch passes.
      return met != c.negated;
    });
    if (all) return true;
  }
  return false;
}

}  // namespace zarnu_webdav::dav
