// What the previews show of a source, before and after replacement, cut to what a screen needs:
// the text of a TXT, a sheet of a table or workbook as a grid, a DOCX as HTML. Replacement goes
// through the same functions the copies are rendered with; nothing here writes files.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/formats/docx/docx_preview.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer::preview {

inline constexpr int kTextLines = 400;
inline constexpr int kGridRows = 400;
inline constexpr int kGridColumns = 100;
inline constexpr size_t kDocxParagraphs = 300;

// (sheet, cell) -> the spans of the selected findings there, in finding order.
using SpanIndex = std::map<std::pair<std::string, std::string>, std::vector<SpanReplacement>>;
// (sheet, cell reference) -> the number a factor writes there.
using NumericValues = std::map<std::pair<std::string, std::string>, std::u32string>;

SpanIndex span_index(const Source& source, const std::vector<Finding>& findings);
NumericValues numeric_values(const std::vector<NumericChange>& changes);

struct SheetChoice {
  std::string name;  // empty for CSV, TXT and DOCX
  std::string label;  // the name, " · скрытый" for hidden sheets; "Документ"; the file name
};
std::vector<SheetChoice> sheet_choices(const Source& source);

// One cell of a table source.
struct GridCell {
  int row = 0;
  int col = 0;
  std::string ref;
  std::u32string text;
  std::string role;
};
// The cells of `sheet` of a workbook, or every unit of a CSV table (sheet ignored).
std::vector<GridCell> sheet_cells(const Source& source, const std::string& sheet);
// The distinct sheet names of a table source's cells, in order of first appearance.
std::vector<std::string> cell_sheets(const Source& source);

// The text of a cell in the copy: its spans applied, else its scaled number, else as it is.
std::u32string replaced_cell(const SpanIndex& spans, const NumericValues& numbers,
                             const std::string& sheet, const std::string& ref,
                             const std::u32string& text);

struct Grid {
  std::vector<std::vector<std::u32string>> rows;  // at most kGridRows x kGridColumns
  std::vector<std::vector<bool>> financial;       // the cell's column is financial
  bool rows_cut = false;
  bool columns_cut = false;
};
// The top left of a sheet; on the copy side (`replaced`) every text as the copy has it.
Grid grid_preview(const Source& source, const std::string& sheet, bool replaced,
                  const SpanIndex& spans, const NumericValues& numbers);

// The start of a TXT as HTML: the first kTextLines lines, the selected findings marked (source
// side) or the copy's text with its tokens in purple (copy side).
HtmlPreview text_preview(const Source& source, const std::vector<Finding>& findings, bool replaced);

}  // namespace anonymizer::preview
