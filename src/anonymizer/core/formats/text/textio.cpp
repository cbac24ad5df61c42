/*
 * Converts file bytes to code points and back, and CSV text to rows and back. decode_bytes chooses
 * the encoding by byte order mark, then by UTF-8 validity, then falls back to Windows-1251; the
 * name it returns is what encode_text needs to write the same form again. read_csv decodes,
 * detects line ending and delimiter, and parses; load_csv adds a role and a reference for each
 * field. dump_csv writes rows with the settings kept in the table. Characters that do not fit an
 * encoding throw instead of being replaced.
 */
#include "anonymizer/core/formats/text/textio.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "anonymizer/core/detect/headers.hpp"

namespace anonymizer {
namespace {

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. 0x98 is undefined (0).
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
};

// Byte 0xCF gives 0x0410 + 15 = U+041F, and 0xB9 reads entry 57, U+2116. Zero comes back both for
// byte 0 and for the undefined 0x98, so a caller must look at the byte to tell them apart.
char32_t cp1251_char(unsigned char b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kCp1251High[b - 0x80];
}

// Derived from cp1251_char, so the two directions cannot disagree. The undefined byte is left out,
// or U+0000 would map to it. ASCII is not in the table and must be handled before the lookup.
const std::unordered_map<char32_t, unsigned char>& cp1251_reverse() {
  static const auto table = [] {
    std::unordered_map<char32_t, unsigned char> m;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char32_t c = cp1251_char(static_cast<unsigned char>(b));
      if (c != 0) m.emplace(c, static_cast<unsigned char>(b));
    }
    return m;
  }();
  return table;
}

