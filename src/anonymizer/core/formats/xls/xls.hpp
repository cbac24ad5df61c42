// Legacy XLS workbooks: table units with column roles read from every cell, the per-sheet
// layout the snapshots compare, and copies written with each cell's own format. Workbooks with
// formulas are refused: a copy holds values only, so formulas would silently become values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xls/biff.hpp"

namespace anonymizer {

// (sheet name, A1 reference).
using XlsKey = std::pair<std::string, std::string>;

// Where a loaded cell is: its sheet among the book's worksheets, zero-based row and column.
struct XlsCellAt {
  size_t sheet = 0;
  int row = 0;
  int col = 0;
};

struct XlsFile {
  std::shared_ptr<const biff::Book> book;
  std::vector<TextUnit> units;  // every cell, empty ones included, sheet by sheet, row by row
  std::map<XlsKey, XlsCellAt> cells;
  Json layout = Json::object();  // sheet name → nrows, ncols, visibility, merged, rows, cols

  const biff::Cell& cell(const XlsCellAt& at) const;
  std::vector<std::string> sheet_names() const;
};

// A typed value to write: "text", "number", "date" or "boolean", with the stored value as text
// for the typed ones (‹12.0›, "1").
struct XlsValue {
  XlsValue() = default;
  XlsValue(std::u32string text_, std::string value_type_ = "text", std::string raw_value_ = {})
      : text(std::move(text_)),
        value_type(std::move(value_type_)),
        raw_value(std::move(raw_value_)) {}

  std::u32string text;
  std::string value_type = "text";
  std::string raw_value;
};

XlsFile load_xls(std::string_view bytes);

// The workbook with the updates written, each with the format its cell had. Raises "xls-cell"
// for a cell that was not loaded and "xls-write" when the copy cannot be written.
Bytes write_xls(const XlsFile& file, const std::map<XlsKey, XlsValue>& updates);

// Only the named sheets; the input itself when all are named. Raises "sheet-selection".
Bytes select_xls(std::string_view bytes, const std::vector<std::string>& names);

// Whether the workbook stream holds a formula record. Raises "xls-stream" without one.
bool _has_formula_records(const biff::Book& book);

// The cell as the analysis reads it: dates as 05.03.2024, integral numbers without a fraction,
// booleans as ИСТИНА and ЛОЖЬ.
std::u32string _cell_text(const biff::Cell& cell, bool date1904);

// "number", "date", "boolean" or "text", by the cell's type.
std::string xls_value_type(const biff::Cell& cell);
// The stored value as text: ‹12.0› for numbers and dates, "1" or "0" for booleans, the text
// otherwise.
std::string xls_raw_value(const biff::Cell& cell);

}  // namespace anonymizer
