/*
 * Splits a BIFF8 workbook stream into records, reads cells, formats and shared strings from them,
 * and writes a copy with cell values replaced or sheets left out. Reading goes through read_book:
 * the globals come first, because a cell names its text and its number format by index into tables
 * held there, and then one Reader takes the records of the worksheets. Writing splits the same
 * stream again and copies records it has no reason to change. As the string table lies before the
 * sheets that decide its contents, write_book builds the sheets first, then the globals, joins
 * them, and finally patches stored stream positions through PositionMap. Malformed input throws
 * ReadError, and input over a limit throws TooLargeError.
 */
#include "anonymizer/core/formats/xls/biff.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/little_endian.hpp"

namespace anonymizer::biff {
namespace {

// Record types.
constexpr uint16_t kFormula = 0x0006;
// Both formula types serve only has_formula_records; Reader makes no cell from either.
constexpr uint16_t kFormulaOld = 0x0206;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kExternSheet = 0x0017;
constexpr uint16_t kName = 0x0018;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kWindow1 = 0x003D;
constexpr uint16_t kColInfo = 0x007D;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kMulBlank = 0x00BE;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kDbCell = 0x00D7;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kMergedCells = 0x00E5;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kExtSst = 0x00FF;
constexpr uint16_t kTabId = 0x013D;
constexpr uint16_t kSupBook = 0x01AE;
constexpr uint16_t kBlank = 0x0201;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kRow = 0x0208;
constexpr uint16_t kIndex = 0x020B;
constexpr uint16_t kWindow2 = 0x023E;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kBof = 0x0809;

constexpr size_t kMaxData = 8224;  // the longest record body; longer data goes on in CONTINUE
// One more than the highest 16-bit row, so write_book can use it as a row that sorts after all
// real ones.
constexpr int kMaxRows = 65536;
constexpr int kMaxCols = 256;

// Record bodies can be shorter than their type requires, so fields are read through these checked
// helpers and a short body ends in ReadError instead of a read past the view.
uint16_t u16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) throw ReadError("record too short");
  return le::get16(b, at);
}

uint32_t u32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) throw ReadError("record too short");
  return le::get32(b, at);
}

// Puts the eight bytes together lowest first, so the result does not depend on the byte order of
// the machine.
double f64(std::string_view b, size_t at) {
  if (at + 8 > b.size()) throw ReadError("record too short");
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i)
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return std::bit_cast<double>(bits);
}

constexpr auto put16 = le::set16;
constexpr auto put32 = le::set32;
constexpr auto append16 = le::add16;
constexpr auto append32 = le::add32;

