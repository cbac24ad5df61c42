// The XLS entry of the table of formats: units from every cell, copies written with each
// cell's own format, snapshots with the sheet layout, and restoration typed by the cell's
// stored value.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/formats/xls/xls_privacy.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// The bytes the workbook is loaded from: sheet_raw when it is set, otherwise the source file as it
// came.
const Bytes& imported(const Source& source) {
  return source.sheet_raw ? *source.sheet_raw : source.raw;
}

void load_workbook(Source& source, const CancelCheck&) {
  source.xls = std::make_shared<XlsFile>(load_xls(imported(source)));
}

std::vector<std::string> workbook_sheet_names(const Source& source) {
  // Without a choice the loaded workbook is the imported one.
  if (source.xls && !source.sheet_raw) return source.xls->sheet_names();
  // With sheet_raw set, the loaded workbook may lack sheets, so the full list is parsed again from
  // the raw file.
  return load_xls(source.raw).sheet_names();
}

Bytes select_sheets(const Bytes& raw, const std::vector<std::string>& names, bool) {
  return select_xls(raw, names);
}

// The visitor gets pointers into the loaded workbook, which stay valid only while source.xls is
// alive and unchanged.
void table_units(const Source& source, const UnitVisitor& visit) {
  if (!source.xls) return;
  for (const TextUnit& unit : source.xls->units) {
    if (!unit.header_row) visit({&unit.sheet.str(), &unit.ref, &unit.text, unit.role});
  }
}

// Header rows are included here, unlike in table_units. The field name "value" is the one
// _render_xls asks selected_of for.
std::vector<Place> table_places(const Source& source) {
  std::vector<Place> out;
  if (!source.xls) return out;
  out.reserve(source.xls->units.size());
  for (const TextUnit& u : source.xls->units)
    out.push_back({u.sheet, u.ref, u.text, "value"});
  return out;
}

std::vector<Place> table_mention_places(const Source& source) {
  std::vector<Place> out;
  if (!source.xls) return out;
  for (const TextUnit& u : source.xls->units) {
    // The row flag and the role are separate fields, so both are tested. Cells with a money role
    // are left out too, which makes this list narrower than table_places.
    if (u.header_row || u.role == "header" || money_role(u.role)) continue;
    out.push_back({u.sheet, u.ref, u.text, "value"});
  }
  return out;
}

// The copy just written, read back: a failure here is the copy's, not the source's, and says so.
XlsFile load_copy(const Source& source, std::string_view copy) {
  try {
    return load_xls(copy);
  } catch (const AnonymizerError& e) {
    // Only the read error is reworded; a formula or stream error keeps its own code and message.
    if (e.code() != errc::kXlsRead) throw;
    throw AnonymizerError("Не удалось проверить копию файла " + source.name +
                              ": записанная книга XLS не читается. Исходный файл не изменён.",
                          errc::kXlsRead);
  }
}

CopyView table_view(const Source& source, std::string_view copy, const CancelCheck&) {
  XlsFile file = load_copy(source, copy);
  CopyView view;
  // The file is local and not used afterwards, so its strings are moved out. Header rows are
  // skipped as in table_units, so the copy is scanned over the same kind of cells as the source.
  for (TextUnit& u : file.units) {
    if (u.header_row) continue;
    view.places.push_back(
        {std::move(u.sheet), std::move(u.ref), std::move(u.text), std::move(u.role)});
  }
  return view;
}

// Header rows are counted too. _render_xls and compare_xls both count through this function, so
// their numbers can be set against each other.
Json unit_tokens(const XlsFile& file) {
  std::vector<std::u32string> texts;
  texts.reserve(file.units.size());
  for (const TextUnit& u : file.units)
    texts.push_back(u.text);
  return count_tokens(texts);
}

// Every unit's text by (sheet, reference).
std::map<XlsKey, const std::u32string*> texts_of(const XlsFile& file) {
  // The pointers lead into file.units: the file must outlive the map and its units must not change
  // meanwhile.
  std::map<XlsKey, const std::u32string*> out;
  for (const TextUnit& u : file.units)
    out.try_emplace({u.sheet, u.ref}, &u.text);
  return out;
}

