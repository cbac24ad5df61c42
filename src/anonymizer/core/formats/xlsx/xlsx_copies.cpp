/*
 * Turns the findings of a loaded workbook into an anonymized copy, measures that copy as a JSON
 * snapshot, and later compares or restores a returned workbook against it. Rendering first builds
 * per-cell replacements together with the records that undo them, writes the changed package to a
 * file, then reads that file back for the snapshot. Comparison measures the returned bytes in the
 * same way and sets the two snapshots side by side. Restoration starts with that comparison and
 * goes on only if the differences are not critical or the caller acknowledges them. Cells are
 * identified throughout by sheet name and reference, and the records made while rendering are what
 * restoration replays.
 */
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/package_bundle.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/formats/xlsx/sheets.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// Package parts whose hashes go into the snapshot, so that a later change to one of them shows up
// in a comparison.
const std::vector<std::string> kWatchedParts = {"xl/styles.xml", "xl/theme/theme1.xml",
                                                "xl/workbook.xml"};

std::string label(const std::string& sheet, const std::string& cell) {
  return sheet.empty() ? cell : sheet + "!" + cell;
}

// The measures of a loaded workbook, as stored in a snapshot.
Json workbook_measures(std::string_view bytes, const Book& book) {
  // The keys have the form Sheet1!B2. compare_xlsx looks formulas up by the same string, so
  // snapshots already stored depend on this form.
  Json formulas = Json::object();
  for (const Cell& c : book.cells) {
    if (c.formula) formulas[c.sheet.str() + "!" + c.ref] = u32_to_utf8(*c.formula);
  }
  Json cells = Json::object();
  for (const auto& [sheet, refs] : sheet_cell_refs(book))
    cells[sheet] = refs;
  Json layout = Json::object();
  for (const auto& [sheet, hash] : book.layout_hashes)
    layout[sheet] = hash;
  Json parts = Json::object();
  for (const auto& [name, hash] : part_hashes(bytes, kWatchedParts))
    parts[name] = hash;
  return {{"kind", "xlsx"}, {"sheets", book.sheet_names}, {"formulas", formulas},
          {"cells", cells}, {"layout", layout},           {"parts", parts}};
}

// A formula cell gives two texts, its value and its formula, so a token that stands in only one of
// them is still counted.
std::vector<std::u32string> workbook_texts(const Book& book) {
  std::vector<std::u32string> texts;
  for (const Cell& c : book.cells) {
    texts.push_back(c.text);
    if (c.formula) texts.push_back(*c.formula);
  }
  return texts;
}

std::vector<CellRecord> cell_records(const std::vector<Occurrence>& records) {
  std::vector<CellRecord> out;
  for (const Occurrence& r : records) {
    out.push_back({r.sheet, r.cell, utf8_to_u32(r.original), utf8_to_u32(r.anonymized),
                   r.value_type, utf8_to_u32(r.original_raw)});
  }
  return out;
}

}  // namespace