void append_f64(std::string& b, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (size_t i = 0; i < 8; ++i)
    b += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

std::u16string to_utf16(std::u32string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c >= 0x10000) {
      // Example: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and whose lower ten
      // bits 0x200 give 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Characters of a string body: 8-bit or 16-bit by the flag.
std::u16string read_chars(std::string_view b, size_t at, size_t count, bool wide) {
  // Counted in bytes and compared before the buffer is made, so a declared length longer than the
  // record fails without allocating for it.
  const size_t need = count * (wide ? 2 : 1);
  if (at + need > b.size()) throw ReadError("string past the end of its record");
  std::u16string out(count, u'\0');
  for (size_t i = 0; i < count; ++i) {
    out[i] =
        wide ? u16(b, at + 2 * i) : static_cast<char16_t>(static_cast<unsigned char>(b[at + i]));
  }
  return out;
}

// A string with a 16-bit length (cell labels and number formats).
std::u16string unicode_string(std::string_view b, size_t at) {
  const uint16_t count = u16(b, at);
  // The flag byte must be there even when the length is zero.
  if (at + 2 >= b.size()) throw ReadError("string past the end of its record");
  return read_chars(b, at + 3, count, (static_cast<unsigned char>(b[at + 2]) & 1) != 0);
}

// The shared string table read across its CONTINUE records: a string's characters may go on
// in the next record, which then starts with a new width flag.
class Continued {
 public:
  explicit Continued(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  // Empty parts are skipped first, so empty CONTINUE records at the end count as the end of the
  // table.
  bool done() {
    skip_empty();
    return part_ >= parts_.size();
  }

  // Crosses into the next record without expecting a width flag there. That suits string headers
  // and the flag itself; characters must go through chars(), which handles the boundary.
  unsigned char byte() {
    skip_empty();
    if (part_ >= parts_.size()) throw ReadError("shared string table too short");
    return static_cast<unsigned char>(parts_[part_][at_++]);
  }

  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t dword() { return static_cast<uint32_t>(word()) | static_cast<uint32_t>(word()) << 16; }

  // Used for the formatting runs and extension data after the characters. These go on in the next
  // record with no flag byte, unlike characters. It copies what each part holds, so an exaggerated
  // length runs out of parts and throws.
  std::string bytes(size_t n) {
    std::string out;
    while (out.size() < n) {
      skip_empty();
      if (part_ >= parts_.size()) throw ReadError("shared string table too short");
      const size_t take = std::min(n - out.size(), parts_[part_].size() - at_);
      out.append(parts_[part_].substr(at_, take));
      at_ += take;
    }
    return out;
  }

  std::u16string chars(size_t count, bool wide) {
    std::u16string out;
    out.reserve(count);
    while (out.size() < count) {
      // Tested before each character and not after the last one: a string that ends exactly with
      // its record must not take the first byte of the next record, which belongs to the next
      // string, as a width flag. Example: of 10 characters, 6 fit; the next record then opens with
      // a flag and the other 4 follow in the width it gives.
      if (part_ < parts_.size() && at_ >= parts_[part_].size()) {
        ++part_;
        at_ = 0;
        if (part_ >= parts_.size()) break;
        wide = (byte() & 1) != 0;  // the continuation says its own width
        continue;
      }
      if (part_ >= parts_.size()) break;
      out += wide ? static_cast<char16_t>(word()) : static_cast<char16_t>(byte());
    }
    if (out.size() < count) throw ReadError("shared string table too short");
    return out;
  }

 private:
  void skip_empty() {
    while (part_ < parts_.size() && at_ >= parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }

  std::vector<std::string_view> parts_;
  size_t part_ = 0;
  size_t at_ = 0;
};

std::vector<SharedString> read_strings(const std::vector<Record>& records, size_t sst) {
  // The first eight bytes are two counts. The min keeps substr from throwing its own exception on
  // a shorter body, so that the check below can report it as ReadError.
  std::vector<std::string_view> parts{
      records[sst].data.substr(std::min<size_t>(8, records[sst].data.size()))};
  if (records[sst].data.size() < 8) throw ReadError("shared string table too short");
  for (size_t i = sst + 1; i < records.size() && records[i].type == kContinue; ++i)
    parts.push_back(records[i].data);
  // The second count is the number of strings stored; the first, the number of cells referring to
  // them, is not needed for reading.
  const uint32_t unique = u32(records[sst].data, 4);
  // Every string takes at least three bytes, whatever count the table declares.
  size_t held = 0;
  for (std::string_view p : parts)
    held += p.size();
  Continued in(std::move(parts));
  std::vector<SharedString> out;
  // The declared count alone must not size the allocation: a table of 300 bytes that claims four
  // billion strings reserves 101 entries.
  out.reserve(std::min<size_t>(unique, held / 3 + 1));
  // Data that ends between two strings ends the list early without an error. A cell that names one
  // of the absent strings is refused later by the index check for LABELSST.
  for (uint32_t n = 0; n < unique && !in.done(); ++n) {
    const uint16_t count = in.word();
    const unsigned char flags = in.byte();
    // The optional counts stand between the flags and the characters, while their data come after
    // the characters, runs before extension. Reading in another order would misplace all later
    // strings.
    const uint16_t runs = (flags & 8) ? in.word() : 0;
    const uint32_t ext = (flags & 4) ? in.dword() : 0;
    SharedString s;
    s.chars = in.chars(count, (flags & 1) != 0);
    s.runs = in.bytes(size_t{runs} * 4);
    s.ext = in.bytes(ext);
    out.push_back(std::move(s));
  }
  return out;
}

// Unpacks the 32-bit short form of a number. Bit 1 says that the upper 30 bits are a signed
// integer, otherwise they are the top of a double; bit 0 asks for division by 100. Example: 49383
// is 12345 * 4 + 3, so both bits are set and the value is 123.45.
double rk_value(uint32_t rk) {
  double v = 0;
  if (rk & 2) {
    // The cast to a signed type comes before the shift so that negative integers keep their sign.
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    // The two flag bits are cleared and the 34 low bits of the double are zero.
    v = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32);
  }
  return (rk & 1) ? v / 100 : v;
}

// Number formats that are dates by their number alone. Reader::number asks this only when the book
// has no FORMAT record for the number.
bool builtin_date(uint16_t format) {
  return (format >= 14 && format <= 22) || (format >= 27 && format <= 36) ||
         (format >= 45 && format <= 47) || (format >= 50 && format <= 58);
}

// A number format shows dates when it has date or time letters and no digit placeholders,
// outside quoted text, escapes and bracketed colours or conditions.
bool date_format(std::u32string_view code) {
  // Example: "dd.mm.yyyy" counts eight date letters and no digits, so it is a date; "0.00" counts
  // three digits and is not.
  int dates = 0;
  int digits = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const char32_t c = code[i];
    if (c == U'"') {
      const size_t end = code.find(U'"', i + 1);
      // An unclosed quote swallows the rest of the code, so what was counted before it decides.
      if (end == std::u32string_view::npos) break;
      i = end;
    } else if (c == U'\\' || c == U'_' || c == U'*') {
      // The character after any of these is a literal, a width or a fill, so a "d" there must not
      // count as a day.
      ++i;
    } else if (c == U'[') {
      const size_t end = code.find(U']', i + 1);
      if (end == std::u32string_view::npos) break;
      // Brackets are judged as a whole: "[h]" counts as time, while the letters "e" and "d" of
      // "[Red]" are passed over and not taken for date letters.
      const std::u32string_view inside = code.substr(i + 1, end - i - 1);
      if (!inside.empty() && inside.find_first_not_of(U"hHmMsS") == std::u32string_view::npos)
        ++dates;  // elapsed time
      i = end;
    } else if (std::u32string_view(U"yYmMdDhHsSeE").find(c) != std::u32string_view::npos) {
      ++dates;
    } else if (c == U'0' || c == U'#' || c == U'?') {
      ++digits;
    } else if (code.substr(i).starts_with(U"General") || code.substr(i).starts_with(U"general")) {
      // Reached at the leading letter, before the "e" that follows could be counted as a date
      // letter.
      return false;
    }
  }
  return dates > 0 && digits == 0;
}

// Widens the sheet's extent to a cell record; rows are 16-bit anyway.
void extend(Sheet& sheet, uint16_t row, uint16_t col) {
  // Refused before the column is used as a bit index for the row.
  if (col >= kMaxCols) throw ReadError("cell outside the sheet");
  sheet.row_count = std::max(sheet.row_count, size_t{row} + 1);
  sheet.col_count = std::max(sheet.col_count, size_t{col} + 1);
  // Marks that a record exists here, blank ones included. write_book relies on these bits to tell
  // a cell it can replace from one it has to insert.
  sheet.records[row].set(col);
}

// A second record for the same position gets the existing cell back, so the later record's value
// wins.
Cell& place(Sheet& sheet, uint16_t row, uint16_t col) {
  extend(sheet, row, col);
  return sheet.cells[{row, col}];
}

// A blank record keeps no cell: it only formats, and a later record there replaces the value.
void blank(Sheet& sheet, uint16_t row, uint16_t col) {
  extend(sheet, row, col);
  sheet.cells.erase({row, col});
}

// What one workbook may hold once read: enough for any sheet an office program writes in this
// format, and a bound on memory whatever the records claim.
constexpr size_t kMaxCells = 4'000'000;
constexpr size_t kMaxText = 64'000'000;  // characters of all text cells together

// Turns cell records into cells and keeps running totals. One Reader serves all the sheets of a
// book, so the limits hold for the workbook and not per sheet. The book's formats and strings must
// be complete before the first sheet record arrives.
struct Reader {
  const Book& book;
  size_t cells = 0;
  size_t text_size = 0;

  // Counts records, not distinct positions: a position written twice counts twice. The check comes
  // before the cell is created.
  Cell& counted(Sheet& sheet, uint16_t row, uint16_t col) {
    if (++cells > kMaxCells) throw TooLargeError("в книге XLS больше 4 000 000 ячеек");
    return place(sheet, row, col);
  }

  void number(Sheet& sheet, uint16_t row, uint16_t col, uint16_t xf, double value) {
    Cell& c = counted(sheet, row, col);
    c.xf = xf;
    c.value = value;
    // The cell names an XF entry, and that entry names the number format. An XF index past the
    // list falls back to format 0.
    const uint16_t format = xf < book.xf_formats.size() ? book.xf_formats[xf] : 0;
    const auto custom = book.formats.find(format);
    // A FORMAT record in the book wins over the built-in meaning of the same number.
    const bool date =
        custom != book.formats.end() ? date_format(custom->second) : builtin_date(format);
    c.type = date ? CellType::date : CellType::number;
  }

  void text(Sheet& sheet, uint16_t row, uint16_t col, uint16_t xf, std::u32string value) {
    // Added up before the text is stored, once per cell, so one long shared string named by many
    // cells reaches the limit.
    text_size += value.size();
    // Shared strings are stored once but copied into every cell that names them.
    if (text_size > kMaxText) throw TooLargeError("в ячейках книги XLS больше 64 миллионов знаков");
    Cell& c = counted(sheet, row, col);
    c.xf = xf;
    c.type = CellType::text;
    c.text = std::move(value);
  }

  void sheet_record(Sheet& sheet, const Record& r) {
    const std::string_view d = r.data;
    switch (r.type) {
      case kNumber:
        number(sheet, u16(d, 0), u16(d, 2), u16(d, 4), f64(d, 6));
        break;
      case kRk:
        number(sheet, u16(d, 0), u16(d, 2), u16(d, 4), rk_value(u32(d, 6)));
        break;
      case kMulRk: {
        const uint16_t row = u16(d, 0);
        const uint16_t first = u16(d, 2);
        // After the row and first column come six-byte items (XF index and packed number), then
        // two bytes for the last column, which the "- 2" keeps out. Example: a body of 18 bytes
        // holds two cells. The reads above guarantee at least four bytes, so the subtraction
        // cannot wrap.
        for (size_t i = 0; 4 + i * 6 + 6 <= d.size() - 2; ++i)
          number(sheet, row, static_cast<uint16_t>(first + i), u16(d, 4 + i * 6),
                 rk_value(u32(d, 6 + i * 6)));
        break;
      }
      case kLabelSst: {
        const uint32_t index = u32(d, 6);
        // Checked before the lookup, because the table may hold fewer strings than it declared.
        if (index >= book.strings.size()) throw ReadError("shared string out of range");
        text(sheet, u16(d, 0), u16(d, 2), u16(d, 4), utf16_to_u32(book.strings[index].chars));
        break;
      }
      case kLabel:
      case kRString:
        // These labels carry their text in the record itself; formatting runs after the text are
        // not read.
        text(sheet, u16(d, 0), u16(d, 2), u16(d, 4), utf16_to_u32(unicode_string(d, 6)));
        break;
      case kBoolErr: {
        // Bytes 6 and 7 are indexed directly below, without the checked helpers.
        if (d.size() < 8) throw ReadError("record too short");
        Cell& c = counted(sheet, u16(d, 0), u16(d, 2));
        c.xf = u16(d, 4);
        c.value = static_cast<unsigned char>(d[6]);
        // Byte 7 tells whether byte 6 is an error code or a truth value.
        c.type = d[7] ? CellType::error : CellType::boolean;
        break;
      }
      case kBlank:
        u16(d, 4);  // a record too short for its format is refused as before
        blank(sheet, u16(d, 0), u16(d, 2));
        break;
      case kMulBlank: {
        const uint16_t row = u16(d, 0);
        const uint16_t first = u16(d, 2);
        // Two-byte items, again with the last column behind them: a body of 10 bytes holds two
        // blanks. The cast to 16 bits cannot wrap round to a low column, since extend throws as
        // soon as column 256 is reached.
        for (size_t i = 0; 4 + i * 2 + 2 <= d.size() - 2; ++i)
          blank(sheet, row, static_cast<uint16_t>(first + i));
        break;
      }
      case kRow: {
        const uint16_t flags = u16(d, 12);
        // The top bit of the height field is a flag and is masked off. In the options, bit 5 means
        // hidden and the low three bits are the outline level.
        sheet.row_info.push_back({u16(d, 0), u16(d, 6) & 0x7FFF, (flags & 0x20) != 0, flags & 7});
        break;
      }
      case kColInfo: {
        const uint16_t first = u16(d, 0);
        // Clamped to the last real column, as the record may name a larger one; when the first
        // column lies beyond the last, the loop adds nothing.
        const uint16_t last = std::min<uint16_t>(u16(d, 2), kMaxCols - 1);
        const uint16_t flags = u16(d, 8);
        // The range is spread out into one entry per column: columns 2 to 4 give three entries
        // with the same width.
        for (int col = first; col <= last; ++col)
          sheet.col_info.push_back({col, u16(d, 4), (flags & 1) != 0, (flags >> 8) & 7});
        break;
      }
      case kMergedCells: {
        const uint16_t count = u16(d, 0);
        for (size_t i = 0; i < count; ++i) {
          const size_t at = 2 + i * 8;
          // The record's last row and last column are inclusive; adding one makes them exclusive
          // ends, so rows 0 to 2 become 0 and 3. A count larger than the body holds ends in
          // ReadError from u16.
          sheet.merged.push_back(
              {u16(d, at), u16(d, at + 2) + 1, u16(d, at + 4), u16(d, at + 6) + 1});
        }
        break;
      }
      default:
        break;
    }
  }
};

// The records of the substream that starts at `first` (a BOF), nested ones included; the
// index after its EOF.
size_t substream_end(const std::vector<Record>& records, size_t first) {
  int depth = 0;
  for (size_t i = first; i < records.size(); ++i) {
    if (records[i].type == kBof) ++depth;
    if (records[i].type == kEof && --depth == 0) return i + 1;
  }
  // Without a closing EOF the substream takes all the remaining records.
  return records.size();
}

// Binary search works because records_of yields records in rising position. A position between two
// record starts is refused rather than rounded to a neighbour.
size_t record_at(const std::vector<Record>& records, uint32_t pos) {
  const auto it = std::lower_bound(records.begin(), records.end(), pos,
                                   [](const Record& r, uint32_t p) { return r.pos < p; });
  if (it == records.end() || it->pos != pos) throw ReadError("sheet position is no record");
  return static_cast<size_t>(it - records.begin());
}

struct SheetEntry {  // one BOUNDSHEET record
  // Index into the record list; write_book uses it to find the entry belonging to a BOUNDSHEET
  // record.
  size_t record;
  uint32_t pos;
  // 0 means visible; other values are forms of hidden.
  int visibility;
  int type;  // 0 worksheet
  std::string name;
};

// Lists all BOUNDSHEET records in file order, other sheet types too, because names, external
// references and window settings count tabs over all of them. Reading and writing both call it on
// the same stream and so get the same order.
std::vector<SheetEntry> sheet_entries(const std::vector<Record>& records, size_t globals_end) {
  std::vector<SheetEntry> out;
  for (size_t i = 0; i < globals_end; ++i) {
    const Record& r = records[i];
    if (r.type != kBoundSheet) continue;
    if (r.data.size() < 8) throw ReadError("record too short");
    // Sheet names have an 8-bit length, unlike the strings unicode_string reads.
    const size_t count = static_cast<unsigned char>(r.data[6]);
    const bool wide = (static_cast<unsigned char>(r.data[7]) & 1) != 0;
    out.push_back({i, u32(r.data, 0), static_cast<unsigned char>(r.data[4]) & 3,
                   static_cast<unsigned char>(r.data[5]),
                   u32_to_utf8(utf16_to_u32(read_chars(r.data, 8, count, wide)))});
  }
  return out;
}

}  // namespace

// The returned records are views into the stream, so the stream must outlive them and stay
// unchanged. Up to three leftover bytes at the end, too few for a record header, are ignored; a
// body that runs past the end throws.
std::vector<Record> records_of(std::string_view stream) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 4 <= stream.size()) {
    const uint16_t type = u16(stream, at);
    const uint16_t len = u16(stream, at + 2);
    if (at + 4 + len > stream.size()) throw ReadError("record past the end of the stream");
    out.push_back({type, static_cast<uint32_t>(at), stream.substr(at + 4, len)});
    at += 4 + len;
  }
  return out;
}

