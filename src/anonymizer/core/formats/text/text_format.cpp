// The TXT and CSV entries of the table of formats.
#include <memory>

#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"

namespace anonymizer {
namespace {

// Serves as the sheet and cell of a whole text. Units carry pointers to their strings, so this has
// to be an object that outlives the visit, not a temporary.
const std::string kNone;

// ---- TXT: the whole file is one text ----

void load_text(Source& source, const CancelCheck&) {
  TxtFile txt = load_txt(source.raw);
  source.text = std::move(txt.text);
  source.encoding = std::move(txt.encoding);
  source.newline = std::move(txt.newline);
}

void text_units(const Source& source, const UnitVisitor& visit) {
  // The visitor gets a pointer into source.text, valid only while the source keeps that text.
  if (source.text) visit({&kNone, &kNone, &*source.text, "unknown"});
}

std::vector<Place> text_places(const Source& source) {
  if (!source.text) return {};
  return {{"", "", *source.text, "value"}};
}

CopyView text_view(const Source&, std::string_view copy, const CancelCheck&) {
  // Decodes the copy's own bytes, so the view shows what was written and not the text held by the
  // source.
  return {{{"", "", load_txt(copy).text, "unknown"}}, {}};
}

RestoredContent restore_text(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge, const CancelCheck&) {
  return _restore_txt(bytes, snapshot, records, aliases, acknowledge);
}

// ---- CSV: one unit per field ----

void load_table(Source& source, const CancelCheck&) {
  // Shared ownership: copies of the source point at one table instead of duplicating its rows.
  source.table = std::make_shared<TableFile>(load_csv(source.raw));
  source.encoding = source.table->encoding;
  source.newline = source.table->newline;
}

void table_units(const Source& source, const UnitVisitor& visit) {
  if (!source.table) return;
  for (const TextUnit& unit : source.table->units) {
    // Header cells are skipped here, although table_places lists them.
    if (!unit.header_row) visit({&unit.sheet.str(), &unit.ref, &unit.text, unit.role});
  }
}

std::vector<Place> table_places(const Source& source) {
  std::vector<Place> out;
  if (!source.table) return out;
  out.reserve(source.table->units.size());
  for (const TextUnit& u : source.table->units)
    out.push_back({u.sheet, u.ref, u.text, "value"});
  return out;
}

std::vector<Place> table_mention_places(const Source& source) {
  std::vector<Place> out;
  if (!source.table) return out;
  for (const TextUnit& u : source.table->units) {
    // Narrower than table_places: header cells and the roles accepted by money_role give no
    // mention place.
    if (u.header_row || u.role == "header" || money_role(u.role)) continue;
    out.push_back({u.sheet, u.ref, u.text, "value"});
  }
  return out;
}

CopyView table_view(const Source&, std::string_view copy, const CancelCheck&) {
  TableFile table = read_csv(copy);
  // Roles first (a label reads the cell on its left), then the texts move into the places: a
  // large register is not held twice.
  struct Placed {
    int row;
    int col;
    std::string role;
  };
  // The role is copied for each cell because a role taken from a label lives in a local string of
  // for_each_cell_role and ends with that step.
  std::vector<Placed> placed;
  for_each_cell_role(sheet_rows(table.rows),
                     [&](const SheetRows::Cell& cell, const CellRole& role) {
                       if (!role.header_row) placed.push_back({cell.row, cell.col, role.role});
                     });
  CopyView view;
  view.places.reserve(placed.size());
  for (Placed& p : placed) {
    // The zero-based position becomes a reference: row 4, column 2 gives "C5". Each cell was
    // visited once, so no field is moved out twice.
    view.places.push_back(
        {"", column_letter(p.col) + std::to_string(p.row + 1),
         std::move(table.rows[static_cast<size_t>(p.row)][static_cast<size_t>(p.col)]),
         std::move(p.role)});
  }
  return view;
}

// Header and ineligible cells are passed on too, with the answer of eligible() beside them. Each
// entry points at the text in the source's table, which must outlive the result.
std::vector<ScaleUnit> table_scale_units(const Source& source) {
  std::vector<ScaleUnit> out;
  if (!source.table) return out;
  for (const TextUnit& u : source.table->units)
    out.push_back({u.sheet, u.ref, u.row, u.col, &u.text, eligible(u)});
  return out;
}

std::vector<NumericColumn> table_columns(const Source& source) {
  if (!source.table) return {};
  return columns(source.table->units);
}

Bytes write_table_numbers(const Bytes& copy, const std::vector<NumericChange>& changes) {
  TableFile table = read_csv(copy);
  // Leaves table without its rows. That is fine for dump_csv, which writes the rows it is given
  // and takes only delimiter, line ending and encoding from the table.
  std::vector<std::vector<std::u32string>> rows = std::move(table.rows);
  // The checked at() throws std::out_of_range for a position the copy does not have, so no write
  // lands outside the rows. Nothing is returned in that case, even if earlier changes were
  // applied.
  for (const NumericChange& c : changes)
    rows.at(c.row).at(c.col) = c.new_text;
  return dump_csv(table, rows);
}

RestoredContent restore_table(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck&) {
  return _restore_csv(bytes, snapshot, records, aliases, acknowledge);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// language makes this first initialization thread-safe.
const Format& txt_format() {
  static const Format format = [] {
    Format f;
    f.kind = SourceKind::txt;
    f.extensions = {".txt"};
    f.load = load_text;
    f.for_each_unit = text_units;
    f.places = text_places;
    // A single text has no header or amount cells to leave out, so the same places serve for
    // mentions.
    f.mention_places = text_places;
    f.whole_text = true;
    f.copy_extension = [](const Source&) { return std::string(".txt"); };
    f.render = _render_txt;
    f.scan_view = text_view;
    f.restore = restore_text;
    return f;
  }();
  return format;
}

const Format& csv_format() {
  static const Format format = [] {
    Format f;
    f.kind = SourceKind::csv;
    f.extensions = {".csv"};
    f.load = load_table;
    f.for_each_unit = table_units;
    f.places = table_places;
    f.mention_places = table_mention_places;
    f.copy_extension = [](const Source&) { return std::string(".csv"); };
    f.render = _render_csv;
    f.scan_view = table_view;
    // The three number entries, here and in the next two lines, are set for CSV alone; TXT leaves
    // them at their defaults, as CSV does with whole_text.
    f.scale_units = table_scale_units;
    f.numeric_columns = table_columns;
    f.write_numbers = write_table_numbers;
    f.restore = restore_table;
    return f;
  }();
  return format;
}

}  // namespace anonymizer
