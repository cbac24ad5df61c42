// Recognized scan pages turned into an editable document: paragraphs into a DOCX, or a table
// into a CSV when every page reads as one. The pages are the reader's JSON (a list of pages,
// each with its "items"); coordinates are fractions of the page, origin top-left.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// One recognized line of text of the reader.
struct ScanItem {
  std::u32string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// Items standing on one text line, from left to right.
using ScanLine = std::vector<const ScanItem*>;

// The items of one page of the reader's JSON; missing or odd values read as empty or 0.
std::vector<ScanItem> scan_items(const Json& page);

// Items grouped into lines: sorted by (y, x), each joining one of the three most recently opened
// lines whose first item's vertical centre is near its own, each line sorted by x.
std::vector<ScanLine> grouped_lines(const std::vector<ScanItem>& items);
// Column positions shared by at least two items of lines with two items or more, ascending.
std::vector<double> table_anchors(const std::vector<ScanLine>& lines);
// Whether a page reads as a table: aligned columns, numbers in them, no contract prose.
bool is_table(const std::vector<ScanItem>& items);
// Rows of cells, one cell per column anchor (one cell per line without two anchors).
std::vector<std::vector<std::u32string>> table_rows(const std::vector<ScanItem>& items);
// Paragraph texts: lines joined while they continue one sentence.
std::vector<std::u32string> document_lines(const std::vector<ScanItem>& items);

// A DOCX of the paragraphs, a page break between pages; titles in bold.
Bytes make_document(const std::vector<std::vector<std::u32string>>& pages);

// The pages as ("docx" bytes, "docx") for mode "document", as (CSV bytes, "csv") for any other
// mode, and by table detection without a mode.
std::pair<Bytes, std::string> convert_pages(const Json& pages,
                                            const std::optional<std::string>& mode = {});

}  // namespace anonymizer
