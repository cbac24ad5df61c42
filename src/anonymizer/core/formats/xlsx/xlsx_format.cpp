// The XLSX entry of the table of formats.
#include <memory>

#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/formats/xlsx/sheets.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kZipMagic = "PK";

SharedBytes normalized(const SharedBytes& raw) {
  // Shared, not copied, when nothing changes: a large workbook is held once.
  const std::map<std::string, Bytes> changed = normalized_parts(raw);
  return changed.empty() ? raw : SharedBytes(rebuild_zip(raw, changed));
}

void load_workbook(Source& source, const CancelCheck&) {
  source.book = std::make_shared<Book>(load_book(package_of(source)));
}

// Walks depth first and adds an element's own name before those of its children, so names come out
// in document order. The tag is matched with its namespace in braces, the attribute by the bare
// "name".
void collect_sheet_names(const XmlElement& element, const std::string& tag,
                         std::vector<std::string>& out) {
  if (element.tag == tag) {
    for (const auto& [name, value] : element.attrs) {
      if (name == "name") out.push_back(value);
    }
  }
  for (const XmlElement& child : element.children)
    collect_sheet_names(child, tag, out);
}

std::vector<std::string> workbook_sheet_names(const Source& source) {
  std::vector<std::string> names;
  Bytes workbook;
  // Only this one part is parsed, straight from the raw bytes, so the names are available before
  // any Book is loaded. When the part cannot be read the list is empty.
  if (!read_zip_member(source.raw, "xl/workbook.xml", workbook)) return names;
  collect_sheet_names(parse_xml_tree(workbook), std::string(SPREADSHEETML_NS) + "}sheet", names);
  return names;
}

void cell_units(const Source& source, const UnitVisitor& visit) {
  if (!source.book) return;
  for (const Cell& cell : source.book->cells) {
    if (cell.header_row) continue;
    // The unit points into the book's cells instead of copying them, so a visitor that keeps it
    // depends on the book staying alive and unchanged.
    AnalysisUnit unit{&cell.sheet.str(), &cell.ref, &cell.text, cell.role};
    // A formula cell without formula text is still visited, but only with its cell text.
    if (cell.kind == "formula" && cell.formula && !cell.formula->empty()) {
      unit.formula = &*cell.formula;
      unit.formula_writable = cell.formula_raw_equals;
    }
    visit(unit);
  }
}

// Yields one place per cell in book order, including the header rows that cell_units skips. A
// formula cell gives its formula text; when that is absent or empty it gives the cell text but
// keeps the origin "formula".
std::vector<Place> cell_places(const Source& source) {
  std::vector<Place> out;
  if (!source.book) return out;
  out.reserve(source.book->cells.size());
  for (const Cell& c : source.book->cells) {
    const bool formula = c.kind == "formula";
    const bool formula_text = formula && c.formula && !c.formula->empty();
    out.push_back(
        {c.sheet, c.ref, formula_text ? *c.formula : c.text, formula ? "formula" : "value"});
  }
  return out;
}

std::vector<Place> cell_mention_places(const Source& source) {
  std::vector<Place> out;
  if (!source.book) return out;
  for (const Cell& c : source.book->cells) {
    // Header, formula and money cells drop out here, so what remains is plain values and the
    // origin can be fixed as "value".
    if (c.header_row || c.kind == "formula" || c.role == "header" || money_role(c.role)) {
      continue;
    }
    out.push_back({c.sheet, c.ref, c.text, "value"});
  }
  return out;
}

CopyView workbook_view(const Source&, std::string_view copy, const CancelCheck&) {
  return workbook_scan_view(load_book(copy));
}

std::vector<ScaleUnit> cell_scale_units(const Source& source) {
  std::vector<ScaleUnit> out;
  if (!source.book) return out;
  const XlsxNumberFormats formats = xlsx_number_formats(package_of(source), *source.book);
  // Ineligible cells are listed too, with the result of eligible carried as a flag. The text
  // pointer leads into the source's book, which must outlive the units.
  for (const Cell& c : source.book->cells)
    out.push_back({c.sheet, c.ref, c.row, c.col, &c.text, eligible(c, formats)});
  return out;
}

std::vector<NumericColumn> cell_columns(const Source& source) {
  if (!source.book) return {};
  return columns(*source.book, xlsx_number_formats(package_of(source), *source.book));
}

Bytes write_cell_numbers(const Bytes& copy, const std::vector<NumericChange>& changes) {
  // Keyed by sheet and cell, so when two changes name the same cell the later one wins.
  std::map<CellKey, std::string> updates;
  for (const NumericChange& c : changes)
    updates[{c.sheet, c.cell}] = u32_to_utf8(c.new_text);
  return write_numbers(copy, updates);
}

Bytes select_workbook_sheets(const Bytes& raw, const std::vector<std::string>& names, bool freeze) {
  return select_xlsx(raw, names, freeze);
}

// Parses the returned file once, so that one matcher can be tried on many snapshots. The result is
// an empty matcher when the leading bytes differ or load_book raises AnonymizerError; other
// exceptions pass through.
StructureMatcher workbook_matcher(std::string_view bytes) {
  if (!bytes.starts_with(kZipMagic)) return {};
  std::shared_ptr<const Book> book;
  try {
    book = std::make_shared<const Book>(load_book(bytes));
  } catch (const AnonymizerError&) {
    return {};
  }
  // The captured pointer keeps the book alive after this function returns, and copies of the
  // matcher share it. A snapshot without "sheets" does not match.
  return [book](const Json& snapshot) {
    const auto sheets = snapshot.find("sheets");
    return sheets != snapshot.end() && json_same(*sheets, Json(book->sheet_names));
  };
}

}  // namespace

const Format& xlsx_format() {
  // Filled in on the first call and kept until the program ends, so callers may hold the
  // reference.
  static const Format format = [] {
    Format f;
    f.kind = SourceKind::xlsx;
    f.extensions = {".xlsx"};
    f.prepare_package = normalized;
    f.load = load_workbook;
    f.sheet_names = workbook_sheet_names;
    f.select_sheets = select_workbook_sheets;
    f.for_each_unit = cell_units;
    f.places = cell_places;
    f.mention_places = cell_mention_places;
    f.clean_metadata = metadata_cleaning;
    f.restore_metadata = restore_metadata;
    f.warnings = [](std::string_view copy) { return package_warnings(copy, SourceKind::xlsx); };
    f.audit_masks = true;
    // The display name's own extension keeps its letter case.
    f.copy_extension = [](const Source& source) { return name_extension(source.name); };
    f.render = _render_xlsx;
    f.scan_view = workbook_view;
    f.scale_units = cell_scale_units;
    f.numeric_columns = cell_columns;
    f.write_numbers = write_cell_numbers;
    f.restore = _restore_xlsx;
    f.compare = compare_xlsx;
    f.structure_matcher = workbook_matcher;
    return f;
  }();
  return format;
}

}  // namespace anonymizer
