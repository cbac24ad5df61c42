// One canonical text per XML document, for telling whether two versions of a package part say
// the same thing although they were written differently (prefixes, quotes, attribute order,
// empty-element form, where namespaces are declared, CDATA or references).
#pragma once

#include <string>
#include <string_view>

#include "anonymizer/core/package/xml_tree.hpp"

namespace anonymizer {

// The canonical form of UTF-8 XML by W3C Canonical XML 2.0 with comments kept
// (IgnoreComments false), no trimming of text nodes, PrefixRewrite "sequential", not QName-aware.
// Two serializations of one document give the same text. Malformed XML or a document type
// declaration throws XmlParseError (from xml_tree.hpp).
//
// Elements and attributes in no namespace stay unprefixed, attributes in the xml namespace keep
// the prefix "xml"; every other namespace is written as n0, n1, ... in the order the document
// first uses it (by namespace name within one element) and declared on each element that uses it
// where no written ancestor has declared it.
std::string canonical_xml(std::string_view utf8);

}  // namespace anonymizer
