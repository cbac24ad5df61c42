// Word documents as paragraphs of plain text, each tied to the text elements it came from.
// Writing splices new text into exactly those elements; every other byte of every part and
// every untouched ZIP member stays as it was.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/shared_bytes.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/model/records.hpp"
#include "anonymizer/core/package/xml_spans.hpp"

namespace anonymizer {

inline constexpr std::string_view WORDML_NS =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view DRAWINGML_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/main";

// Content span of one text element (code points into the part text) and its resolved text.
struct TextNode {
  size_t start = 0;
  size_t end = 0;
  std::u32string text;
};

struct Paragraph {
  std::string part;  // "word/document.xml"
  std::string ref;   // "p000001": 1-based among the part's paragraphs that hold text elements
  std::u32string text;
  std::string role = "unknown";  // column role; "header" in a table header row
  size_t start = 0;              // the paragraph element in the part text
  size_t end = 0;
  std::vector<TextNode> text_nodes;
  std::optional<size_t> table_row;  // element indexes of the enclosing tr, tc and tbl
  std::optional<size_t> table_cell;
  std::optional<size_t> table_id;
  bool header_row = false;
};

struct DocxFile {
  SharedBytes raw;
  std::map<std::string, std::u32string> parts;          // "word/*.xml" parts, sorted by name
  std::vector<Paragraph> paragraphs;                    // part by part, each in document order
  std::map<std::string, std::string> structure;         // fingerprint version 2
  std::map<std::string, std::string> legacy_structure;  // fingerprint version 1
};

// Raises "docx-zip", "docx-package", "docx-encoding", "docx-xml" (and "docx-dtd").
DocxFile load_docx(std::string_view package);
// The same, keeping a share of the bytes instead of a copy.
DocxFile load_docx(const SharedBytes& package);
// The same without the package bytes (`raw` stays empty): for reading a copy's text and
// structure, never for writing it again.
DocxFile read_docx(std::string_view package);

// Part -> fingerprint of its canonical XML with the text of text elements hidden: the structure
// as a reader sees it, so that a program that only re-serializes the XML (prefixes, quotes,
// empty elements) leaves it as it was.
std::map<std::string, std::string> canonical_structure(const DocxFile& doc);

// One unit per paragraph for analysis.
std::vector<TextUnit> units(const DocxFile& doc);

struct TextSpan {
  long long start = 0;  // in the coordinates of the paragraph's text
  long long end = 0;
  std::u32string replacement;
};
using ParagraphKey = std::pair<std::string, std::string>;  // (part, paragraph reference)
using DocxUpdates = std::map<ParagraphKey, std::vector<TextSpan>>;

// The package with each paragraph's spans replaced; raises "docx-paragraph" for an unknown one.
Bytes write_docx(const DocxFile& doc, const DocxUpdates& updates);
// The same given to `write` piece by piece, untouched members straight from the source's bytes.
void write_docx(const DocxFile& doc, const DocxUpdates& updates, const ByteSink& write);

// Edits for every text node of the paragraph after replacing the spans; a value spread over
// several nodes lands in the first one, the middle ones are emptied.
std::vector<XmlEdit> _node_edits(const Paragraph& paragraph, const std::vector<TextSpan>& spans);

using ExactNodes = std::map<ParagraphKey, std::vector<std::u32string>>;

// The recorded paragraphs of a copy: original and anonymized text by paragraph.
using ParagraphRecords = std::map<ParagraphKey, const Occurrence*>;

// Tokens with an alias turned back into their values (also in the changed forms value_edits
// takes, which are added to `changed_forms` when given); with exact nodes, paragraphs whose node
// count is unchanged get their original distribution of text over the nodes back; with the
// recorded paragraphs, a paragraph whose tokens stand as written gets each value in its own
// original wording.
Bytes replace_tokens(std::string_view package, const std::map<std::string, std::u32string>& aliases,
                     const ExactNodes* exact_nodes = nullptr,
                     const ParagraphRecords* recorded = nullptr,
                     std::vector<std::string>* changed_forms = nullptr);

// (text elements with non-empty text, how many of those belong to a paragraph).
std::pair<size_t, size_t> text_coverage(std::u32string_view part_text);

Bytes rebuild_zip_from_docx(const DocxFile& doc, const std::map<std::string, Bytes>& replacements);

}  // namespace anonymizer