// Builds the new values and formulas of the cells, with one record for each replacement. Findings
// are grouped by sheet, cell and origin, because all spans of one text have to be applied to it
// together; findings of other files and unselected ones are left out.
CellMaps _cell_maps(const Source& source, const std::vector<Finding>& findings) {
  const Book& book = *source.book;
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<const Finding*>> groups;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id && f.selected) {
      groups[{f.sheet, f.cell, f.origin}].push_back(&f);
    }
  }

  CellMaps maps;
  // Filled on the first cell whose element has to be saved, then reused; a workbook with only text
  // replacements never pays for reading the parts.
  std::optional<std::map<std::string, std::u32string>> parts;
  const auto element_text = [&](const Cell& cell) {
    if (!parts) parts = _part_texts(package_of(source));
    return u32_to_utf8(cell_element_text(*parts, cell));
  };
  // The cell's whole element is kept where a restored text could not stand for it: a formula
  // cell, and a number cell (an identifier typed as a number comes back a number, in its style).
  const auto element_record = [&](const Cell& cell, std::u32string_view after, const char* type) {
    Occurrence r = text_record(source, cell.sheet, cell.ref, cell.text, after);
    r.value_type = type;
    r.original_raw = element_text(cell);
    return r;
  };
  const auto formula_cell_record = [&](const Cell& cell, std::u32string_view after) {
    return element_record(cell, after, kFormulaCell);
  };

  std::set<CellKey> seen;
  for (const Cell& cell : book.cells) {
    const CellKey key{cell.sheet, cell.ref};
    // If a cell reference occurs twice in a sheet, the first one counts and the later ones get no
    // replacement or record.
    if (!seen.insert(key).second) continue;
    const auto values = groups.find({cell.sheet, cell.ref, "value"});
    if (values != groups.end()) {
      std::u32string replaced = apply_spans(cell.text, spans_of(values->second));
      maps.records.push_back(cell.kind == "formula" ? formula_cell_record(cell, replaced)
                             : cell.kind == "number"
                                 ? element_record(cell, replaced, kNumberCell)
                                 : text_record(source, cell.sheet, cell.ref, cell.text, replaced));
      // The move comes last because the record above is built from the same text.
      maps.values[key] = std::move(replaced);
    }
    const auto formulas = groups.find({cell.sheet, cell.ref, "formula"});
    if (formulas != groups.end() && cell.formula) {
      std::u32string replaced = apply_spans(*cell.formula, spans_of(formulas->second));
      Occurrence r = text_record(source, cell.sheet, cell.ref, *cell.formula, replaced);
      // This mark tells comparison and restoration that the record's texts are formulas, to be
      // held against the cell's formula and not its value.
      r.token = "formula";
      maps.records.push_back(std::move(r));
      maps.formulas[key] = std::move(replaced);
    }
  }

  // A shared formula lives in its first cell; once any cell of the group turns static, the
  // others are written out with their own texts so that none loses its value.
  std::set<std::pair<std::string, std::string>> touched;
  // The touched groups are collected in a pass of their own, since the cell that turns static may
  // come after others of its group. The part belongs to the key so that equal ids in two sheets
  // stay apart.
  for (const Cell& cell : book.cells) {
    if (cell.shared_formula_id && maps.values.contains({cell.sheet, cell.ref})) {
      touched.insert({cell.part, *cell.shared_formula_id});
    }
  }
  for (const Cell& cell : book.cells) {
    if (!cell.shared_formula_id || !touched.contains({cell.part, *cell.shared_formula_id})) {
      continue;
    }
    const CellKey key{cell.sheet, cell.ref};
    if (maps.values.contains(key)) continue;
    // The cell keeps its current text as a static value. Say B1 to B3 share a formula and only B2
    // has a finding: B1 and B3 land here, each with a record whose original and anonymized texts
    // are equal but which carries the cell element needed to bring the formula back.
    maps.values[key] = cell.text;
    maps.records.push_back(formula_cell_record(cell, cell.text));
  }
  return maps;
}

// Writes the copy, reads it back from its file and takes the snapshot from what was really
// written. Financial cells are noted from the source beforehand and must have the same text in the
// copy.
RenderedCopy _render_xlsx(const Source& source, const std::vector<Finding>& findings,
                          const fs::path& folder, const CancelCheck&) {
  const Book& book = *source.book;
  CellMaps maps = _cell_maps(source, findings);
  Json financial = Json::array();
  std::vector<const Cell*> noted;
  for (const Cell& cell : book.cells) {
    if (cell.role != "financial") continue;
    // The pointers lead into the source's own cells, which stay unmodified here, so they hold
    // until the check after writing.
    noted.push_back(&cell);
    financial.push_back(Json{{"sheet", cell.sheet},
                             {"cell", cell.ref},
                             {"header", u32_to_utf8(cell.header.str())},
                             {"value", u32_to_utf8(cell.text)}});
  }
  const std::string_view package = package_of(source);
  std::map<std::string, Bytes> changed =
      updated_parts(package, book, maps.values, maps.formulas, true);
  // Only the records are needed from here on, while the copy is read back in full.
  CellUpdates().swap(maps.values);
  CellUpdates().swap(maps.formulas);
  // Written straight to its file and checked from there: a large package is not held twice.
  const fs::path path = write_partial_copy(folder, copy_name(source), [&](const ByteSink& write) {
    // With no changed part the package goes out byte for byte, without being rebuilt.
    if (changed.empty()) {
      write(package);
    } else {
      rebuild_zip_into(write, package, changed);
    }
  });
  std::map<std::string, Bytes>().swap(changed);
  // The mapping has to outlive the cleanup step below, which still reads the copy's bytes.
  const MappedFile bytes(path);
  XlsxView view = capture_xlsx_view(bytes.bytes());
  for (const Cell* cell : noted) {
    // A financial cell that is missing from the copy fails the check just like one whose text
    // differs.
    const std::u32string* now = view.text(cell->sheet, cell->ref);
    check_financial(now && *now == cell->text);
  }
  // The snapshot and later the book are moved out of the view, so every lookup through view.text
  // has to come before this point.
  Json snapshot = std::move(view.snapshot);
  snapshot["financial"] = std::move(financial);
  RenderedCopy copy =
      written_copy(source, findings, path, std::move(snapshot), std::move(maps.records));
  append_cleanup_records(source, copy.payload, bytes.bytes(), _restore_xlsx);
  copy.scan = workbook_scan_view(std::move(view.book));
  return copy;
}