// Null means that no value is stored, which covers blank cells that have a record as well as cells
// without one.
const Cell* Sheet::find(int row, int col) const {
  const auto at = cells.find({row, col});
  return at == cells.end() ? nullptr : &at->second;
}

// The reference points into the given file object and lives as long as that does. The optional
// index lets write_book put the new stream in the same place.
const Bytes& workbook_stream(const CompoundFile& file, size_t* index) {
  std::optional<size_t> at = file.top_level(u"Workbook");
  if (!at || file.entries[*at].type != CompoundType::stream) throw ReadError("no workbook stream");
  if (index) *index = *at;
  return file.entries[*at].data;
}

// Looks only at record headers and never throws: a record running past the end, like a stream too
// short for one, gives false unless a formula came before it.
bool has_formula_records(std::string_view stream) {
  size_t at = 0;
  while (at + 4 <= stream.size()) {
    const uint16_t type = u16(stream, at);
    const size_t len = u16(stream, at + 2);
    if (at + 4 + len > stream.size()) return false;
    if (type == kFormula || type == kFormulaOld) return true;
    at += 4 + len;
  }
  return false;
}

// Splits a serial into a day count and a time rounded to whole seconds, then computes year, month,
// day, hour, minute and second. Serials with no certain date give an empty result.
std::optional<std::tuple<int, int, int, int, int, int>> serial_date(double serial, bool date1904) {
  // 1900 dates before 1 March 1900 meet the calendar's invented 29 February: ambiguous.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466 || (!date1904 && serial < 61)) {
    // The upper bound is the day after 31 December 9999 in the 1900 system.
    return std::nullopt;
  }
  long long days = static_cast<long long>(std::floor(serial));
  long long seconds = std::llround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can reach a full day: 45000.999999 gives 86400 seconds, which becomes midnight of day
  // 45001 rather than hour 24.
  if (seconds >= 86400) {
    ++days;
    seconds -= 86400;
  }
  // Days since 1970-01-01 (serial 0 is 30 December 1899, or 1 January 1904), then the
  // civil date.
  const long long z = days - (date1904 ? 24107 : 25569) + 719468;
  // Years are counted from 1 March here, so the leap day comes last and needs no special case; an
  // era is 400 years or 146097 days. Example: serial 45000 in the 1900 system gives z 738899, era
  // 5, day of era 8414, year of era 23 and day of year 14, which is 15 March 2023.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month numbers 10 and 11 are January and February, which belong to the next calendar year; the
  // line below adds that year.
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return std::tuple{year,
                    month,
                    day,
                    static_cast<int>(seconds / 3600),
                    static_cast<int>(seconds / 60 % 60),
                    static_cast<int>(seconds % 60)};
}

