// XML of WebDAV requests and answers. Request bodies are read with
// libxml2, never loading or expanding anything from outside the body: no
// network, no external DTD, no entity substitution, elements nested at
// most kMaxXmlDepth deep, and a document with a DOCTYPE refused before its
// declarations are read. Callers cap the body at kMaxXmlBody before
// reading. What a client's XML carries on (property values, lock owners)
// is written anew from the parsed tree, never copied from the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/result.h"

namespace zarnu_webdav::dav {

inline constexpr std::size_t kMaxXmlBody = 1024 * 1024;
inline constexpr int kMaxXmlDepth = 64;
// A lock's owner, as written anew: it is kept with the lock for up to an
// hour and goes into every lockdiscovery of the lock's scope, while the
// names and hrefs clients put there take a few dozen bytes.
inline constexpr std::size_t kMaxLockOwner = 4 * 1024;

// A property name: its namespace URI ("" for none) and local name.
struct PropertyName {
  std::string ns;
  std::string name;
  bool operator==(const PropertyName&) const = default;
};

struct Propfind {
  enum class Kind { AllProp, PropName, Prop };
  Kind kind = Kind::AllProp;
  // The names asked for (Prop), or added by an include (AllProp).
  std::vector<PropertyName> names;
};

enum class XmlError {
  NotWellFormed,      // not well-formed XML, or a namespace error
  Doctype,            // a document type declaration
  TooDeep,            // elements nested deeper than kMaxXmlDepth
  NotPropfind,        // no DAV:propfind root holding prop, allprop or propname
  NotPropertyUpdate,  // no DAV:propertyupdate root with a property to set or remove
  NotLockInfo,        // no DAV:lockinfo root with a lockscope and a write locktype
  OwnerTooLarge,      // a lock owner longer than kMaxLockOwner once written anew
};

// The PROPFIND body; an empty body asks for all properties.
zarnu_common::Result<Propfind, XmlError> read_propfind(std::string_view body);

// One item of a PROPPATCH, in document order.
struct PatchItem {
  bool set = false;  // else: remove
  PropertyName name;
  // For a set: the property element as a self-contained element, every
  // namespace it uses declared on it, to be written back as it is.
  std::string value;
};

zarnu_common::Result<std::vector<PatchItem>, XmlError> read_propertyupdate(std::string_view body);

// What a LOCK that asks for a new lock wants (a write lock, always).
struct LockInfo {
  bool exclusive = true;
  // The owner element as a self-contained element; empty when none came.
  std::string owner;
};

zarnu_common::Result<LockInfo, XmlError> read_lockinfo(std::string_view body);

// Text and attribute values escaped for XML.
std::string xml_escape(std::string_view text);

// An empty property element as an answer names it: DAV: names under the
// answer's "D" prefix, others with their own namespace declaration.
std::string property_element(const PropertyName& name, std::string_view content = {});

}  // namespace zarnu_webdav::dav