// Financial values and token counts come from the caller and are stored as given; only the other
// measures are taken from the bytes.
Json snapshot_xlsx(std::string_view bytes, const Json& financial, const Json& tokens) {
  const Book book = load_book(bytes);
  Json snap = workbook_measures(bytes, book);
  snap["financial"] = financial;
  snap["tokens"] = tokens;
  return snap;
}

// Loads a workbook with its measures, token counts and a lookup index. The snapshot has no
// financial member yet; the renderer adds it.
XlsxView capture_xlsx_view(std::string_view bytes) {
  XlsxView view;
  view.book = load_book(bytes);
  view.snapshot = workbook_measures(bytes, view.book);
  view.snapshot["tokens"] = count_tokens(workbook_texts(view.book));
  // A sorted index rather than a map of copied texts: a large workbook is held once.
  const std::vector<Cell>& cells = view.book.cells;
  view.by_key.resize(cells.size());
  for (uint32_t i = 0; i < cells.size(); ++i)
    view.by_key[i] = i;
  // The position as last criterion puts the first of several cells with the same reference in
  // front, and that is the one the lookup returns.
  std::sort(view.by_key.begin(), view.by_key.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(cells[a].sheet, cells[a].ref, a) < std::tie(cells[b].sheet, cells[b].ref, b);
  });
  return view;
}

// Takes the book by value and empties it while building the view. Header rows are left out, and a
// formula cell is shown by its formula instead of its value, with the role unknown.
CopyView workbook_scan_view(Book book) {
  CopyView view;
  view.sheet_names = std::move(book.sheet_names);
  view.places.reserve(book.cells.size());
  for (Cell& c : book.cells) {
    if (c.header_row) continue;
    if (c.formula) {
      view.places.push_back({c.sheet, std::move(c.ref), std::move(*c.formula), "unknown"});
    } else {
      view.places.push_back({c.sheet, std::move(c.ref), std::move(c.text), std::move(c.role)});
    }
  }
  return view;
}

// Binary search over by_key, which must be sorted by sheet and then reference as in
// capture_xlsx_view. The result is null for a cell that does not exist, and otherwise points into
// the book, so it lasts only as long as the book's cells.
const std::u32string* XlsxView::text(const std::string& sheet, const std::string& ref) const {
  const std::vector<Cell>& cells = book.cells;
  // The searched value 0 is a placeholder; the comparison takes sheet and reference from the
  // capture.
  const auto it = std::lower_bound(by_key.begin(), by_key.end(), 0, [&](uint32_t i, int) {
    return std::tie(cells[i].sheet, cells[i].ref) < std::tie(sheet, ref);
  });
  if (it == by_key.end() || cells[*it].sheet != sheet || cells[*it].ref != ref) return nullptr;
  return &cells[*it].text;
}

// Measures the given bytes afresh and lists where they depart from the snapshot and from the
// anonymized texts in the records.
Diff compare_xlsx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records) {
  const XlsxView view = capture_xlsx_view(bytes);
  const Json& now = view.snapshot;
  Diff d = token_diff(json_member(snapshot, "tokens"), now["tokens"]);
  d.sheet_changed = !json_same(json_member(snapshot, "sheets"), now["sheets"]);
  d.structure_changed = !json_same(json_member(snapshot, "cells"), now["cells"]);

  // The sheet names of both sides are merged, so a sheet that was added or removed counts as a
  // layout change too.
  std::set<std::string> layout_sheets;
  const Json& before_layout = json_member(snapshot, "layout");
  const Json& after_layout = now["layout"];
  for (const auto& [sheet, v] : before_layout.items())
    layout_sheets.insert(sheet);
  for (const auto& [sheet, v] : after_layout.items())
    layout_sheets.insert(sheet);
  for (const std::string& sheet : layout_sheets) {
    const auto a = before_layout.find(sheet);
    const auto b = after_layout.find(sheet);
    if (a == before_layout.end() || b == after_layout.end() || *a != *b) {
      d.layout_changed.push_back(sheet);
    }
  }

  const Json& formulas = now["formulas"];
  for (const auto& [key, formula] : json_member(snapshot, "formulas").items()) {
    const auto it = formulas.find(key);
    if (it == formulas.end() || *it != formula) d.formula_changes.push_back(key);
  }

  const auto financial = json_member(snapshot, "financial");
  if (financial.is_array()) {
    for (const Json& item : financial) {
      const std::string sheet = json_text(item, "sheet");
      const std::string cell = json_text(item, "cell");
      const std::string before = json_text(item, "value");
      const std::u32string* text = view.text(sheet, cell);
      const std::string after = text ? u32_to_utf8(*text) : std::string();
      // The missing cell is tested separately because its text is reported as empty: had the value
      // before been empty as well, comparing the texts alone would find no change.
      if (!text || after != before) {
        d.financial_changes.push_back({sheet, cell, json_text(item, "header"), before, after});
      }
    }
  }

  const Json& parts = now["parts"];
  for (const auto& [name, digest] : json_member(snapshot, "parts").items()) {
    const auto it = parts.find(name);
    if (it == parts.end() || *it != digest) d.part_changes.push_back(name);
  }

  for (const Occurrence& r : text_records) {
    // The anonymized text of such a record is a formula, while the lookup returns the cell's
    // value, so comparing them would report a false change.
    if (r.token == "formula") continue;
    const std::u32string* text = view.text(r.sheet, r.cell);
    if (!text || u32_to_utf8(*text) != r.anonymized)
      d.text_changed.push_back(label(r.sheet, r.cell));
  }
  return d;
}