// Replaces the findings cell by cell, writes the copy, reads it back and only then checks it and
// builds the snapshot. The sheets, layout and tokens in the snapshot come from the copy as read
// back, not from the source, so compare_xls later measures against what the written bytes really
// gave. source.xls must already be loaded, because it is dereferenced at once.
RenderedCopy _render_xls(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder, const CancelCheck&) {
  const XlsFile& file = *source.xls;
  // All findings of a cell are gathered so that apply_spans gets them together with the unchanged
  // text; replacing them one at a time would shift the later positions.
  std::map<XlsKey, std::vector<const Finding*>> by_cell;
  for (const Finding* f : selected_of(source, findings, "value"))
    by_cell[{f->sheet, f->cell}].push_back(f);

  Json financial = Json::array();
  std::vector<std::pair<XlsKey, const std::u32string*>> noted;
  std::map<XlsKey, XlsValue> updates;
  std::vector<Occurrence> records;
  for (const TextUnit& unit : file.units) {
    const XlsKey key{unit.sheet, unit.ref};
    // Noted before the findings are looked up, so a financial cell is recorded with or without
    // one. If a finding changed its text, the check after writing would throw.
    if (unit.role == "financial") {
      noted.push_back({key, &unit.text});
      financial.push_back(Json{{"sheet", unit.sheet.str()},
                               {"cell", unit.ref},
                               {"header", u32_to_utf8(unit.header.str())},
                               {"value", u32_to_utf8(unit.text)}});
    }
    const auto it = by_cell.find(key);
    if (it == by_cell.end()) continue;
    std::u32string replaced = apply_spans(unit.text, spans_of(it->second));
    Occurrence record = text_record(source, unit.sheet, unit.ref, unit.text, replaced);
    const biff::Cell& cell = file.cell(file.cells.at(key));
    // The copy holds text in this cell, so the stored value and type are kept in the record. With
    // them _restore_xls can put back the number 12.0 instead of the text "12".
    record.original_raw = xls_raw_value(cell);
    record.value_type = xls_value_type(cell);
    records.push_back(std::move(record));
    // Written as text whatever the cell held before. The string is moved only here, after
    // text_record has used it.
    updates[key] = XlsValue{std::move(replaced), "text", ""};
  }
  const Bytes bytes = write_xls(file, updates);
  const XlsFile written = load_copy(source, bytes);
  const auto texts = texts_of(written);
  // A missing cell counts as changed too. The check runs before finish_copy, so a copy that fails
  // it is not passed on.
  for (const auto& [key, before] : noted) {
    const auto now = texts.find(key);
    if (now == texts.end() || *now->second != *before) {
      throw AnonymizerError("Проверка финансовых значений XLS не пройдена", errc::kFinancial);
    }
  }
  Json snapshot{{"kind", "xls"},
                {"sheets", written.sheet_names()},
                {"layout", written.layout},
                {"financial", financial},
                {"tokens", unit_tokens(written)}};
  return finish_copy(source, findings, folder, copy_name(source), std::move(snapshot),
                     std::move(records), bytes);
}

