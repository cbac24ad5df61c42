// An XML element tree for parts that are rewritten whole: every element and attribute keeps its
// namespace, its prefix as written and the namespace declarations it carried, so that a part
// written back binds the same prefixes (attributes such as mc:Ignorable name prefixes in their
// values). Comments and processing instructions are not kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/package/xml_tree.hpp"

namespace anonymizer {

struct XmlAttr {
  std::string ns;  // empty: no namespace
  std::string local;
  std::string prefix;  // as written; empty for an attribute without a namespace
  std::string value;   // references resolved
};

struct XmlNode {
  std::string ns;  // empty: no namespace
  std::string local;
  std::string prefix;  // as written; empty for the default namespace
  // Declarations written on this element: (prefix, namespace); an empty prefix is the default.
  std::vector<std::pair<std::string, std::string>> declarations;
  std::vector<XmlAttr> attrs;  // document order, declarations left out
  std::string text;            // character data before the first child
  std::string tail;            // character data after this element, before the next sibling
  std::vector<XmlNode> children;

  bool is(std::string_view ns_, std::string_view local_) const {
    return ns == ns_ && local == local_;
  }
  // The value of an attribute, or null.
  const std::string* attr(std::string_view local_, std::string_view ns_ = {}) const;
  // Sets an attribute without a namespace, appending it when absent.
  void set_attr(std::string_view local_, std::string value);
  // Whether the attribute was there.
  bool erase_attr(std::string_view local_, std::string_view ns_ = {});
  // A new last child in the namespace and with the prefix of this element.
  XmlNode& append_child(std::string local_);
};

// The root element of UTF-8 XML. Malformed XML or a document type declaration throws
// XmlParseError.
XmlNode parse_xml_doc(std::string_view utf8);

// UTF-8 XML with a declaration. A prefix an element or attribute uses but no enclosing element
// binds to its namespace (as for nodes added to the tree) is declared where it is used.
std::string write_xml_doc(const XmlNode& root);

}  // namespace anonymizer