// Reads the container, then the globals, then the worksheets in tab order. The order matters:
// sheet records look up strings and formats that the globals supply.
Book read_book(std::string_view bytes) {
  Book book;
  try {
    book.file = read_compound(bytes);
  } catch (const CompoundError& e) {
    // Container failures are turned into ReadError, so a caller handles a single type for a
    // damaged book.
    throw ReadError(e.what());
  }
  // The records below are views into this stream, which book.file owns, so the file must not be
  // changed while they are in use. The index is kept in the book for writing.
  const Bytes& stream = workbook_stream(book.file, &book.stream);
  const std::vector<Record> records = records_of(stream);
  if (records.empty() || records[0].type != kBof || u16(records[0].data, 0) != 0x0600 ||
      u16(records[0].data, 2) != 0x0005) {
    throw ReadError("not a BIFF8 workbook");
  }
  const size_t globals_end = substream_end(records, 0);
  for (size_t i = 0; i < globals_end; ++i) {
    const Record& r = records[i];
    switch (r.type) {
      case kFilePass:
        // The records after this one are encrypted and their fields would be read as nonsense.
        throw ReadError("encrypted workbook");
      case kDateMode:
        book.date1904 = u16(r.data, 0) == 1;
        break;
      case kXf:
        // Cells name an XF by its position, so each XF record must add exactly one entry, in file
        // order.
        book.xf_formats.push_back(u16(r.data, 2));
        break;
      case kFormat:
        book.formats[u16(r.data, 0)] = utf16_to_u32(unicode_string(r.data, 2));
        break;
      case kSst:
        // read_strings also takes the CONTINUE records after this one; the loop then passes over
        // them as unhandled types.
        book.strings = read_strings(records, i);
        break;
      default:
        break;
    }
  }
  // Made only after the globals are complete, since it looks into their tables through a
  // reference.
  Reader reader{book};
  std::set<uint32_t> starts;
  size_t visited = 0;
  for (const SheetEntry& entry : sheet_entries(records, globals_end)) {
    if (entry.type != 0) continue;  // chart and macro sheets hold no cells
    // Sheets that share or nest their records would be read again for every sheet naming them.
    if (!starts.insert(entry.pos).second) {
      throw TooLargeError("несколько листов книги XLS указывают на одни и те же записи");
    }
    const size_t first = record_at(records, entry.pos);
    if (records[first].type != kBof) throw ReadError("sheet does not start with BOF");
    Sheet sheet;
    sheet.name = entry.name;
    sheet.visibility = entry.visibility;
    // The old stream position is the sheet's identity: write_book uses it to match this sheet with
    // its BOUNDSHEET entry and its records.
    sheet.bof = entry.pos;
    int depth = 0;
    for (size_t i = first; i < records.size(); ++i) {
      // Distinct start positions can still lie inside one another, and each would read the shared
      // tail again. The total over all sheets is therefore capped: with 1000 records, visit 2001
      // throws.
      if (++visited > 2 * records.size()) {
        throw TooLargeError("листы книги XLS вложены друг в друга");
      }
      if (records[i].type == kBof) ++depth;
      if (records[i].type == kEof && --depth == 0) break;
      if (depth == 1) reader.sheet_record(sheet, records[i]);  // not inside embedded charts
    }
    std::sort(sheet.row_info.begin(), sheet.row_info.end(),
              [](const RowInfo& a, const RowInfo& b) { return a.index < b.index; });
    // A stable sort, so that entries for the same column stay in file order.
    std::stable_sort(sheet.col_info.begin(), sheet.col_info.end(),
                     [](const ColInfo& a, const ColInfo& b) { return a.index < b.index; });
    book.sheets.push_back(std::move(sheet));
  }
  return book;
}

