// The record layer of legacy workbooks: the workbook stream of a compound file read into
// sheets of typed cells with their layout, and a copy of it written record by record. The copy
// keeps every record it does not change; only changed cell records, the shared string table
// with its index, and the stream positions that point past them are written anew.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/compound.hpp"

namespace anonymizer::biff {

// Raised for a file the reader cannot take: damaged, encrypted or not a BIFF8 workbook.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CellType { empty, blank, text, number, date, boolean, error };

struct Cell {
  CellType type = CellType::empty;  // empty: no record; blank: a record without a value
  double value = 0;                 // number or date serial; 1/0 for booleans; an error's code
  std::u32string text;              // text cells
  uint16_t xf = 0;                  // the cell format's index
};

struct RowInfo {
  int index = 0;
  int height = 0;  // twentieths of a point
  bool hidden = false;
  int outline = 0;
};

struct ColInfo {
  int index = 0;
  int width = 0;  // 1/256 of a character
  bool hidden = false;
  int outline = 0;
};

struct Merge {
  int first_row, row_after, first_col, col_after;
};

struct Sheet {
  std::string name;
  int visibility = 0;  // 0 visible, 1 hidden, 2 very hidden
  uint32_t bof = 0;    // stream position of the sheet's first record
  // Cells with a value by (row, column); a blank cell (formatting only) counts for the extent
  // alone. Memory follows the records the file holds, not the rows and columns they name.
  std::map<std::pair<int, int>, Cell> cells;
  // By row, the columns that hold a cell record of any kind, blank ones included.
  std::map<int, std::bitset<256>> records;
  size_t row_count = 0;  // one past the last row with a cell record
  size_t col_count = 0;  // one past the last column with a cell record
  std::vector<Merge> merged;
  std::vector<RowInfo> row_info;             // sorted by index
  std::vector<ColInfo> col_info;             // one per column, sorted by index
  const Cell* find(int row, int col) const;  // null where the sheet has no value
};

// One string of the shared string table, kept whole so that the table can be written again.
struct SharedString {
  std::u16string chars;
  std::string runs;  // formatting runs as stored
  std::string ext;   // phonetic data as stored
};

struct Book {
  CompoundFile file;
  size_t stream = 0;  // the entry of the workbook stream
  bool date1904 = false;
  std::vector<Sheet> sheets;  // worksheets, in workbook order
  std::vector<SharedString> strings;
  std::vector<uint16_t> xf_formats;  // format index of each cell format
  std::map<uint16_t, std::u32string> formats;

  const Bytes& stream_bytes() const { return file.entries[stream].data; }
};

// One record of a workbook stream.
struct Record {
  uint16_t type;
  uint32_t pos;  // of the 4-byte header
  std::string_view data;
};

// The records of a stream, in order; ReadError for a record running past the end.
std::vector<Record> records_of(std::string_view stream);

// The workbook stream of a compound file; ReadError when there is none.
const Bytes& workbook_stream(const CompoundFile& file, size_t* index = nullptr);

// Whether any record of the stream, walked from its start, is a formula.
bool has_formula_records(std::string_view stream);

// Reads a workbook; ReadError for anything the reader cannot take.
Book read_book(std::string_view bytes);

// Converts a date serial under the workbook's date mode to (year, month, day, hour, minute,
// second); absent when the serial is no date.
std::optional<std::tuple<int, int, int, int, int, int>> serial_date(double serial, bool date1904);

// A value written into a cell.
struct NewValue {
  enum class Kind { number, boolean, text } kind = Kind::text;
  double number = 0;
  bool flag = false;
  std::u32string text;
};

// (sheet index in Book::sheets, zero-based row, zero-based column) → value.
using Updates = std::map<std::tuple<size_t, int, int>, NewValue>;

struct SheetChoice {
  std::vector<bool> keep;  // per worksheet of the book
};

// The compound file with a new workbook stream: the updates written with each cell's own
// format, and with a choice, the other worksheets left out (the first kept one active, and
// visible when every kept one is hidden).
Bytes write_book(const Book& book, const Updates& updates,
                 const std::optional<SheetChoice>& choice = std::nullopt);

}  // namespace anonymizer::biff
