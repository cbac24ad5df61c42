/*
 * Turns a legacy XLS workbook into text units and writes changed copies of it. load_xls parses the
 * bytes, refuses formulas, renders the cells to text and has append_units build the units, while a
 * map from (sheet name, reference) to position ties each unit to its stored cell. write_xls
 * follows that map to turn named updates into writes by sheet index, row and column. select_xls
 * loads the workbook, checks the names and writes a copy with just the chosen sheets. The parsed
 * book is held by a shared pointer, so copies of an XlsFile refer to one book.
 */
#include "anonymizer/core/formats/xls/xls.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "anonymizer/core/base/errors.hpp"

namespace anonymizer {
namespace {

constexpr const char* kReadMessage =
    "Не удалось прочитать XLS. Возможно, файл повреждён или защищён паролем.";

[[noreturn]] void read_failed() {
  throw AnonymizerError(kReadMessage, errc::kXlsRead);
}

// The parser's own error and a std::length_error both end as the one read error; other exceptions
// pass through.
biff::Book open_book(std::string_view bytes) {
  try {
    return biff::read_book(bytes);
  } catch (const biff::ReadError&) {
    read_failed();
  } catch (const std::length_error&) {
    read_failed();
  }
}

// Merges, rows and columns are stored as plain arrays without field names, so the order of their
// elements is part of the snapshot format.
Json layout_of(const biff::Sheet& sheet) {
  Json merged = Json::array();
  for (const biff::Merge& m : sheet.merged)
    merged.push_back(Json::array({m.first_row, m.row_after, m.first_col, m.col_after}));
  Json rows = Json::array();
  for (const biff::RowInfo& r : sheet.row_info)
    rows.push_back(Json::array({r.index, r.height, r.hidden, r.outline}));
  Json cols = Json::array();
  for (const biff::ColInfo& c : sheet.col_info)
    cols.push_back(Json::array({c.index, c.width, c.hidden, c.outline}));
  return Json{{"nrows", sheet.row_count},
              {"ncols", sheet.col_count},
              {"visibility", sheet.visibility},
              {"merged", merged},
              {"rows", rows},
              {"cols", cols}};
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Shortest text that reads back as the same double, with ".0" on integral values.
std::string shortest(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // The search also covers exponents and the n of inf and nan: 12 becomes 12.0, while 1e+30 and
  // inf stay as they are.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

const biff::Cell& XlsFile::cell(const XlsCellAt& at) const {
  // The position must come from this file's own cells map, since one taken from another workbook
  // could point to a different sheet or to none.
  return book->sheets[at.sheet].cells.at({at.row, at.col});
}

std::vector<std::string> XlsFile::sheet_names() const {
  std::vector<std::string> out;
  for (const biff::Sheet& s : book->sheets)
    out.push_back(s.name);
  return out;
}

std::u32string _cell_text(const biff::Cell& cell, bool date1904) {
  using biff::CellType;
  switch (cell.type) {
    case CellType::empty:
    case CellType::blank:
      return {};
    case CellType::text:
      return cell.text;
    case CellType::boolean:
      return cell.value != 0 ? U"ИСТИНА" : U"ЛОЖЬ";
    case CellType::error:
      // An error cell is shown as its stored code, so a value of 42 reads "42".
      return utf8_to_u32(std::to_string(static_cast<int>(cell.value)));
    case CellType::date:
      // The day count depends on the workbook's date1904 flag. A serial without a calendar date
      // falls through and is shown as a plain number.
      if (const auto d = biff::serial_date(cell.value, date1904)) {
        const auto [y, mo, day, h, mi, s] = *d;
        char year[16];
        std::snprintf(year, sizeof year, "%04d", y);
        std::string out = two(day) + "." + two(mo) + "." + year;
        // Midnight leaves the time out: 05.03.2024, but 05.03.2024 14:30:00 for half past two.
        if (h || mi || s) out += " " + two(h) + ":" + two(mi) + ":" + two(s);
        return utf8_to_u32(out);
      }
      [[fallthrough]];
    case CellType::number: {
      const double v = cell.value;
      if (std::isfinite(v) && v == std::floor(v)) {
        // The largest double has 309 digits in this notation, so 400 bytes hold any integral value
        // with its sign.
        char buf[400];
        // Negative zero compares equal to zero and is replaced, so the text is never "-0".
        std::snprintf(buf, sizeof buf, "%.0f", v == 0 ? 0.0 : v);
        return utf8_to_u32(buf);
      }
      char buf[64];
      // Fifteen digits hide binary rounding: 0.30000000000000004 reads 0.3. Infinities and nan are
      // printed here too.
      std::snprintf(buf, sizeof buf, "%.15g", v);
      return utf8_to_u32(buf);
    }
  }
  return {};
}

// Error cells count as text here although xls_raw_value gives their code, so write_xls puts such a
// value back as text.
std::string xls_value_type(const biff::Cell& cell) {
  switch (cell.type) {
    case biff::CellType::number:
      return "number";
    case biff::CellType::date:
      return "date";
    case biff::CellType::boolean:
      return "boolean";
    default:
      return "text";
  }
}

// Keeps the full precision that _cell_text rounds away, so write_xls can parse a number back to
// the same double.
std::string xls_raw_value(const biff::Cell& cell) {
  switch (cell.type) {
    case biff::CellType::number:
    case biff::CellType::date:
      return shortest(cell.value);
    case biff::CellType::boolean:
      return cell.value != 0 ? "1" : "0";
    case biff::CellType::error:
      return std::to_string(static_cast<int>(cell.value));
    default:
      return u32_to_utf8(cell.text);
  }
}

bool _has_formula_records(const biff::Book& book) {
  // An index past the entries means there is no workbook stream, which has to be ruled out before
  // its bytes are asked for.
  if (book.stream >= book.file.entries.size()) {
    throw AnonymizerError("Не удалось проверить структуру XLS", errc::kXlsStream);
  }
  return biff::has_formula_records(book.stream_bytes());
}

XlsFile load_xls(std::string_view bytes) {
  auto book = std::make_shared<biff::Book>(open_book(bytes));
  // The check is part of each load, so copies that are written and read back go through it as
  // well.
  if (_has_formula_records(*book)) {
    throw AnonymizerError(
        "В XLS найдены формулы. Эта версия не может безопасно пересохранить такие книги без "
        "риска заменить формулы их вычисленными значениями. Сохраните файл как XLSX и "
        "повторите обработку.",
        errc::kXlsFormulas);
  }
  XlsFile file;
  file.book = book;
  for (size_t s = 0; s < book->sheets.size(); ++s) {
    const biff::Sheet& sheet = book->sheets[s];
    std::vector<std::pair<std::pair<int, int>, std::u32string>> texts;
    texts.reserve(sheet.cells.size());
    for (const auto& [at, cell] : sheet.cells)
      texts.emplace_back(at, _cell_text(cell, book->date1904));
    // All sheets share one vector of units. If the first sheet gave 3 units, the second one's
    // start at index 3, and the loop below maps just those.
    const size_t first = file.units.size();
    append_units(sheet.name, SheetRows::owning(std::move(texts)), file.units);
    for (size_t i = first; i < file.units.size(); ++i) {
      const TextUnit& unit = file.units[i];
      // The first position stays if a key comes up again, as texts_of does for the texts.
      file.cells.try_emplace({sheet.name, unit.ref}, XlsCellAt{s, unit.row, unit.col});
    }
    file.layout[sheet.name] = layout_of(sheet);
  }
  return file;
}

// All updates are converted before the book is written, so one unknown cell or bad number stops
// the call with no bytes produced.
Bytes write_xls(const XlsFile& file, const std::map<XlsKey, XlsValue>& updates) {
  biff::Updates writes;
  for (const auto& [key, value] : updates) {
    const auto at = file.cells.find(key);
    if (at == file.cells.end()) {
      throw AnonymizerError("Ячейка XLS больше не найдена", errc::kXlsCell);
    }
    biff::NewValue v;
    if (value.value_type == "number" || value.value_type == "date") {
      double number = 0;
      const std::string& raw = value.raw_value;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
      // The whole string must be a number: "12.0" passes, while an empty string, "12,5" and "12 "
      // are refused.
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        throw AnonymizerError("Не удалось сохранить XLS с форматированием", errc::kXlsWrite);
      }
      v.kind = biff::NewValue::Kind::number;
      v.number = number;
    } else if (value.value_type == "boolean") {
      v.kind = biff::NewValue::Kind::boolean;
      v.flag = value.raw_value == "1";
    } else {
      // Any other value type lands here, where raw_value is ignored and the kind keeps its
      // default.
      v.text = value.text;
    }
    writes[{at->second.sheet, at->second.row, at->second.col}] = std::move(v);
  }
  // Errors that already carry a code pass unchanged; any other standard exception becomes the
  // write error.
  try {
    return biff::write_book(*file.book, writes);
  } catch (const AnonymizerError&) {
    throw;
  } catch (const std::exception&) {
    throw AnonymizerError("Не удалось сохранить XLS с форматированием", errc::kXlsWrite);
  }
}

Bytes select_xls(std::string_view bytes, const std::vector<std::string>& names) {
  const XlsFile file = load_xls(bytes);
  const std::vector<std::string> available = file.sheet_names();
  const std::set<std::string> wanted(names.begin(), names.end());
  // Starts false for an empty list, so choosing nothing is refused just like an unknown name.
  bool known = !names.empty();
  for (const std::string& name : names)
    known = known && std::find(available.begin(), available.end(), name) != available.end();
  if (!known) {
    throw AnonymizerError("Выберите хотя бы один существующий лист", errc::kSheetSelection);
  }
  // The names are known and the set drops repeats, so equal sizes mean that no sheet was left out.
  // For sheets A and B, the list A, B, A gives 2 and 2, and the input is returned byte for byte.
  if (wanted.size() == available.size()) return Bytes(bytes);
  biff::SheetChoice choice;
  // One flag per sheet in workbook order, so the order of the request does not matter: C, A out of
  // A, B, C gives true, false, true.
  for (const std::string& name : available)
    choice.keep.push_back(wanted.contains(name));
  try {
    return biff::write_book(*file.book, {}, choice);
  } catch (const std::exception&) {
    throw AnonymizerError("Не удалось сохранить XLS с форматированием", errc::kXlsWrite);
  }
}

}  // namespace anonymizer
