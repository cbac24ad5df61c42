// Where every element of an XML part starts and ends, so that edits can be spliced into the
// text without re-serializing a tree: everything not touched stays exactly as written.
// Document type declarations are refused, so no document-defined entity is ever expanded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace anonymizer {

struct ElementSpan {
  std::string name;                          // "{namespace}}local" as "namespace}local"
  std::map<std::string, std::string> attrs;  // expanded names, resolved values, no xmlns
  size_t start = 0;                          // "<" of the start tag (code points)
  size_t open_end = 0;                       // just after the start tag's ">"
  size_t close_start = 0;                    // "<" of the end tag; open_end when empty
  size_t end = 0;                            // just after the end tag's ">"; open_end when empty
  std::u32string text;                       // character data directly inside, references resolved
  std::optional<size_t> parent;
  std::vector<size_t> children;
  bool empty = false;  // written as a self-closing tag
};

// Elements in start-tag order (parents before children). Raises "docx-dtd" or "docx-xml".
std::vector<ElementSpan> element_spans(std::u32string_view xml);

// Calls `visit` for every start tag of a UTF-8 part, in document order, with a span that holds
// only the name and attributes. Nothing is kept between tags, so memory does not grow with the
// part. Raises "docx-dtd" or "docx-xml" like element_spans.
void for_each_start_tag(std::string_view utf8_xml,
                        const std::function<void(const ElementSpan&)>& visit);

struct XmlEdit {
  size_t start = 0;
  size_t end = 0;
  std::u32string text;
};

// Replaces each [start, end) by its text; edits may touch but not overlap ("docx-edit").
// Two insertions at one position are both made, the one listed later ending up first.
std::u32string apply_edits(std::u32string_view xml, std::vector<XmlEdit> edits);

// Drops the elements in `remove`, keeps only the content of those in `unwrap` and writes the
// elements of `open_tags` with that start tag instead of their own; all other markup stays
// character for character.
std::u32string rewrite_elements(std::u32string_view xml, const std::vector<ElementSpan>& spans,
                                const std::set<size_t>& remove, const std::set<size_t>& unwrap,
                                const std::map<size_t, std::u32string>& open_tags = {});

}  // namespace anonymizer