// Differences are only collected here; _restore_xls asks critical() whether they stop the work. A
// workbook that cannot be loaded still throws.
Diff compare_xls(const Json& snapshot, std::string_view bytes,
                 const std::vector<Occurrence>& records) {
  const XlsFile file = load_xls(bytes);
  const auto texts = texts_of(file);
  Diff d = token_diff(json_member(snapshot, "tokens"), unit_tokens(file));
  d.sheet_changed = !json_same(json_member(snapshot, "sheets"), Json(file.sheet_names()));

  const Json& before = json_member(snapshot, "layout");
  // The names of both sides are joined so that a sheet found on only one of them is reported. With
  // A, B before and B, C now, A and C are listed, and B only if its layout differs.
  std::set<std::string> names;
  if (before.is_object()) {
    for (const auto& [name, value] : before.items())
      names.insert(name);
  }
  for (const auto& [name, value] : file.layout.items())
    names.insert(name);
  for (const std::string& name : names) {
    // Without a layout object in the snapshot this is false for each name, so all sheets of the
    // workbook are listed as changed.
    const bool same = before.is_object() && before.contains(name) && file.layout.contains(name) &&
                      json_same(before.at(name), file.layout.at(name));
    if (!same) d.layout_changed.push_back(name);
  }

  const Json& financial = json_member(snapshot, "financial");
  if (financial.is_array()) {
    for (const Json& item : financial) {
      const std::string sheet = json_text(item, "sheet");
      const std::string cell = json_text(item, "cell");
      const auto now = texts.find({sheet, cell});
      // A cell that is gone is compared as empty text, so it is no change if its recorded value
      // was empty too.
      const std::string after = now == texts.end() ? std::string() : u32_to_utf8(*now->second);
      const std::string value = json_text(item, "value");
      if (after != value) {
        d.financial_changes.push_back({sheet, cell, json_text(item, "header"), value, after});
      }
    }
  }
  for (const Occurrence& r : records) {
    const auto now = texts.find({r.sheet, r.cell});
    // Here a cell that is gone always counts as changed, whatever text was recorded for it.
    if (now == texts.end() || u32_to_utf8(*now->second) != r.anonymized) {
      d.text_changed.push_back(r.sheet + "!" + r.cell);
    }
  }
  return d;
}

// Works in two passes. Recorded cells come first: an untouched one gets its original back with its
// type, and an edited one has its aliases substituted if the caller acknowledged the changes.
// Then, again only with acknowledgement, the remaining cells are searched for aliases. The result
// is written and loaded once more for the report.
RestoredContent _restore_xls(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge, const CancelCheck& cancelled) {
  RestoredContent out;
  out.diff = compare_xls(snapshot, bytes, records);
  out.report = report_text(out.diff);
  // The caller gets the differences and the report but no bytes, and can call again with
  // acknowledge set.
  if (critical(out.diff) && !acknowledge) return out;

  const XlsFile file = load_xls(bytes);
  const auto texts = texts_of(file);
  std::vector<std::string> changed_forms;
  std::map<XlsKey, XlsValue> updates;
  const auto typed = [](const Occurrence& r) {
    return XlsValue{utf8_to_u32(r.original), r.value_type, r.original_raw};
  };
  for (const Occurrence& r : records) {
    check_cancel(cancelled);
    const XlsKey key{r.sheet, r.cell};
    const auto now = texts.find(key);
    // The cell is already listed in the diff, and an update for it would make write_xls throw.
    if (now == texts.end()) continue;
    if (u32_to_utf8(*now->second) == r.anonymized) {
      // The text is exactly what was written, so the original can go back whole with its type and
      // raw value.
      updates[key] = typed(r);
    } else if (acknowledge) {
      std::u32string substituted = restore_values(*now->second, aliases, &r, &changed_forms);
      // If the substitution gives exactly the original, the typed value goes back, so "12" becomes
      // a number again; otherwise the edited text is kept as text.
      updates[key] =
          u32_to_utf8(substituted) == r.original ? typed(r) : XlsValue{std::move(substituted)};
    }
  }
  if (acknowledge) {
    // Finds aliases that were copied or moved to cells without a record of their own.
    for (const auto& [key, text] : texts) {
      if (updates.contains(key)) continue;
      std::u32string substituted = restore_values(*text, aliases, nullptr, &changed_forms);
      // Only changed texts are written. An update for an unchanged number would turn its cell into
      // text.
      if (substituted != *text) updates[key] = XlsValue{std::move(substituted)};
    }
  }
  out.bytes = write_xls(file, updates);
  out.report = with_changed_forms(out.report, changed_forms);
  std::vector<std::u32string> left;
  // The restored bytes are loaded again, so the report tells what the file itself still holds. The
  // loop binds to a member of the temporary, which keeps the whole temporary alive until the loop
  // ends.
  for (const TextUnit& u : load_xls(*out.bytes).units)
    left.push_back(u.text);
  out.report = with_tokens_left(out.report, left, aliases);
  return out;
}

