// The If header of WebDAV requests: lists of conditions on the request's
// own resource (untagged) or on the resources their tags name, each
// condition a lock's state token or an entity tag, maybe negated. Parsing
// and evaluation are pure functions; the request layer supplies the state
// of each resource named.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/result.h"

namespace zarnu_webdav::dav {

struct IfCondition {
  enum class Kind { StateToken, EntityTag };
  Kind kind = Kind::StateToken;
  bool negated = false;
  // The token without its angle brackets, or the entity tag with its
  // quotes (and its "W/", if weak).
  std::string value;
};

struct IfList {
  // The resource tag without its angle brackets; none for an untagged
  // list, which is about the request's own resource.
  std::optional<std::string> tag;
  std::vector<IfCondition> conditions;  // never empty
};

struct IfHeader {
  std::vector<IfList> lists;  // never empty

  // Every state token written anywhere in the header, negated ones too,
  // in the order written: the tokens the request submits.
  std::vector<std::string> tokens() const;
};

// Parses an If field value. Tagged and untagged lists cannot be mixed;
// there is no whitespace inside a tag, a token or an entity tag; "Not" is
// taken in any case. Anything else is an error (400).
zarnu_common::Result<IfHeader, zarnu_common::Unit> parse_if(std::string_view value);

// What a condition is tested against: an unmapped resource has no entity
// tag and no locks.
struct IfResource {
  std::string etag;                 // empty: none (a collection, or nothing there)
  std::vector<std::string> tokens;  // the tokens of the locks whose scope holds it
};

// Whether the header holds: some list all of whose conditions hold for its
// resource. `resource_of` answers the state of a list's resource, given
// its tag (none: the request's own). Entity tags compare weakly.
bool if_holds(const IfHeader& header,
              const std::function<IfResource(const std::optional<std::string>& tag)>& resource_of);

}  // namespace zarnu_webdav::dav