std::string hex_byte(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// Python-style line boundaries: the first line of a text ends at the first of these.
bool is_line_boundary(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

using Records = std::vector<std::vector<std::u32string>>;

// Splits a CSV text into records. Quoted fields keep delimiters, quotes ("" -> ") and line
// breaks as data; outside quotes a record ends at LF, optionally after CRs. A quote that is
// never closed is refused: read to the end of the text, the copy would gain a closing quote.
Records parse_csv(std::u32string_view text, char32_t delimiter) {
  Records records;
  std::vector<std::u32string> record;
  std::u32string field;
  bool in_record = false;   // a record has started (a blank line yields an empty record)
  bool field_start = true;  // only a quote that opens a field starts a quoted part
  size_t line = 1;
  size_t i = 0;
  const size_t n = text.size();
  auto end_field = [&] {
    record.push_back(std::move(field));
    // A moved-from string has unspecified content, so it is cleared before the next field is
    // collected.
    field.clear();
    field_start = true;
  };
  // Closing the field here as well gives "a;" two fields, the second empty. A blank line never
  // sets in_record and becomes a record with no fields, which dump_csv writes as a blank line
  // again.
  auto end_record = [&] {
    if (in_record) end_field();
    records.push_back(std::move(record));
    record.clear();
    in_record = false;
    field_start = true;
  };
  while (i < n) {
    const char32_t c = text[i];
    if (c == U'\r' || c == U'\n') {
      // CRs directly before an LF belong to the line end, so "a\r\r\n" closes one record. CRs that
      // end the text are accepted too; before any other character they are refused.
      size_t j = i;
      while (j < n && text[j] == U'\r')
        ++j;
      if (j < n && text[j] != U'\n') {
        throw CsvFormatError("CSV-файл не прочитан: в строке " + std::to_string(line) +
                             " символ возврата каретки (CR) без перевода строки вне кавычек. "
                             "Сохраните файл с концами строк LF или CRLF.");
      }
      end_record();
      i = j < n ? j + 1 : j;
      ++line;
      continue;
    }
    // Set by a delimiter or a quote as well as by plain text. A line holding just "" is therefore
    // a record with one empty field, unlike a blank line.
    in_record = true;
    if (c == U'"' && field_start) {
      // Stays false after the closing quote, so what follows is plain data of the same field:
      // "ab"c reads as abc. For the same reason the quote in 5" is literal.
      field_start = false;
      // Quoted part of the field: runs to the closing quote that is not doubled.
      const size_t opened = line;
      bool closed = false;
      ++i;
      while (i < n) {
        if (text[i] == U'"') {
          if (i + 1 < n && text[i + 1] == U'"') {
            field += U'"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        // Line feeds inside quotes are counted too, so a later error names the line of the file
        // and not the number of the record.
        if (text[i] == U'\n') ++line;
        field += text[i++];
      }
      if (!closed) {
        throw CsvFormatError("CSV-файл не прочитан: кавычка, открытая в строке " +
                             std::to_string(opened) +
                             ", не закрыта до конца файла. Исправьте файл и добавьте его снова.");
      }
      continue;
    }
    if (c == delimiter) {
      end_field();
      ++i;
      continue;
    }
    field_start = false;
    field += c;
    ++i;
  }
  // Closes a last record that has no line ending. After a final line ending no record is open, so
  // no empty one is added.
  if (in_record) end_record();
  return records;
}

// These are the characters parse_csv gives a meaning to. Other text reads back the same without
// quotes, outer spaces included; a lone empty field is handled in dump_csv.
bool needs_quotes(std::u32string_view field, char32_t delimiter) {
  return std::any_of(field.begin(), field.end(), [&](char32_t c) {
    return c == delimiter || c == U'"' || c == U'\r' || c == U'\n';
  });
}
}  // namespace

namespace {

constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
// The explicit length keeps the zero bytes, at which a plain literal would end. The big-endian
// mark below would then be empty, and every text starts with an empty prefix.
constexpr std::string_view kUtf32LeBom = std::string_view("\xFF\xFE\x00\x00", 4);
constexpr std::string_view kUtf32BeBom = std::string_view("\x00\x00\xFE\xFF", 4);
// Where a zero byte is looked for: text without a byte order mark never holds one, while
// UTF-16 without a mark has one in nearly every other byte of Latin text and digits.
constexpr size_t kZeroProbe = 4096;

// UTF-16 code units after the mark, strictly: an odd length or a lone surrogate is refused.
std::u32string utf16_to_u32(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) {
    throw TextCodecError("Файл с меткой UTF-16 обрывается посреди символа");
  }
  // The bytes go through unsigned char because a negative char would spread its sign bits over the
  // whole unit. The caller makes sure that i + 1 is in range.
  const auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little_endian ? a | (b << 8) : (a << 8) | b);
  };
  std::u32string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // A low half met here has no high half before it, since valid pairs are consumed whole below.
    // The position in the message is a byte offset counted after the mark.
    if (u >= 0xDC00 && u <= 0xDFFF) {
      throw TextCodecError("Файл с меткой UTF-16 содержит неверный символ в позиции " +
                           std::to_string(i));
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Zero stands for a text that ends after the high half. It lies outside the low range, so
      // the next test refuses it.
      const char32_t low = i + 3 < bytes.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        throw TextCodecError("Файл с меткой UTF-16 содержит неверный символ в позиции " +
                             std::to_string(i));
      }
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step then passes over
      // the low half.
      text += 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
      continue;
    }
    text += u;
  }
  return text;
}

// Starts with the mark, because decode_bytes recognizes UTF-16 by its mark alone. The reserved
// size is a lower bound: characters above U+FFFF take four bytes.
Bytes u32_to_utf16(std::u32string_view text, bool little_endian) {
  Bytes out(little_endian ? kUtf16LeBom : kUtf16BeBom);
  out.reserve(2 + text.size() * 2);
  const auto put = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // A lone surrogate must not be written: utf16_to_u32 would refuse the result or join it with
    // its neighbour into another character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      throw TextCodecError("Символ в позиции " + std::to_string(i) +
                           " нельзя записать в кодировке UTF-16");
    }
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D and lower ten bits 0x200 give D83D
      // DE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

}  // namespace

