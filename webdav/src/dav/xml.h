// XML of WebDAV requests and answers. Request bodies are read with
// libxml2, never loading or expanding anything from outside the body: no
// network, no external DTD, no entity substitution, libxml2's depth limits
// kept, and a document with a DOCTYPE refused before its declarations are
// read. Callers cap the body at kMaxXmlBody before reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/result.h"

namespace zarnu_webdav::dav {

inline constexpr std::size_t kMaxXmlBody = 1024 * 1024;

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
  NotWellFormed,  // not well-formed XML, or a namespace error
  Doctype,        // a document type declaration
  NotPropfind,    // no DAV:propfind root holding prop, allprop or propname
};

// The PROPFIND body; an empty body asks for all properties.
zarnu_common::Result<Propfind, XmlError> read_propfind(std::string_view body);

// Text and attribute values escaped for XML.
std::string xml_escape(std::string_view text);

// An empty property element as an answer names it: DAV: names under the
// answer's "D" prefix, others with their own namespace declaration.
std::string property_element(const PropertyName& name, std::string_view content = {});

}  // namespace zarnu_webdav::dav