// Puts the originals back into a returned workbook. Differences are always reported, but when they
// are critical and not acknowledged the result carries only the diff and the report, without
// bytes.
RestoredContent _restore_xlsx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled) {
  RestoredContent out;
  out.diff = compare_xlsx(snapshot, bytes, records);
  out.report = report_text(out.diff);
  if (critical(out.diff) && !acknowledge) return out;

  const Book book = load_book(bytes);
  const auto index = cell_index(book);
  std::vector<std::string> changed_forms;
  CellUpdates values;
  CellUpdates formulas;
  std::map<CellKey, std::string> numbers;
  for (const Occurrence& r : records) {
    check_cancel(cancelled);
    const CellKey key{r.sheet, r.cell};
    const auto at = index.find(key);
    // A cell that no longer exists is skipped, not created again.
    if (at == index.end()) continue;
    const Cell& cell = book.cells[at->second];
    const std::string text = u32_to_utf8(cell.text);
    if (r.token == "coefficient") {
      // The number is put back only if the cell still holds the anonymized number; a value edited
      // since then stays.
      if (text == r.anonymized && cell.kind == "number") numbers[key] = r.original;
    } else if (r.token == "formula") {
      // An edited formula is left alone, since overwriting it would discard the edit.
      if (cell.formula && u32_to_utf8(*cell.formula) == r.anonymized) {
        formulas[key] = utf8_to_u32(r.original);
      }
    } else if (text == r.anonymized) {
      values[key] = utf8_to_u32(r.original);
    } else {
      // The text was edited after the copy was made, so the original cannot simply replace it; the
      // substitution works on the current text and notes changed forms for the report.
      values[key] = restore_values(cell.text, aliases, &r, &changed_forms);
    }
  }
  // Only after acknowledgement are cells without a pending update searched for aliases as well,
  // such as text moved to another cell. Formula cells are passed over, and updates from records
  // are never overwritten.
  if (acknowledge) {
    for (const Cell& cell : book.cells) {
      const CellKey key{cell.sheet, cell.ref};
      if (cell.formula || values.contains(key) || formulas.contains(key) || numbers.contains(key))
        continue;
      std::u32string substituted = restore_values(cell.text, aliases, nullptr, &changed_forms);
      if (substituted != cell.text) values[key] = std::move(substituted);
    }
  }
  // The token strings the cells no longer use are emptied, as in the copy.
  Bytes restored = write_updates(bytes, book, values, formulas, true, true);
  // Runs on the bytes that already hold the restored values: a saved element returns only where
  // the cell's text is its original or anonymized one, so an edited cell keeps its static value.
  restored = restore_formula_cells(restored, cell_records(records));
  out.bytes = write_numbers(restored, numbers);
  out.report = with_changed_forms(out.report, changed_forms);
  // Whatever could not be put back is said, never left silently in the restored workbook.
  std::vector<std::u32string> texts;
  // The finished bytes are loaded again, so the report speaks of the texts really present in the
  // result, formulas included.
  for (const Cell& cell : load_book(*out.bytes).cells) {
    texts.push_back(cell.text);
    if (cell.formula) texts.push_back(*cell.formula);
  }
  out.report = with_tokens_left(out.report, texts, aliases);
  return out;
}

}  // namespace anonymizer