DecodedText decode_bytes(std::string_view bytes) {
  // Has to come before the UTF-16 tests: the little-endian UTF-32 mark begins with FF FE, the
  // UTF-16 mark, and such a file would be read as UTF-16 full of zero characters.
  if (bytes.starts_with(kUtf32LeBom) || bytes.starts_with(kUtf32BeBom)) {
    throw TextCodecError(
        "Текст в кодировке UTF-32 не поддерживается. Сохраните файл в UTF-8, UTF-16 или "
        "Windows-1251.");
  }
  if (bytes.starts_with(kUtf16LeBom)) return {utf16_to_u32(bytes.substr(2), true), "utf-16-le"};
  if (bytes.starts_with(kUtf16BeBom)) return {utf16_to_u32(bytes.substr(2), false), "utf-16-be"};
  // Has to come after the UTF-16 tests, whose texts hold zero bytes by nature. A zero byte beyond
  // the probed part passes this test.
  if (bytes.substr(0, kZeroProbe).find('\0') != std::string_view::npos) {
    throw TextCodecError(
        "Файл похож на текст UTF-16 без метки порядка байтов или на двоичный файл. Сохраните "
        "его в UTF-8, UTF-16 с меткой или Windows-1251.");
  }
  // The mark leaves the text but stays in the encoding name, so encode_text writes it back.
  // Invalid bytes after it are an error at once, with no fallback to Windows-1251.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    try {
      return {utf8_to_u32(bytes.substr(3)), "utf-8-sig"};
    } catch (const Utf8Error& e) {
      throw TextCodecError(std::string("Файл с меткой UTF-8 содержит неверные байты: ") + e.what());
    }
  }
  // Tried before Windows-1251, which accepts nearly any bytes and would turn valid UTF-8 into
  // wrong letters. Pure ASCII, and an empty file, end here as well.
  if (is_valid_utf8(bytes)) return {utf8_to_u32(bytes), "utf-8"};
  // Mostly UTF-8 with a damaged byte: read as Windows-1251 every name would turn to noise the
  // detector never finds, and the copy would keep them all.
  const Utf8Profile profile = utf8_profile(bytes);
  // The file is refused when valid_high is more than half of high: 6 of 10 gives 12 > 10 and
  // throws, while 5 of 10 goes on to Windows-1251.
  if (profile.first_invalid && profile.valid_high * 2 > profile.high) {
    throw TextCodecError("Файл в кодировке UTF-8 повреждён: байт " +
                         hex_byte(static_cast<unsigned char>(bytes[*profile.first_invalid])) +
                         " в позиции " + std::to_string(*profile.first_invalid) +
                         " не является частью символа. Исправьте файл или сохраните его заново "
                         "в UTF-8.");
  }
  std::u32string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char32_t c = cp1251_char(static_cast<unsigned char>(bytes[i]));
    // The second test lets a real zero byte through, for which cp1251_char returns 0 too.
    if (c == 0 && bytes[i] != '\0') {
      throw TextCodecError("Кодировка не распознана: файл не в UTF-8, а байт " +
                           hex_byte(static_cast<unsigned char>(bytes[i])) + " в позиции " +
                           std::to_string(i) + " не определён в Windows-1251");
    }
    text += c;
  }
  return {std::move(text), "cp1251"};
}

// Accepts the names decode_bytes returns and throws for others. The same characters come out in
// the same encoding, mark included.
Bytes encode_text(std::u32string_view text, std::string_view encoding) {
  if (encoding == "utf-8" || encoding == "utf-8-sig") {
    try {
      std::string out = encoding == "utf-8-sig" ? "\xEF\xBB\xBF" : "";
      out += u32_to_utf8(text);
      return out;
    } catch (const Utf8Error& e) {
      throw TextCodecError(std::string("Текст нельзя записать в UTF-8: ") + e.what());
    }
  }
  if (encoding == "utf-16-le" || encoding == "utf-16-be") {
    return u32_to_utf16(text, encoding == "utf-16-le");
  }
  if (encoding == "cp1251") {
    const auto& reverse = cp1251_reverse();
    Bytes out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char32_t c = text[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      // U+20AC finds byte 0x88; U+00E9 has no entry and throws, so a character is never silently
      // swapped for another.
      const auto it = reverse.find(c);
      if (it == reverse.end()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
        throw TextCodecError(std::string("Символ ") + buf + " в позиции " + std::to_string(i) +
                             " нельзя записать в кодировке Windows-1251");
      }
      out += static_cast<char>(it->second);
    }
    return out;
  }
  throw TextCodecError("Неизвестная кодировка: " + std::string(encoding));
}