// ---- writing ----

namespace {

// The length field has 16 bits, so the body must stay below 65536 bytes. Callers pass bodies taken
// from input records or built within kMaxData.
void append_record(std::string& out, uint16_t type, std::string_view data) {
  append16(out, type);
  append16(out, static_cast<uint16_t>(data.size()));
  out.append(data);
}

// The six bytes that begin each cell record written here: row, column and XF index.
std::string cell_head(int row, int col, uint16_t xf) {
  std::string d;
  append16(d, static_cast<uint16_t>(row));
  append16(d, static_cast<uint16_t>(col));
  append16(d, xf);
  return d;
}

// The shared string table written again: records of at most kMaxData bytes, a string's
// header never split, its characters split only between characters with a new width flag.
struct StringTable {
  std::string bytes;                                   // SST and CONTINUE records
  std::vector<std::pair<uint32_t, uint16_t>> buckets;  // per bucket: (offset, offset in record)
  uint16_t per_bucket = 8;
};

// The caller passes the position where the table will lie, since the buckets store absolute stream
// positions; nothing may be inserted before the table afterwards. The total can be a placeholder,
// because write_book patches it once the labels are counted.
StringTable write_strings(const std::vector<SharedString>& strings, uint32_t total,
                          uint32_t table_pos) {
  StringTable t;
  // Grows with the table so that there are at most 128 buckets and EXTSST stays one short record.
  // Example: 10000 strings give 79 per bucket and 127 buckets.
  t.per_bucket = static_cast<uint16_t>(std::max<size_t>(8, strings.size() / 128 + 1));
  std::string record;  // body of the record being filled
  size_t record_start = 0;
  uint16_t type = kSst;
  append32(record, total);
  append32(record, static_cast<uint32_t>(strings.size()));
  // Closes the current record and opens the next. record_start then points at the header of the
  // record still being filled, which is what the bucket positions are measured from.
  const auto flush = [&](uint16_t next) {
    append_record(t.bytes, type, record);
    record.clear();
    record_start = t.bytes.size();
    type = next;
  };
  for (size_t n = 0; n < strings.size(); ++n) {
    const SharedString& s = strings[n];
    // One character above 0xFF makes the whole string 16-bit; otherwise a byte per character is
    // enough.
    const bool wide =
        std::any_of(s.chars.begin(), s.chars.end(), [](char16_t c) { return c > 0xFF; });
    const size_t unit = wide ? 2 : 1;
    const size_t head = 3 + (s.runs.empty() ? 0 : 2) + (s.ext.empty() ? 0 : 4);
    // Header and first character must fit together. A narrow string without extras needs 4 bytes,
    // so it still goes into a record holding 8220 bytes, but at 8221 a new record begins.
    if (record.size() + head + (s.chars.empty() ? 0 : unit) > kMaxData) flush(kContinue);
    // Must come after the possible flush above, or the bucket would point into the wrong record.
    // The 4 is the record header, so the first string gets table_pos + 12 and offset 12: header
    // plus the two counts.
    if (n % t.per_bucket == 0) {
      t.buckets.push_back({static_cast<uint32_t>(table_pos + record_start + 4 + record.size()),
                           static_cast<uint16_t>(4 + record.size())});
    }
    append16(record, static_cast<uint16_t>(s.chars.size()));
    record +=
        static_cast<char>((wide ? 1 : 0) | (s.ext.empty() ? 0 : 4) | (s.runs.empty() ? 0 : 8));
    if (!s.runs.empty()) append16(record, static_cast<uint16_t>(s.runs.size() / 4));
    if (!s.ext.empty()) append32(record, static_cast<uint32_t>(s.ext.size()));
    for (size_t i = 0; i < s.chars.size(); ++i) {
      if (record.size() + unit > kMaxData) {
        // A break inside the characters needs a fresh width flag at the start of the new record,
        // which is what Continued::chars expects when reading it back.
        flush(kContinue);
        record += static_cast<char>(wide ? 1 : 0);
      }
      if (wide) {
        append16(record, s.chars[i]);
      } else {
        record += static_cast<char>(s.chars[i]);
      }
    }
    for (size_t i = 0; i < s.runs.size(); i += 4) {
      // Each four-byte run stays whole, and no width flag is written here, because only characters
      // are continued with one.
      if (record.size() + 4 > kMaxData) flush(kContinue);
      record.append(s.runs, i, 4);
    }
    for (size_t i = 0; i < s.ext.size();) {
      if (record.size() == kMaxData) flush(kContinue);
      const size_t take = std::min(s.ext.size() - i, kMaxData - record.size());
      record.append(s.ext, i, take);
      i += take;
    }
  }
  // Writes the last record. It is never empty: with no strings at all it still holds the two
  // counts.
  flush(kContinue);
  return t;
}

std::string ext_sst(const StringTable& t) {
  std::string d;
  append16(d, t.per_bucket);
  for (const auto& [pos, offset] : t.buckets) {
    append32(d, pos);
    append16(d, offset);
    append16(d, 0);
  }
  return d;
}

// Old stream positions to new ones: each input record's start moves to where its first
// output record (or, when it is left out, the next one) begins.
class PositionMap {
 public:
  // Keeps a reference, so the record list must outlive the map. Each record's new position has to
  // be set before old positions inside it are looked up.
  PositionMap(const std::vector<Record>& records) : records_(records), moved_(records.size(), 0) {}
  void set(size_t record, uint32_t pos) { moved_[record] = pos; }
  // Finds the last record that starts at or before the position and keeps the distance into it: if
  // the record at 100 moved to 140, old 104 becomes 144. A position before the first record comes
  // back unchanged.
  uint32_t operator()(uint32_t old) const {
    auto it = std::upper_bound(records_.begin(), records_.end(), old,
                               [](uint32_t p, const Record& r) { return p < r.pos; });
    if (it == records_.begin()) return old;
    const size_t i = static_cast<size_t>(it - records_.begin()) - 1;
    return moved_[i] + (old - records_[i].pos);
  }