// Goes by the stored type, so dates and text that merely looks like a number are left out before
// eligible is asked.
bool scalable(const XlsFile& file, const TextUnit& unit) {
  const auto at = file.cells.find({unit.sheet, unit.ref});
  return at != file.cells.end() && file.cell(at->second).type == biff::CellType::number &&
         eligible(unit);
}

// Units that cannot be scaled are listed as well, with the flag false, and each entry points to
// text owned by source.xls.
std::vector<ScaleUnit> scale_units(const Source& source) {
  std::vector<ScaleUnit> out;
  if (!source.xls) return out;
  for (const TextUnit& u : source.xls->units)
    out.push_back({u.sheet, u.ref, u.row, u.col, &u.text, scalable(*source.xls, u)});
  return out;
}

std::vector<NumericColumn> numeric_columns(const Source& source) {
  if (!source.xls) return {};
  const XlsFile& file = *source.xls;
  // The test is the one scale_units uses, so both agree on which cells can be scaled.
  return columns(file.units, [&](const TextUnit& u) { return scalable(file, u); });
}

// A product as the cell will hold it: a number of 15 significant digits.
std::u32string scaled_text(const std::u32string& product) {
  const std::string text = u32_to_utf8(product);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A product that is not a number from end to end is returned as it came. Otherwise it is
  // rounded: 0.30000000000000004 becomes 0.3 and 12.50 becomes 12.5.
  if (ec != std::errc() || end != text.data() + text.size()) return product;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return utf8_to_u32(buf);
}

// Gives the value in full precision rather than as shown, and an empty string for an unknown cell.
// source.xls must be loaded.
std::string stored_value(const Source& source, const std::string& sheet, const std::string& cell) {
  const auto at = source.xls->cells.find({sheet, cell});
  return at == source.xls->cells.end() ? std::string()
                                       : xls_raw_value(source.xls->cell(at->second));
}

Bytes write_numbers(const Bytes& copy, const std::vector<NumericChange>& changes) {
  const XlsFile file = load_xls(copy);
  std::map<XlsKey, XlsValue> updates;
  // The new text serves as the raw value too, so write_xls has to be able to parse all of it;
  // "12,5" would stop the whole write.
  for (const NumericChange& c : changes)
    updates[{c.sheet, c.cell}] = XlsValue{c.new_text, "number", u32_to_utf8(c.new_text)};
  return write_xls(file, updates);
}

StructureMatcher matcher(std::string_view bytes) {
  // The magic bytes are a cheap test that spares other kinds of file a full parse.
  if (!bytes.starts_with(kCompoundMagic)) return {};
  std::shared_ptr<const XlsFile> file;
  try {
    file = std::make_shared<const XlsFile>(load_xls(bytes));
  } catch (const AnonymizerError&) {
    // A workbook that cannot be loaded gives an empty matcher instead of an error.
    return {};
  }
  // The workbook is parsed once and shared by copies of the matcher, so testing one more snapshot
  // only compares sheet names. Layout and cell texts play no part.
  return [file](const Json& snapshot) {
    const auto sheets = snapshot.find("sheets");
    return sheets != snapshot.end() && json_same(*sheets, Json(file->sheet_names()));
  };
}

}  // namespace

const Format& xls_format() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const Format format = [] {
    Format f;
    f.kind = SourceKind::xls;
    f.extensions = {".xls"};
    f.load = load_workbook;
    f.sheet_names = workbook_sheet_names;
    f.select_sheets = select_sheets;
    f.for_each_unit = table_units;
    f.places = table_places;
    f.mention_places = table_mention_places;
    f.clean_metadata = xls_metadata_cleaning;
    f.restore_metadata = restore_xls_metadata;
    f.warnings = xls_warnings;
    f.audit_masks = true;
    f.copy_extension = [](const Source&) { return std::string(".xls"); };
    f.render = _render_xls;
    f.scan_view = table_view;
    f.scale_units = scale_units;
    f.numeric_columns = numeric_columns;
    f.scaled_text = scaled_text;
    f.stored_value = stored_value;
    f.write_numbers = write_numbers;
    f.restore = _restore_xls;
    f.compare = compare_xls;
    f.structure_matcher = matcher;
    return f;
  }();
  return format;
}

}  // namespace anonymizer