// One CRLF anywhere decides, even inside a quoted field. A table with mixed endings is therefore
// written back with CRLF after each record, while line breaks inside fields stay as they were.
std::string _newline(std::u32string_view text) {
  return text.find(U"\r\n") != std::u32string_view::npos ? "\r\n" : "\n";
}

TxtFile load_txt(std::string_view bytes) {
  DecodedText d = decode_bytes(bytes);
  // Read before the text is moved into the result.
  std::string nl = _newline(d.text);
  return {std::move(d.text), std::move(d.encoding), std::move(nl)};
}

std::string column_letter(int index) {
  std::string out;
  // There is no zero digit, hence the n - 1 in both places. Index 25 gives "Z"; index 27 starts
  // with n = 28, yields B, then n = 1 yields A: "AB". The wider type keeps index + 1 from
  // overflowing.
  for (long long n = static_cast<long long>(index) + 1; n > 0; n = (n - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return out;
}

std::optional<std::pair<size_t, size_t>> cell_position(std::string_view ref) {
  size_t letters = 0;
  while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z')
    ++letters;
  // With at most 7 letters and 18 digits neither number overflows a 64-bit size_t. Refusing a
  // leading zero keeps row - 1 from wrapping and leaves each cell one spelling: "B0" and "B01" are
  // both refused.
  if (letters == 0 || letters > 7 || letters == ref.size() || ref[letters] == '0' ||
      ref.size() - letters > 18) {
    return std::nullopt;
  }
  size_t col = 0;
  for (size_t i = 0; i < letters; ++i)
    col = col * 26 + static_cast<size_t>(ref[i] - 'A' + 1);
  size_t row = 0;
  for (size_t i = letters; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<size_t>(ref[i] - '0');
  }
  // "AB12" gives column 1 * 26 + 2 = 28 and row 12, returned as (11, 27): row first, both from
  // zero.
  return std::pair<size_t, size_t>(row - 1, col - 1);
}

std::string _delimiter(std::u32string_view text) {
  // Only the first line is counted, delimiters inside its quotes included.
  const auto end = std::find_if(text.begin(), text.end(), is_line_boundary);
  const std::u32string_view first = text.substr(0, static_cast<size_t>(end - text.begin()));
  constexpr std::array<char32_t, 3> kCandidates = {U';', U',', U'\t'};
  char32_t best = U',';
  long best_count = 0;
  for (char32_t d : kCandidates) {
    const long count = std::count(first.begin(), first.end(), d);
    // Strictly greater, so a tie keeps the earlier candidate: "a;b,c" has one of each and gives
    // the semicolon. A line with none of them gives the comma.
    if (count > best_count) {
      best = d;
      best_count = count;
    }
  }
  return u32_to_utf8(std::u32string(1, best));
}

void for_each_cell_role(const SheetRows& rows, const CellRoleVisitor& visit) {
  const SheetRoles roles = roles_for_sheet(rows);
  // Each title is wrapped once and then handed to all cells of its column.
  std::map<int, SharedText<std::u32string>> titles;
  for (const auto& [col, title] : roles.titles)
    titles.emplace(col, title);
  const SharedText<std::u32string> untitled;
  const std::string header = "header";
  const std::string unknown = "unknown";
  for (const SheetRows::Row& row : rows.rows()) {
    const bool is_header = roles.header_row && *roles.header_row == row.index;
    for (const SheetRows::Cell& cell : row.cells) {
      // Header cells carry no title, and the true flag lets visitors tell them from data.
      if (is_header) {
        visit(cell, {header, untitled, true});
        continue;
      }
      const auto role = roles.roles.find(cell.col);
      const std::string& column = role != roles.roles.end() ? role->second : unknown;
      const auto title = titles.find(cell.col);
      const SharedText<std::u32string>& titled = title != titles.end() ? title->second : untitled;
      // A label in the cell to the left ("ИНН | 7722…") types the value, as in workbooks.
      const SheetRows::Cell* left = column == unknown ? row.find(cell.col - 1) : nullptr;
      // Set only when the column has no known role, so a typed column wins over a label beside the
      // cell.
      if (left) {
        const std::string label = label_role(left->text);
        // Labels of other kinds are ignored and the cell stays "unknown".
        if (label.starts_with("id:")) {
          visit(cell, {label, titled, false});
          continue;
        }
      }
      visit(cell, {column, titled, false});
    }
  }
}

// Adds to the end of out and keeps what is there, so several sheets can be gathered in one list.
void append_units(const std::string& sheet, const SheetRows& rows, std::vector<TextUnit>& out) {
  const SharedText<std::string> shared_sheet(sheet);
  for_each_cell_role(rows, [&](const SheetRows::Cell& cell, const CellRole& role) {
    TextUnit unit;
    unit.sheet = shared_sheet;
    // The reference counts rows from one, while unit.row stays zero-based: row 0, column 2 is
    // "C1".
    unit.ref = column_letter(cell.col) + std::to_string(cell.row + 1);
    unit.row = cell.row;
    unit.col = cell.col;
    unit.text = cell.text;
    unit.role = role.role;
    unit.header = role.header;
    unit.header_row = role.header_row;
    out.push_back(std::move(unit));
  });
}

// Empty fields get a cell too, so they can be addressed and given a role; a record without fields
// gives none. Cells come in row order, then by column.
SheetRows sheet_rows(const std::vector<std::vector<std::u32string>>& rows) {
  std::vector<SheetRows::Cell> cells;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c)
      cells.push_back({static_cast<int>(r), static_cast<int>(c), rows[r][c]});
  }
  return SheetRows(std::move(cells));
}