 private:
  const std::vector<Record>& records_;
  std::vector<uint32_t> moved_;
};

// A field that holds a stream position and cannot be filled in while writing, because what it
// points to may not have its final place yet. write_book collects these and patches them once
// everything is laid out.
struct Fixup {
  enum Kind { absolute32, dbcell } kind;
  size_t out;      // offset of the field (absolute) or of the DBCELL body
  size_t record;   // the input record
  uint32_t value;  // the old absolute position
};

// Builds the record body for a new value and reports its type. The XF index comes from the caller,
// so a replaced cell keeps its formatting. Texts are added to the string list, with `added`
// remembering them so that equal new texts share one entry.
std::string value_record(const NewValue& v, int row, int col, uint16_t xf, uint16_t* type,
                         std::vector<SharedString>& strings,
                         std::map<std::u16string, uint32_t>& added) {
  std::string d = cell_head(row, col, xf);
  switch (v.kind) {
    case NewValue::Kind::number:
      *type = kNumber;
      append_f64(d, v.number);
      break;
    case NewValue::Kind::boolean:
      *type = kBoolErr;
      d += static_cast<char>(v.flag ? 1 : 0);
      // Zero marks the byte before it as a truth value and not an error code.
      d += '\0';
      break;
    case NewValue::Kind::text: {
      *type = kLabelSst;
      const std::u16string chars = to_utf16(v.text);
      // The index offered is the one the text will get if pushed next; when the text is already
      // known, emplace keeps the earlier index and nothing is added.
      auto [it, fresh] = added.emplace(chars, static_cast<uint32_t>(strings.size()));
      if (fresh) strings.push_back({chars, {}, {}});
      append32(d, it->second);
      break;
    }
  }
  return d;
}

}  // namespace

