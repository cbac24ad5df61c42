// Bytes <-> text for TXT and CSV files: UTF-8 (with or without the byte order mark), UTF-16
// with its mark, or Windows-1251, decided from the bytes; the same encoding is used to write
// the copy back.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/shared_text.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/headers.hpp"

namespace anonymizer {

// Bytes that cannot be decoded, or text that the encoding cannot represent.
class TextCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedText {
  std::u32string text;
  std::string encoding;  // "utf-8-sig", "utf-8", "utf-16-le", "utf-16-be" or "cp1251"
};

// UTF-16 mark -> strict UTF-16 ("utf-16-le" / "utf-16-be", written back with the mark);
// UTF-8 mark -> UTF-8 without fallback; valid UTF-8 -> "utf-8"; else strict Windows-1251
// (0x98 fails). UTF-32, and zero bytes without a mark (UTF-16 without one, binary data), are
// refused rather than read as something they are not.
DecodedText decode_bytes(std::string_view bytes);
// Strict: a character the encoding cannot hold throws TextCodecError.
Bytes encode_text(std::u32string_view text, std::string_view encoding);
// "\r\n" when the text has at least one CR LF, else "\n".
std::string _newline(std::u32string_view text);

struct TxtFile {
  std::u32string text;  // line endings exactly as in the file
  std::string encoding;
  std::string newline;  // informative only
};

TxtFile load_txt(std::string_view bytes);

// One unit of text that detection looks at: a CSV or XLS cell, or a DOCX paragraph.
struct TextUnit {
  SharedText<std::string> sheet;  // sheet name; empty for CSV; the XML part name for DOCX
  std::string ref;                // cell reference such as "B3"; for DOCX the paragraph reference
  int row = 0;                    // zero-based (for DOCX the paragraph's position)
  int col = 0;                    // zero-based (0 for DOCX)
  std::u32string text;
  std::string role = "unknown";       // column role, or "header"
  SharedText<std::u32string> header;  // trimmed column title; empty for header units and untitled
  bool header_row = false;            // units of the header row are not analyzed
  std::optional<std::u32string> formula;  // absent in every unit the table readers make
};

// One loaded CSV file.
struct TableFile {
  std::string encoding;   // as DecodedText::encoding
  std::string newline;    // "\r\n" when the text has a CR LF anywhere, else "\n"
  std::string delimiter;  // ";", "," or "\t"
  std::vector<std::vector<std::u32string>> rows;  // records; a blank line is an empty record
  std::vector<TextUnit> units;                    // one per field, row by row
};

// A CSV text the parser refuses (an ordinary failure, not an AnonymizerError).
class CsvFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Spreadsheet column letters of a zero-based index: 0 -> "A", 26 -> "AA", 702 -> "AAA".
std::string column_letter(int index);

// The zero-based (row, column) a reference written by column_letter and the row number stands
// for ("B3" -> (2, 1)); absent for any other text.
std::optional<std::pair<size_t, size_t>> cell_position(std::string_view ref);

// The delimiter of a CSV text: the most frequent of ";", "," and tab on its first line (ties in
// that order); "," when none occurs.
std::string _delimiter(std::u32string_view text);

// What a sheet's table says of one of its cells: the role of its column (or "header", or the
// role a label on its left gives it) and its column's title.
struct CellRole {
  const std::string& role;
  const SharedText<std::u32string>& header;  // empty for header cells and untitled columns
  bool header_row = false;
};
using CellRoleVisitor = std::function<void(const SheetRows::Cell&, const CellRole&)>;
// Visits every cell in order with its role, the header row and the roles found from the texts.
void for_each_cell_role(const SheetRows& rows, const CellRoleVisitor& visit);

// Units of one sheet's cells (texts by row and column; a cell that is not there has no unit), in
// order, with the header row and the column roles found from the texts, appended to `out`.
void append_units(const std::string& sheet, const SheetRows& rows, std::vector<TextUnit>& out);
// Rows where every position is a cell, as sheet rows viewing their texts.
SheetRows sheet_rows(const std::vector<std::vector<std::u32string>>& rows);
// The same for rows where every position is a cell.
void append_units(const std::string& sheet, const std::vector<std::vector<std::u32string>>& rows,
                  std::vector<TextUnit>& out);

// Decodes and parses a CSV file into its records (no units).
TableFile read_csv(std::string_view bytes);
// Decodes and parses a CSV file, finds its header row and column roles, and makes its units.
// A carriage return outside quotes that is not followed by a line feed throws CsvFormatError.
TableFile load_csv(std::string_view bytes);

// The given rows written with the table's delimiter, line ending (after every record) and
// encoding; fields holding the delimiter, a quote, CR or LF are quoted.
Bytes dump_csv(const TableFile& table, const std::vector<std::vector<std::u32string>>& rows);

}  // namespace anonymizer