void append_units(const std::string& sheet, const std::vector<std::vector<std::u32string>>& rows,
                  std::vector<TextUnit>& out) {
  append_units(sheet, sheet_rows(rows), out);
}

TableFile read_csv(std::string_view bytes) {
  DecodedText decoded = decode_bytes(bytes);
  TableFile table;
  table.encoding = std::move(decoded.encoding);
  // Line ending and delimiter are taken from the whole text first, because the parsed rows no
  // longer show them.
  table.newline = _newline(decoded.text);
  table.delimiter = _delimiter(decoded.text);
  // _delimiter returns one ASCII character, so the first byte is all of it. The units are left
  // empty.
  table.rows = parse_csv(decoded.text, static_cast<char32_t>(table.delimiter[0]));
  return table;
}

TableFile load_csv(std::string_view bytes) {
  TableFile table = read_csv(bytes);
  append_units("", table.rows, table.units);
  return table;
}

// Writes the rows passed in and never reads table.rows, so changed rows can be saved with the
// settings of the file they came from.
Bytes dump_csv(const TableFile& table, const std::vector<std::vector<std::u32string>>& rows) {
  const std::u32string delimiter = utf8_to_u32(table.delimiter);
  const std::u32string newline = utf8_to_u32(table.newline);
  const char32_t delim = delimiter.empty() ? U',' : delimiter[0];
  std::u32string text;
  for (const auto& record : rows) {
    // Written as a blank line, this record would read back with no fields instead of one, and the
    // row widths would differ.
    if (record.size() == 1 && record[0].empty()) {
      text += U"\"\"";
    } else {
      for (size_t i = 0; i < record.size(); ++i) {
        if (i > 0) text += delimiter;
        const std::u32string& field = record[i];
        // Quotes are added by need, not remembered: a field quoted in the source without cause
        // comes out bare. With a semicolon as delimiter, a;"b becomes "a;""b".
        if (!needs_quotes(field, delim)) {
          text += field;
          continue;
        }
        text += U'"';
        for (char32_t c : field) {
          if (c == U'"') text += U'"';
          text += c;
        }
        text += U'"';
      }
    }
    // The last record gets a line ending too, even if the source had none.
    text += newline;
  }
  return encode_text(text, table.encoding);
}

}  // namespace anonymizer
