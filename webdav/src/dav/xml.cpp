/*
 * Reads the XML bodies of PROPFIND, PROPPATCH and LOCK into plain structs, and builds the pieces
 * of XML that answers are made of. Each reader passes the body through parse, which yields an
 * owned libxml2 document or an error, then checks the root element and walks its children by
 * namespace and local name. The results hold their own strings, because the tree is freed when the
 * reader returns. Whatever must outlive it as XML goes through written_anew first.
 */
#include "webdav/src/dav/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::Err;

// xmlFreeParserCtxt leaves the document alone, so a tree from a failed parse has to be freed here.
// parse clears myDoc once it has taken the document over; without that it would be freed twice.
struct FreeContext {
  void operator()(xmlParserCtxt* context) const {
    if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
    xmlFreeParserCtxt(context);
  }
};

// A document type declaration is where entities (and their expansions)
// are declared: the parse stops there.
void refuse_doctype(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
  // libxml2 hands SAX callbacks the parser context as user data, and parse has put the address of
  // its flag in _private. The flag is what lets parse report Doctype instead of a general parse
  // error.
  auto* context = static_cast<xmlParserCtxt*>(data);
  *static_cast<bool*>(context->_private) = true;
  xmlStopParser(context);
}

// Compares the namespace URI, not the prefix, so a client may bind DAV: to any prefix or make it
// the default. An element without a namespace compares as "".
bool is(const xmlNode* node, const char* ns, const char* name) {
  if (node->type != XML_ELEMENT_NODE) return false;
  const char* href =
      node->ns != nullptr && node->ns->href != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
  return std::string_view(href) == ns && std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

PropertyName name_of(const xmlNode* node) {
  PropertyName out;
  if (node->ns != nullptr && node->ns->href != nullptr) out.ns = reinterpret_cast<const char*>(node->ns->href);
  out.name = reinterpret_cast<const char*>(node->name);
  return out;
}

// Text and comments between the elements, such as the white space of an indented body, are
// skipped. Order and duplicates are kept.
std::vector<PropertyName> names_in(const xmlNode* parent) {
  std::vector<PropertyName> out;
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) out.push_back(name_of(child));
  }
  return out;
}

struct FreeDocument {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, FreeDocument>;

// The root counts as depth 1, so 64 nested elements pass and a 65th fails. The test comes before
// the descent, which also bounds this function's own recursion.
bool within_depth(const xmlNode* node, int depth) {
  if (depth > kMaxXmlDepth) return false;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && !within_depth(child, depth + 1)) return false;
  }
  return true;
}

// A well-formed, namespace-correct document without a DOCTYPE, nested at
// most kMaxXmlDepth deep.
zarnu_common::Result<Document, XmlError> parse(std::string_view body) {
  // libxml2 takes the length as an int, and a larger size would not survive the cast below.
  if (body.size() > INT_MAX) return Err(XmlError::NotWellFormed);
  // Requests may be parsed on several threads, and libxml2's global state must be set up once
  // before that.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, FreeContext> context(
      xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())));
  if (!context) return Err(XmlError::NotWellFormed);
  bool doctype = false;
  context->_private = &doctype;
  // libxml2 calls this handler once it has read the DOCTYPE's name and external id, ahead of the
  // declarations in its internal subset.
  context->sax->internalSubset = refuse_doctype;
  // Never XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE.
  xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseDocument(context.get());
  // Tested first: a stopped parse also fails the next check and would be reported as
  // NotWellFormed.
  if (doctype) return Err(XmlError::Doctype);
  // The namespace flag is separate: an undeclared prefix breaks nsWellFormed while wellFormed can
  // still be set.
  if (context->myDoc == nullptr || !context->wellFormed || !context->nsWellFormed) return Err(XmlError::NotWellFormed);
  Document document(context->myDoc);
  context->myDoc = nullptr;
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root != nullptr && !within_depth(root, 1)) return Err(XmlError::TooDeep);
  return document;
}

// The element written out on its own, with every namespace it and its
// descendants use declared on it: it reads the same wherever it is put.
std::string written_anew(const xmlNode* element) {
  Document document(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  // A deep copy into a document of its own leaves the parsed tree untouched. Once set as the root,
  // the copy belongs to that document and is freed with it.
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(element), document.get(), 1);
  if (copy == nullptr) return std::string();
  xmlDocSetRootElement(document.get(), copy);
  xmlReconciliateNs(document.get(), copy);
  std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> buffer(xmlBufferCreate(), xmlBufferFree);
  // The zero format flag adds no indentation, which would otherwise change the white space inside
  // a stored property.
  if (!buffer || xmlNodeDump(buffer.get(), document.get(), copy, 0, 0) < 0) return std::string();
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace

zarnu_common::Result<Propfind, XmlError> read_propfind(std::string_view body) {
  Propfind out;
  if (body.empty()) return out;
  auto document = parse(body);
  if (!document) return Err(document.error());
  const xmlNode* root = xmlDocGetRootElement(document->get());
  if (root == nullptr || !is(root, "DAV:", "propfind")) return Err(XmlError::NotPropfind);
  // Unknown elements are ignored; the first known one decides.
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (is(child, "DAV:", "prop")) {
      out.kind = Propfind::Kind::Prop;
      out.names = names_in(child);
      return out;
    }
    if (is(child, "DAV:", "propname")) {
      out.kind = Propfind::Kind::PropName;
      return out;
    }
    if (is(child, "DAV:", "allprop")) {
      out.kind = Propfind::Kind::AllProp;
      // An include is looked for only among the siblings after allprop; one that stands before it
      // is passed over as unknown.
      for (const xmlNode* next = child->next; next != nullptr; next = next->next) {
        if (is(next, "DAV:", "include")) out.names = names_in(next);
      }
      return out;
    }
  }
  return Err(XmlError::NotPropfind);
}

