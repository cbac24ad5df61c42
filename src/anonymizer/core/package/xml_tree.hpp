// A small XML element tree built from Expat events, for comparing and inspecting parts
// (never for writing them back: edits go through xml_spans).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace anonymizer {

struct XmlElement {
  std::string tag;  // "namespace}local", or "local" without a namespace
  std::vector<std::pair<std::string, std::string>> attrs;  // document order, no xmlns
  std::string text;  // character data before the first child (comments skipped)
  std::string tail;  // character data after this element, up to the next sibling or parent end
  std::vector<XmlElement> children;
};

class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Elements one inside another that a tree may hold: office documents stay far below it, and a
// tree is walked (and freed) recursively, so deeper nesting would exhaust the stack.
inline constexpr size_t kMaxXmlDepth = 1000;

// The root element of UTF-8 XML. Malformed XML, a document type declaration or nesting deeper
// than kMaxXmlDepth throws XmlParseError.
XmlElement parse_xml_tree(std::string_view utf8);

// Same expanded names, attributes (compared sorted by name), texts and tails everywhere.
bool same_tree(const XmlElement& a, const XmlElement& b);

// The tree written in one canonical form: expanded names, attributes sorted, every element as a
// start and an end tag, no declaration. Two serializations of one document (prefixes, quote
// style, "<x></x>" or "<x/>") give the same text. The text of elements `hide_text` names is
// written "TEXT" when there is any.
std::string canonical_form(const XmlElement& root,
                           const std::function<bool(const std::string& tag)>& hide_text = {});

}  // namespace anonymizer