// Works from the original stream rather than from the parsed cells, so records it does not handle
// are copied as they are. The book itself is not changed.
Bytes write_book(const Book& book, const Updates& updates,
                 const std::optional<SheetChoice>& choice) {
  const std::string_view stream = book.stream_bytes();
  const std::vector<Record> records = records_of(stream);
  const size_t globals_end = substream_end(records, 0);
  const std::vector<SheetEntry> entries = sheet_entries(records, globals_end);

  // Which BOUNDSHEET entries stay, and their new positions among the entries.
  std::vector<bool> keep_entry(entries.size(), true);
  std::map<uint32_t, size_t> sheet_of_bof;  // worksheet BOF position → index in book.sheets
  for (size_t s = 0; s < book.sheets.size(); ++s)
    sheet_of_bof[book.sheets[s].bof] = s;
  size_t first_kept_sheet = book.sheets.size();
  bool all_hidden = true;
  for (size_t e = 0; e < entries.size(); ++e) {
    const auto s = sheet_of_bof.find(entries[e].pos);
    // Entries that were not read as worksheets, such as charts, skip the choice and stay in the
    // copy.
    if (s == sheet_of_bof.end() || entries[e].type != 0) continue;
    // A keep list shorter than the sheet list drops the sheets it does not mention.
    if (choice) keep_entry[e] = s->second < choice->keep.size() && choice->keep[s->second];
    if (keep_entry[e]) {
      first_kept_sheet = std::min(first_kept_sheet, s->second);
      all_hidden = all_hidden && entries[e].visibility != 0;
    }
  }
  std::vector<int> new_tab(entries.size(), -1);
  int kept_count = 0;
  // Kept entries are renumbered without gaps and dropped ones stay at -1. With the second of three
  // dropped, the new tabs are 0, -1 and 1.
  for (size_t e = 0; e < entries.size(); ++e) {
    if (keep_entry[e]) new_tab[e] = kept_count++;
  }
  const bool dropping = choice && kept_count < static_cast<int>(entries.size());
  int active_tab = 0;
  // The first worksheet that stays becomes the active tab, given by its new number; 0 stands when
  // no worksheet is kept.
  for (size_t e = 0; e < entries.size(); ++e) {
    const auto s = sheet_of_bof.find(entries[e].pos);
    if (s != sheet_of_bof.end() && s->second == first_kept_sheet) active_tab = new_tab[e];
  }

  // Updates per sheet, and those of cells without a record, which are inserted in the row.
  std::vector<std::map<std::pair<int, int>, const NewValue*>> by_sheet(book.sheets.size());
  for (const auto& [key, value] : updates) {
    const auto& [s, row, col] = key;
    // The pointers refer to the caller's updates, so no value is copied. Updates for a sheet
    // number the book does not have are ignored.
    if (s < by_sheet.size()) by_sheet[s][{row, col}] = &value;
  }

  // A written table keeps only the strings the copy's cells use: a replaced text, or the texts
  // of a dropped sheet, must not stay behind in the file's bytes.
  const bool compact = dropping || (!updates.empty() && !book.strings.empty());
  // When not compacting, the list starts as the old table, so old indices in copied labels stay
  // valid. When compacting, it starts empty and fills in the order the labels are met.
  std::vector<SharedString> strings = compact ? std::vector<SharedString>() : book.strings;
  std::map<uint32_t, uint32_t> kept_strings;  // old index → new, when compacting
  std::map<std::u16string, uint32_t> added;
  std::string out;
  out.reserve(stream.size() + 1024);
  PositionMap moved(records);
  std::vector<Fixup> fixups;
  std::optional<size_t> sst_out;  // where the written table's header lies
  size_t sst_record = records.size();
  uint32_t labels = 0;
  // The string table comes before the sheets that add strings to it: the sheets are written
  // first, the globals after, and the two joined with positions shifted.
  std::string sheets_out;
  std::vector<std::pair<size_t, uint32_t>> sheet_positions;  // record → position in sheets_out
  std::vector<Fixup> sheet_fixups;
  {
    size_t i = globals_end;
    while (i < records.size()) {
      const Record& r = records[i];
      if (r.type != kBof) {  // stray records between substreams stay as they are
        sheet_positions.push_back({i, static_cast<uint32_t>(sheets_out.size())});
        append_record(sheets_out, r.type, r.data);
        ++i;
        continue;
      }
      const size_t end = substream_end(records, i);
      const auto s = sheet_of_bof.find(r.pos);
      const bool worksheet = s != sheet_of_bof.end();
      if (worksheet && choice && !(s->second < choice->keep.size() && choice->keep[s->second])) {
        // Records of a dropped sheet still get a place, that of whatever follows, so a lookup of
        // their old position has a result.
        for (size_t k = i; k < end; ++k)
          sheet_positions.push_back({k, static_cast<uint32_t>(sheets_out.size())});
        i = end;
        continue;
      }
      std::map<std::pair<int, int>, const NewValue*> pending =
          worksheet ? by_sheet[s->second] : std::map<std::pair<int, int>, const NewValue*>();
      std::set<std::pair<int, int>> inserts;
      if (worksheet) {
        const Sheet& sheet = book.sheets[s->second];
        for (const auto& [at, value] : pending) {
          const auto [row, col] = at;
          // A cell between records of its row that has none of its own; one past the row's
          // last record is not placed.
          const auto held = sheet.records.find(row);
          if (col < 0 || col >= kMaxCols || held == sheet.records.end() ||
              held->second[static_cast<size_t>(col)])
            continue;
          // Looks for a record further right in the same row. In a row with records in columns A
          // and D, an update for B is inserted, while one for F has nothing after it and is left
          // out.
          if ((held->second >> (static_cast<size_t>(col) + 1)).any()) inserts.insert(at);
        }
      }
      // Writes the update for this position and returns true, or writes nothing and returns false,
      // which tells the caller to copy the old record.
      const auto write_value = [&](int row, int col, uint16_t xf) -> bool {
        const auto u = pending.find({row, col});
        if (u == pending.end()) return false;
        uint16_t type = 0;
        const std::string d = value_record(*u->second, row, col, xf, &type, strings, added);
        if (type == kLabelSst) ++labels;
        append_record(sheets_out, type, d);
        return true;
      };
      // Cells without a record go in front of the first later cell of their row.
      const auto insert_before = [&](int row, int col) {
        // The set is ordered by row and then column, so its first element is the next cell due;
        // the loop stops at the first one that is not in front of the given position.
        while (!inserts.empty() && *inserts.begin() < std::pair{row, col}) {
          const auto [r0, c0] = *inserts.begin();
          inserts.erase(inserts.begin());
          write_value(r0, c0, 0x0F);
        }
      };
      int depth = 0;
      for (size_t k = i; k < end; ++k) {
        const Record& c = records[k];
        // Noted before any inserted cells are written, so an old cell position maps to the
        // inserted cell now in front of it, and row block offsets to a row's first cell still find
        // the true first one.
        sheet_positions.push_back({k, static_cast<uint32_t>(sheets_out.size())});
        if (c.type == kBof) ++depth;
        if (c.type == kEof) --depth;
        const std::string_view d = c.data;
        const bool cell_level = worksheet && depth == 1;
        if (cell_level && c.type == kIndex && d.size() >= 16) {
          std::string copy(d);
          const size_t body = sheets_out.size() + 4;
          // The INDEX record holds absolute positions at offset 12 and from offset 16 on. They are
          // copied with their old values here and replaced once all positions are known.
          sheet_fixups.push_back({Fixup::absolute32, body + 12, k, u32(d, 12)});
          for (size_t at = 16; at + 4 <= d.size(); at += 4)
            sheet_fixups.push_back({Fixup::absolute32, body + at, k, u32(d, at)});
          append_record(sheets_out, c.type, copy);
          continue;
        }
        if (cell_level && c.type == kDbCell && d.size() >= 4) {
          // The offsets in DBCELL are relative, so the record's own old position is kept as the
          // point to compute them from.
          sheet_fixups.push_back({Fixup::dbcell, sheets_out.size() + 4, k, c.pos});
          append_record(sheets_out, c.type, d);
          continue;
        }
        if (cell_level && c.type == kWindow2 && dropping && d.size() >= 2) {
          std::string copy(d);
          // These two bits mark a sheet as selected and as the one shown. They are cleared on all
          // the kept worksheets and set again on the first one, to agree with the active tab in
          // WINDOW1.
          uint16_t flags = u16(copy, 0) & ~0x0600;
          if (s->second == first_kept_sheet) flags |= 0x0600;
          put16(copy, 0, flags);
          append_record(sheets_out, c.type, copy);
          continue;
        }
        const bool single = c.type == kNumber || c.type == kRk || c.type == kLabelSst ||
                            c.type == kLabel || c.type == kRString || c.type == kBoolErr ||
                            c.type == kBlank;
        if (cell_level && single && d.size() >= 6) {
          const int row = u16(d, 0);
          const int col = u16(d, 2);
          insert_before(row, col);
          // A replaced cell takes over the XF index of the record it replaces.
          if (!write_value(row, col, u16(d, 4))) {
            if (c.type == kLabelSst) ++labels;
            if (c.type == kLabelSst && compact && d.size() >= 10) {
              const uint32_t old = u32(d, 6);
              if (old >= book.strings.size()) throw ReadError("shared string out of range");
              // The new index is the order of first use: old string 7, if met first, becomes 0,
              // and later cells naming 7 get 0 as well. Strings that no label asks for are not
              // copied into the table.
              const auto [at, fresh] =
                  kept_strings.emplace(old, static_cast<uint32_t>(strings.size()));
              if (fresh) strings.push_back(book.strings[old]);
              std::string copy(d);
              put32(copy, 6, at->second);
              append_record(sheets_out, c.type, copy);
              continue;
            }
            append_record(sheets_out, c.type, d);
          }
          continue;
        }
        if (cell_level && (c.type == kMulRk || c.type == kMulBlank) && d.size() >= 6) {
          const int row = u16(d, 0);
          const int first = u16(d, 2);
          const size_t step = c.type == kMulRk ? 6 : 2;
          // Six bytes are not items: row and first column in front, last column behind. A MULRK
          // body of 18 bytes thus gives two cells, as in Reader.
          const size_t count = (d.size() - 6) / step;
          // Inserting in front of the run is enough, since each column inside it has a record of
          // its own.
          insert_before(row, first);
          bool touched = false;
          for (size_t n = 0; n < count; ++n)
            touched = touched || pending.contains({row, first + static_cast<int>(n)});
          if (!touched) {
            append_record(sheets_out, c.type, d);
            continue;
          }
          // The run is written cell by cell so that one cell can change type.
          for (size_t n = 0; n < count; ++n) {
            const int col = first + static_cast<int>(n);
            const uint16_t xf = u16(d, 4 + n * step);
            if (write_value(row, col, xf)) continue;
            std::string one = cell_head(row, col, xf);
            if (c.type == kMulRk) {
              // The packed number is copied as its four raw bytes, so untouched neighbours keep
              // their exact value.
              one.append(d.substr(6 + n * step, 4));
              append_record(sheets_out, kRk, one);
            } else {
              append_record(sheets_out, kBlank, one);
            }
          }
          continue;
        }
        // No record can have row 65536, so this compares above each insert still waiting and
        // writes it before the sheet closes.
        if (cell_level && c.type == kEof) insert_before(kMaxRows, 0);
        append_record(sheets_out, c.type, d);
      }
      i = end;
    }
  }

  // The globals, with the table of strings grown by the new texts.
  const bool new_strings = compact || strings.size() != book.strings.size();
  // EXTERNSHEET names a SUPBOOK by its place among all of them, so they are counted to find the
  // one that stands for this workbook itself.
  size_t supbooks = 0;
  std::optional<size_t> internal_supbook;
  for (size_t i = 0; i < globals_end; ++i) {
    if (records[i].type == kSupBook) {
      if (records[i].data.size() >= 4 && u16(records[i].data, 2) == 0x0401)
        internal_supbook = supbooks;
      ++supbooks;
    }
  }
  // Must run while `out` ends where the table belongs, since its bucket positions are final. The
  // matching EXTSST follows at once.
  const auto write_table = [&](uint32_t total) {
    sst_out = out.size();
    const StringTable t = write_strings(strings, total, static_cast<uint32_t>(out.size()));
    out += t.bytes;
    append_record(out, kExtSst, ext_sst(t));
  };
  for (size_t i = 0; i < globals_end; ++i) {
    const Record& r = records[i];
    // Set before any branch that leaves the record out, so a dropped record maps to the start of
    // what comes next.
    moved.set(i, static_cast<uint32_t>(out.size()));
    std::string d(r.data);
    if (r.type == kSst && new_strings) {
      sst_record = i;
      write_table(0);
      // The old CONTINUE records hold the old strings and are consumed here; the new table has
      // brought its own.
      for (size_t k = i + 1; k < globals_end && records[k].type == kContinue; ++k) {
        moved.set(k, static_cast<uint32_t>(out.size()));
        i = k;
      }
      continue;
    }
    // The new table already wrote its EXTSST, and the old one points to places that no longer
    // hold.
    if (r.type == kExtSst && new_strings && sst_record < records.size()) continue;
    if (r.type == kSst) sst_out = out.size();
    // A book that had no string table gets one just before the globals end, when new texts need
    // it.
    if (r.type == kEof && new_strings && sst_record == records.size()) {
      sst_record = i;
      write_table(0);
    }
    if (r.type == kBoundSheet) {
      const auto e = std::find_if(entries.begin(), entries.end(),
                                  [&](const SheetEntry& x) { return x.record == i; });
      const size_t index = static_cast<size_t>(e - entries.begin());
      if (!keep_entry[index]) continue;
      // If all the worksheets that stay were hidden, the active one is made visible, since a
      // workbook needs a visible sheet to open on.
      if (dropping && all_hidden && new_tab[index] == active_tab)
        d[4] = static_cast<char>(d[4] & ~3);
      // The sheet's BOF position is the first field of the body. The sheets come after the
      // globals, so it can only be filled in at the end.
      fixups.push_back({Fixup::absolute32, out.size() + 4, i, u32(d, 0)});
    }
    if (dropping) {
      if (r.type == kWindow1 && d.size() >= 16) {
        // Offset 10 is the active tab, 12 the first tab shown in the tab bar and 14 the number of
        // selected tabs.
        put16(d, 10, static_cast<uint16_t>(active_tab));
        put16(d, 12, 0);
        put16(d, 14, 1);
      }
      if (r.type == kName && d.size() >= 10) {
        const uint16_t itab = u16(d, 8);
        // The sheet number of a name counts from 1, and 0 means the whole workbook. With the
        // second of three sheets dropped, a name scoped to 3 becomes scoped to 2.
        if (itab > 0 && itab <= entries.size()) {
          if (new_tab[itab - 1] < 0) continue;  // scoped to a dropped sheet
          put16(d, 8, static_cast<uint16_t>(new_tab[itab - 1] + 1));
        }
      }
      if (r.type == kSupBook && d.size() >= 4 && u16(d, 2) == 0x0401) {
        put16(d, 0, static_cast<uint16_t>(kept_count));
      }
      if (r.type == kExternSheet && d.size() >= 2 && internal_supbook &&
          !(i + 1 < globals_end && records[i + 1].type == kContinue)) {
        const uint16_t count = u16(d, 0);
        for (size_t x = 0; x < count && 2 + x * 6 + 6 <= d.size(); ++x) {
          const size_t at = 2 + x * 6;
          // References into other workbooks count the tabs of those books and must not be
          // renumbered.
          if (u16(d, at) != *internal_supbook) continue;
          // Each reference has a first and a last tab. Example: with the second of three sheets
          // dropped, 0, 1 and 2 become 0, 0xFFFF and 1, where 0xFFFF marks a deleted sheet. Values
          // past the tab list are special markers or unknown and stay.
          for (size_t side : {at + 2, at + 4}) {
            const uint16_t tab = u16(d, side);
            if (tab < entries.size()) {
              put16(d, side, new_tab[tab] < 0 ? 0xFFFF : static_cast<uint16_t>(new_tab[tab]));
            }
          }
        }
      }
      if (r.type == kTabId) {
        std::string ids;
        // One 16-bit id per tab, in tab order; the ids of kept sheets are carried over unchanged.
        for (size_t e = 0; e < entries.size() && e * 2 + 2 <= d.size(); ++e) {
          if (keep_entry[e]) ids.append(d, e * 2, 2);
        }
        d = ids;
      }
    }
    append_record(out, r.type, d);
  }

  // Join: the sheets follow the globals.
  const uint32_t base = static_cast<uint32_t>(out.size());
  // Sheet positions were counted from the start of sheets_out and become stream positions by
  // adding the length of the globals.
  for (const auto& [record, pos] : sheet_positions)
    moved.set(record, base + pos);
  for (Fixup f : sheet_fixups) {
    f.out += base;
    fixups.push_back(f);
  }
  out += sheets_out;
  // The table's count of references follows the labels the sheets now hold.
  if (sst_out) put32(out, *sst_out + 4, labels);
  // Runs after all positions are set, because fixups can point at any record of the stream.
  for (const Fixup& f : fixups) {
    if (f.kind == Fixup::absolute32) {
      put32(out, f.out, moved(f.value));
      continue;
    }
    // A row block's index: back to its first row, then from row to row to each first cell.
    const std::string_view d = records[f.record].data;
    // The first field of DBCELL is the distance back to the first ROW record of its block.
    const uint32_t old_first_row = f.value - u32(d, 0);
    const uint32_t new_dbcell = moved(f.value);
    put32(out, f.out, new_dbcell - moved(old_first_row));
    // The first cell offset counts from the end of the first ROW record: a 4-byte header and 16
    // bytes of body. Each later offset counts from the previous row's first cell, which is why the
    // anchors move along in the loop.
    uint32_t old_anchor = old_first_row + 20;
    uint32_t new_anchor = moved(old_first_row) + 20;
    for (size_t at = 4; at + 2 <= d.size(); at += 2) {
      const uint32_t old_target = old_anchor + u16(d, at);
      const uint32_t new_target = moved(old_target);
      // Old and new anchors advance together. If one row's cells grow by 12 bytes, the offset of
      // the next row grows by 12.
      put16(out, f.out + at, static_cast<uint16_t>(new_target - new_anchor));
      old_anchor = old_target;
      new_anchor = new_target;
    }
  }

  // A copy of the container, so the other streams of the file are carried over and the caller's
  // book keeps its original stream.
  CompoundFile file = book.file;
  file.entries[book.stream].data = std::move(out);
  return write_compound(file);
}

}  // namespace anonymizer::biff