// Items keep document order because patch_props applies them in turn: a set followed by a remove
// of the same name ends with the property gone. A remove carries only the name, and any content it
// has is dropped.
zarnu_common::Result<std::vector<PatchItem>, XmlError> read_propertyupdate(std::string_view body) {
  auto document = parse(body);
  if (!document) return Err(document.error());
  const xmlNode* root = xmlDocGetRootElement(document->get());
  if (root == nullptr || !is(root, "DAV:", "propertyupdate")) return Err(XmlError::NotPropertyUpdate);
  std::vector<PatchItem> out;
  for (const xmlNode* action = root->children; action != nullptr; action = action->next) {
    const bool set = is(action, "DAV:", "set");
    if (!set && !is(action, "DAV:", "remove")) continue;
    for (const xmlNode* prop = action->children; prop != nullptr; prop = prop->next) {
      if (!is(prop, "DAV:", "prop")) continue;
      for (const xmlNode* property = prop->children; property != nullptr; property = property->next) {
        if (property->type != XML_ELEMENT_NODE) continue;
        out.push_back(PatchItem{set, name_of(property), set ? written_anew(property) : std::string()});
      }
    }
  }
  if (out.empty()) return Err(XmlError::NotPropertyUpdate);
  return out;
}

zarnu_common::Result<LockInfo, XmlError> read_lockinfo(std::string_view body) {
  auto document = parse(body);
  if (!document) return Err(document.error());
  const xmlNode* root = xmlDocGetRootElement(document->get());
  if (root == nullptr || !is(root, "DAV:", "lockinfo")) return Err(XmlError::NotLockInfo);
  LockInfo out;
  // LockInfo starts out exclusive, so the struct alone cannot show whether a scope was given;
  // these flags record that both required parts came.
  bool scope = false;
  bool write = false;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (is(child, "DAV:", "lockscope")) {
      for (const xmlNode* kind = child->children; kind != nullptr; kind = kind->next) {
        if (is(kind, "DAV:", "exclusive") || is(kind, "DAV:", "shared")) {
          scope = true;
          out.exclusive = is(kind, "DAV:", "exclusive");
        }
      }
    } else if (is(child, "DAV:", "locktype")) {
      for (const xmlNode* kind = child->children; kind != nullptr; kind = kind->next) {
        if (is(kind, "DAV:", "write")) write = true;
      }
    } else if (is(child, "DAV:", "owner")) {
      out.owner = written_anew(child);
    }
  }
  if (!scope || !write) return Err(XmlError::NotLockInfo);
  // Measured after rewriting, since that is the form kept with the lock and added namespace
  // declarations count too: 4096 bytes pass, 4097 do not.
  if (out.owner.size() > kMaxLockOwner) return Err(XmlError::OwnerTooLarge);
  return out;
}

// Both kinds of quote are escaped so that the result also fits inside an attribute, as
// property_element needs for the namespace. The text must not be escaped already: "&lt;" would
// become "&amp;lt;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The content is inserted as it stands and must already be valid XML. The declaration belongs in
// the opening tag only, hence two strings: namespace "urn:x" and name "color" with content "1"
// give <z:color xmlns:z="urn:x">1</z:color>. The D prefix is not declared here, so the enclosing
// answer has to do it.
std::string property_element(const PropertyName& name, std::string_view content) {
  std::string open;
  std::string tag;
  if (name.ns == "DAV:") {
    tag = "D:" + name.name;
    open = tag;
  } else if (name.ns.empty()) {
    tag = name.name;
    // The empty declaration keeps a default namespace of the enclosing answer from applying to
    // this name.
    open = tag + " xmlns=\"\"";
  } else {
    tag = "z:" + name.name;
    open = tag + " xmlns:z=\"" + xml_escape(name.ns) + "\"";
  }
  if (content.empty()) return "<" + open + "/>";
  return "<" + open + ">" + std::string(content) + "</" + tag + ">";
}

}  // namespace zarnu_webdav::dav
