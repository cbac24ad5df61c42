// XLSX workbooks as a flat list of cells with display texts and column roles. Writing splices
// new text into the XML of only the parts that change, at code-point offsets remembered while
// reading; everything else of a changed part stays character for character, and untouched ZIP
// members keep their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/shared_text.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/xml_spans.hpp"

namespace anonymizer {

// One item of the shared string table. Offsets are into the normalized part text.
struct SharedString {
  size_t index = 0;
  std::u32string text;  // every t element of the item (runs and phonetic runs), references resolved
  std::optional<size_t> simple_start;  // content of the only t element, when there is one
  std::optional<size_t> simple_end;
  size_t inner_start = 0;  // between the item's start and end tag
  size_t inner_end = 0;
  size_t xml_start = 0;  // the whole si element
  size_t xml_end = 0;
  bool self_closing = false;  // <si/>: no inner content to splice into
};

// A code-point offset into a part text. Parts are refused above 256 MB, so four bytes hold any
// offset; a workbook has as many cells as the sheets hold, and each byte saved counts.
using PartOffset = uint32_t;

// One c element of a worksheet. Offsets are into the normalized text of `part`.
struct Cell {
  SharedText<std::string> sheet;
  std::string ref;  // the r attribute, such as "B12"
  int row = 0;      // zero-based
  int col = 0;
  std::u32string text;                    // display text
  std::string kind;                       // "formula", "shared", "inline", "number" or "empty"
  std::optional<std::u32string> formula;  // unescaped; empty for a self-closing f
  SharedText<std::string> part;           // "xl/worksheets/sheet1.xml"
  std::optional<size_t> shared_index;
  PartOffset xml_start = 0;
  PartOffset xml_end = 0;
  std::optional<PartOffset> v_start;  // content of the first v element
  std::optional<PartOffset> v_end;
  std::optional<PartOffset> t_start;  // content of the only t element of an inline string
  std::optional<PartOffset> t_end;
  std::optional<PartOffset> f_start;  // formula text, when the f element has content
  std::optional<PartOffset> f_end;
  std::optional<std::string> style;  // the s attribute
  std::string role = "unknown";
  SharedText<std::u32string> header;  // trimmed title of the cell's column
  bool header_row = false;
  bool formula_raw_equals = false;      // the raw formula holds no entity or character reference
  bool formula_char_reference = false;  // the raw formula holds a character reference
  std::optional<std::string> shared_formula_id;  // si of an f with t="shared"
  std::string cached_kind;                       // the t attribute, empty when absent
};

struct Book {
  std::vector<std::string> sheet_names;  // workbook order
  std::set<std::string> hidden_sheets;   // state "hidden" or "veryHidden"
  std::vector<Cell> cells;               // sheet by sheet in workbook order, document order
  std::vector<SharedString> shared;      // by index
  std::map<std::string, std::string> layout_hashes;  // sheet -> layout fingerprint
};

// (sheet name, cell reference).
using CellKey = std::pair<std::string, std::string>;
using CellUpdates = std::map<CellKey, std::u32string>;

// Raises "xlsx-zip" (not a workbook package) and "xlsx-sheet"; parts that are not UTF-8 or not
// well-formed XML fail with Utf8Error or XmlParseError.
Book load_book(std::string_view package);

// The package with the cells' display texts (`updates`) and formulas (`formula_updates`)
// replaced. Formula cells given a text become static cells; with `sanitize_unused`, shared
// strings no cell refers to afterwards are emptied. The input itself when nothing changes.
// `book` must have been loaded from `package`. Raises "xlsx-edit" and "xlsx-strings".
// A formula whose stored text holds entity references is left as it is (its bytes are part of the
// copy), unless `reescape_formulas`: restoration writes it re-escaped, as another program that
// re-saved the workbook may have written "&quot;" where the copy had a quote. Character
// references keep a formula as it is either way.
Bytes write_updates(std::string_view package, const Book& book, const CellUpdates& updates,
                    const CellUpdates& formula_updates = {}, bool sanitize_unused = false,
                    bool reescape_formulas = false);
// The parts write_updates changes, with their new bytes (none when nothing changes), for a
// package written piece by piece (rebuild_zip_into).
std::map<std::string, Bytes> updated_parts(std::string_view package, const Book& book,
                                           const CellUpdates& updates,
                                           const CellUpdates& formula_updates, bool sanitize_unused,
                                           bool reescape_formulas = false);

// Lower-case hex SHA-256 of the uncompressed content of each named member that exists.
std::map<std::string, std::string> part_hashes(std::string_view package,
                                               const std::vector<std::string>& names);

// Every sheet name -> its cell references in document order (empty for a sheet without cells).
std::map<std::string, std::vector<std::string>> sheet_cell_refs(const Book& book);

// (sheet, reference) -> position in book.cells; the first cell wins for a repeated reference.
std::map<CellKey, size_t> cell_index(const Book& book);

// Replaces each [start, end) by its text. Edits may touch but not overlap; of two insertions
// at one place the one listed later ends up first. Raises "xlsx-edit".
std::u32string _apply_edits(std::u32string_view text, std::vector<XmlEdit> edits);

// The texts the model reads: members "xl/...xml" (namespace-normalized) and "xl/...rels",
// decoded as UTF-8. Offsets of cells and shared strings refer to these texts.
std::map<std::string, std::u32string> _part_texts(std::string_view package);

// The cell's whole c element as written in its part.
std::u32string cell_element_text(const std::map<std::string, std::u32string>& parts,
                                 const Cell& cell);

// A fingerprint of the sheet part that ignores cell values but not rows, cell positions,
// styles or anything outside the cells.
std::string _sheet_layout_hash(std::u32string_view part_text);

}  // namespace anonymizer
