/*
 * Builds the anonymized copy of one source and the payload that goes with it. _render picks a
 * renderer by the source's kind; each one applies the selected findings to the text of the loaded
 * model, notes the text before and after, takes a snapshot of the result and ends in finish, which
 * writes the partial file. The DOCX and XLSX renderers read the new package back from memory and
 * compare it with what they meant to write, and CSV compares its financial cells. These checks
 * come before finish, so a refused copy does not reach the disk.
 */
#include "anonymizer/core/copies/render.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/formats/text/textio.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kPartial = ".partial";

// The state is checked after close(), because closing flushes the buffer and can fail too; an
// earlier failed write is still visible at that point.
void write_copy(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "write copy");
}

// Splits at the last dot, which stays with the extension: "a.b.csv" gives "a.b" and ".csv". A name
// whose only dot comes first, such as ".env", has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The selected findings of one source with the given origin, in session order.
std::vector<const Finding*> selected_of(const Source& source, const std::vector<Finding>& findings,
                                        std::string_view origin) {
  std::vector<const Finding*> out;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id && f.selected && f.origin == origin) out.push_back(&f);
  }
  return out;
}

// The ranges refer to the text before any replacement and count code points, so they must be
// applied together to the unchanged text, not one after another to a text that has already
// shifted.
std::vector<SpanReplacement> spans_of(const std::vector<const Finding*>& findings) {
  std::vector<SpanReplacement> spans;
  spans.reserve(findings.size());
  for (const Finding* f : findings)
    spans.push_back({f->start, f->end, utf8_to_u32(f->token)});
  return spans;
}

Occurrence text_record(const Source& source, const std::string& sheet, const std::string& cell,
                       std::u32string_view before, std::u32string_view after) {
  Occurrence r;
  r.file_name = source.name;
  r.sheet = sheet;
  r.cell = cell;
  r.original = u32_to_utf8(before);
  r.anonymized = u32_to_utf8(after);
  return r;
}

// The aliases come from all findings passed in, not just those of this source. The records and the
// snapshot are moved in, so a caller that has more rows to add does so on the returned payload.
RenderedCopy finish(const Source& source, const std::vector<Finding>& findings,
                    const fs::path& folder, Json snapshot, std::vector<Occurrence> records,
                    const Bytes& bytes) {
  RenderedCopy copy;
  copy.payload.name = source.name;
  copy.payload.snapshot = std::move(snapshot);
  copy.payload.records = std::move(records);
  copy.payload.aliases = _aliases(findings);
  copy.path = folder / (copy_name(source) + kPartial);
  write_copy(copy.path, bytes);
  return copy;
}

void check_financial(bool unchanged) {
  if (!unchanged) throw AnonymizerError("Проверка копии не пройдена", "financial");
}

// A model must be written back to the bytes it was loaded from, which are the prepared ones when
// the source has them.
const Bytes& package_of(const Source& source) {
  return source.prepared_raw ? *source.prepared_raw : source.raw;
}

}  // namespace

// Pairs each token with the surface of its lowest-id finding. Findings with equal ids keep their
// given order through the stable sort, and those without a token are passed over.
std::vector<std::pair<std::string, std::string>> _aliases(const std::vector<Finding>& findings) {
  std::vector<const Finding*> order;
  order.reserve(findings.size());
  for (const Finding& f : findings)
    order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const Finding* a, const Finding* b) { return a->id < b->id; });
  std::vector<std::pair<std::string, std::string>> aliases;
  std::set<std::string> seen;
  for (const Finding* f : order) {
    if (f->token.empty() || !seen.insert(f->token).second) continue;
    aliases.emplace_back(f->token, u32_to_utf8(f->surface));
  }
  return aliases;
}

// Text, table and document kinds take the extension of their kind, whatever the display name says:
// a "txt" source called "notes.log" gives "notes__обезличено.txt". For "pdf" and "image" the
// extension comes from the real path in lower case. Other kinds, "xlsx" among them, keep the
// extension of the display name.
std::string copy_name(const Source& source) {
  const auto [stem, extension] = split_extension(source.name);
  std::string ext = extension;
  if (source.kind == "txt" || source.kind == "csv" || source.kind == "xls" ||
      source.kind == "docx") {
    ext = "." + source.kind;
  } else if (source.kind == "pdf" || source.kind == "image") {
    ext = source.path.extension().string();
    // The character goes through unsigned char because tolower is undefined for negative values,
    // which bytes above 0x7F can be in a plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return stem + kCopySuffix + ext;
}

RenderedCopy _render(const Source& source, const std::vector<Finding>& findings,
                     const fs::path& folder) {
  if (source.kind == "xlsx") return _render_xlsx(source, findings, folder);
  if (source.kind == "csv") return _render_csv(source, findings, folder);
  if (source.kind == "docx") return _render_docx(source, findings, folder);
  if (source.kind == "xls" || source.kind == "pdf" || source.kind == "image") {
    throw AnonymizerError("Создание обезличенной копии для этого формата пока недоступно",
                          "format");
  }
  // Any kind not named above is treated as plain text, so a new kind needs its own branch before
  // this line.
  return _render_txt(source, findings, folder);
}

// The whole text is a single place: one record with empty sheet and cell holds it before and
// after. Encoding back to the source's encoding comes before finish, so if it throws no file has
// been started.
RenderedCopy _render_txt(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder) {
  const std::u32string& old_text = source.text ? *source.text : std::u32string();
  const std::u32string new_text =
      apply_spans(old_text, spans_of(selected_of(source, findings, "value")));
  const Bytes bytes = encode_text(new_text, source.encoding);
  long long lines = std::count(new_text.begin(), new_text.end(), U'\n');
  // A last line without a line feed still counts: "a\nb" has one line feed and two lines, "a\nb\n"
  // also has two, and an empty text has none.
  if (!new_text.empty() && new_text.back() != U'\n') ++lines;
  Json snapshot{{"kind", "txt"}, {"lines", lines}, {"tokens", count_tokens({new_text})}};
  std::vector<Occurrence> records{text_record(source, "", "", old_text, new_text)};
  return finish(source, findings, folder, std::move(snapshot), std::move(records), bytes);
}

// Needs a loaded table, which is dereferenced without a test. Replacements go into a copy of the
// rows, so the table keeps the original texts that the financial check compares with.
RenderedCopy _render_csv(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder) {
  const TableFile& table = *source.table;
  std::vector<std::vector<std::u32string>> rows = table.rows;
  std::map<std::string, std::vector<const Finding*>> by_cell;
  // Grouping by cell lets all findings of a cell be applied in one go, with offsets that still fit
  // its original text.
  for (const Finding* f : selected_of(source, findings, "value"))
    by_cell[f->cell].push_back(f);

  Json financial = Json::array();
  std::vector<const TextUnit*> noted;
  std::vector<Occurrence> records;
  for (const TextUnit& unit : table.units) {
    // Being financial does not exempt a cell from replacement below; it is noted here so that a
    // change to its value is caught afterwards.
    if (unit.role == "financial") {
      noted.push_back(&unit);
      financial.push_back(Json{{"sheet", ""},
                               {"cell", unit.ref},
                               {"header", u32_to_utf8(unit.header)},
                               {"value", u32_to_utf8(unit.text)},
                               {"row", unit.row},
                               {"col", unit.col}});
    }
    const auto it = by_cell.find(unit.ref);
    if (it == by_cell.end()) continue;
    std::u32string replaced = apply_spans(unit.text, spans_of(it->second));
    records.push_back(text_record(source, "", unit.ref, unit.text, replaced));
    rows[unit.row][unit.col] = std::move(replaced);
  }
  // Runs after all replacements are in place and looks at the rows that will be written, so a
  // selected finding that altered a financial cell refuses the whole copy.
  for (const TextUnit* unit : noted)
    check_financial(rows[unit->row][unit->col] == unit->text);

  Json widths = Json::array();
  size_t width = 0;
  std::vector<std::u32string> values;
  // Rows may differ in length, so both the single widths and the largest are kept: rows of 3 and 5
  // cells give widths 3 and 5 and a width of 5. Tokens are counted in the cells as written,
  // unchanged ones included.
  for (const auto& row : rows) {
    widths.push_back(row.size());
    width = std::max(width, row.size());
    values.insert(values.end(), row.begin(), row.end());
  }
  Json snapshot{{"kind", "csv"},  {"rows", rows.size()},    {"row_widths", widths},
                {"width", width}, {"financial", financial}, {"tokens", count_tokens(values)}};
  return finish(source, findings, folder, std::move(snapshot), std::move(records),
                dump_csv(table, rows));
}

// Needs a loaded document. The expected text of each changed paragraph is worked out here from the
// spans, separately from the writer, which makes the comparison after reading back a real test of
// the written package.
RenderedCopy _render_docx(const Source& source, const std::vector<Finding>& findings,
                          const fs::path& folder) {
  const DocxFile& doc = *source.docx;
  std::map<ParagraphKey, const Paragraph*> paragraphs;
  // The key joins part and reference, and of two paragraphs with the same key the first one is
  // used; the written copy is indexed in the same way below.
  for (const Paragraph& p : doc.paragraphs)
    paragraphs.try_emplace({p.part, p.ref}, &p);

  std::vector<ParagraphKey> order;
  std::map<ParagraphKey, std::vector<const Finding*>> groups;
  for (const Finding* f : selected_of(source, findings, "value")) {
    const ParagraphKey key{f->sheet, f->cell};
    auto [it, added] = groups.try_emplace(key);
    // The map sorts its keys, so this list keeps the paragraphs in the order in which their first
    // finding appears, and the records follow it.
    if (added) order.push_back(key);
    it->second.push_back(f);
  }

  DocxUpdates updates;
  std::map<ParagraphKey, std::u32string> expected;
  std::vector<Occurrence> records;
  for (const ParagraphKey& key : order) {
    const auto found = paragraphs.find(key);
    if (found == paragraphs.end()) {
      throw AnonymizerError("Абзац DOCX больше не найден", "docx-paragraph");
    }
    const Paragraph& p = *found->second;
    const std::vector<SpanReplacement> spans = spans_of(groups.at(key));
    std::u32string replaced = apply_spans(p.text, spans);
    std::vector<TextSpan>& list = updates[key];
    for (const SpanReplacement& s : spans) {
      list.push_back({static_cast<long long>(s.start), static_cast<long long>(s.end), s.text});
    }
    // The paragraph's flat text does not tell where one text node ends and the next begins, so the
    // original node texts are kept beside it as a JSON array.
    Json nodes = Json::array();
    for (const TextNode& n : p.text_nodes)
      nodes.push_back(u32_to_utf8(n.text));
    Occurrence r = text_record(source, key.first, key.second, p.text, replaced);
    r.value_type = "docx-nodes";
    r.original_raw = dumps(nodes);
    records.push_back(std::move(r));
    expected[key] = std::move(replaced);
  }

  // Without updates the original bytes are used as they are, but they are still loaded again and
  // go through the same checks.
  const Bytes bytes = updates.empty() ? doc.raw : write_docx(doc, updates);
  const DocxFile written = load_docx(bytes);
  if (written.structure != doc.structure) {
    throw AnonymizerError("Проверка структуры DOCX не пройдена", "docx-structure");
  }
  std::map<ParagraphKey, const Paragraph*> written_paragraphs;
  std::vector<std::u32string> texts;
  for (const Paragraph& p : written.paragraphs) {
    written_paragraphs.try_emplace({p.part, p.ref}, &p);
    texts.push_back(p.text);
  }
  // Only changed paragraphs are compared by text. One that is gone from the written copy counts as
  // a failure just like one with another text.
  for (const auto& [key, text] : expected) {
    const auto it = written_paragraphs.find(key);
    if (it == written_paragraphs.end() || it->second->text != text) {
      throw AnonymizerError("Проверка текста DOCX не пройдена", "docx-text");
    }
  }

  Json structure = Json::object();
  for (const auto& [part, hash] : written.structure)
    structure[part] = hash;
  Json snapshot{{"kind", "docx"},
                {"cleanup", !source.cleanup_records.empty()},
                {"structure_version", 2},
                {"structure", structure},
                {"paragraphs", written.paragraphs.size()},
                {"tokens", count_tokens(texts)}};
  RenderedCopy copy =
      finish(source, findings, folder, std::move(snapshot), std::move(records), bytes);
  // Object cleanup produces no records yet; once it does, they are rebased here on the written
  // copy before they are stored.
  for (const std::vector<Occurrence>* extra : {&source.cleanup_records, &source.export_records}) {
    // Each record is copied by value, as the source is only read, and takes the source's current
    // name. These rows follow those of the text changes.
    for (Occurrence r : *extra) {
      r.file_name = source.name;
      copy.payload.records.push_back(std::move(r));
    }
  }
  return copy;
}

// Works out the new cell values and formula texts of a workbook together with their records,
// without touching the book. The first loop applies the findings; the two after it extend the
// values to the other cells of shared formulas. A cell can get both a value and a formula entry,
// since the findings are grouped by origin as well as by place.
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
  std::optional<std::map<std::string, std::u32string>> parts;
  const auto element_text = [&](const Cell& cell) {
    // The package parts are extracted the first time a formula cell needs its element text and
    // then reused, so a workbook without such cells is spared the work.
    if (!parts) parts = _part_texts(package_of(source));
    return u32_to_utf8(cell_element_text(*parts, cell));
  };
  // Putting a value in a formula cell replaces more than its visible text, so the record also
  // keeps the text of the original cell element.
  const auto formula_cell_record = [&](const Cell& cell, std::u32string_view after) {
    Occurrence r = text_record(source, cell.sheet, cell.ref, cell.text, after);
    r.value_type = "xlsx-formula-cell";
    r.original_raw = element_text(cell);
    return r;
  };

  std::set<CellKey> seen;
  for (const Cell& cell : book.cells) {
    const CellKey key{cell.sheet, cell.ref};
    // If the book lists a cell twice, the first entry decides; applying the findings again would
    // add a second record for the same place.
    if (!seen.insert(key).second) continue;
    const auto values = groups.find({cell.sheet, cell.ref, "value"});
    if (values != groups.end()) {
      std::u32string replaced = apply_spans(cell.text, spans_of(values->second));
      maps.records.push_back(cell.kind == "formula"
                                 ? formula_cell_record(cell, replaced)
                                 : text_record(source, cell.sheet, cell.ref, cell.text, replaced));
      maps.values[key] = std::move(replaced);
    }
    const auto formulas = groups.find({cell.sheet, cell.ref, "formula"});
    if (formulas != groups.end() && cell.formula) {
      std::u32string replaced = apply_spans(*cell.formula, spans_of(formulas->second));
      Occurrence r = text_record(source, cell.sheet, cell.ref, *cell.formula, replaced);
      // Sheet and cell can match those of a value record, so this field marks the row as a change
      // of the formula's text.
      r.token = "formula";
      maps.records.push_back(std::move(r));
      maps.formulas[key] = std::move(replaced);
    }
  }

  // A shared formula lives in its first cell; once any cell of the group turns static, the
  // others are written out with their own texts so that none loses its value.
  std::set<std::pair<std::string, std::string>> touched;
  // The affected groups are gathered in full first, because a cell that turns static may stand
  // after others of its group. The part belongs to the key, as shared formula ids are counted per
  // sheet.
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
    // Cells that already have a replacement keep it. If B2, B3 and B4 share a formula and a token
    // goes into B3, this loop adds B2 and B4 with their present texts and skips B3.
    if (maps.values.contains(key)) continue;
    maps.values[key] = cell.text;
    maps.records.push_back(formula_cell_record(cell, cell.text));
  }
  return maps;
}

// Needs a loaded workbook. The financial values are noted from the source's book and put into the
// snapshot once the written copy has been shown to hold the same ones.
RenderedCopy _render_xlsx(const Source& source, const std::vector<Finding>& findings,
                          const fs::path& folder) {
  const Book& book = *source.book;
  CellMaps maps = _cell_maps(source, findings);
  Json financial = Json::array();
  std::vector<const Cell*> noted;
  for (const Cell& cell : book.cells) {
    if (cell.role != "financial") continue;
    noted.push_back(&cell);
    financial.push_back(Json{{"sheet", cell.sheet},
                             {"cell", cell.ref},
                             {"header", u32_to_utf8(cell.header.str())},
                             {"value", u32_to_utf8(cell.text)}});
  }
  const Bytes bytes = write_updates(package_of(source), book, maps.values, maps.formulas, true);
  // Only the records are needed from here on, while the copy is read back in full.
  CellUpdates().swap(maps.values);
  CellUpdates().swap(maps.formulas);
  XlsxView view = capture_xlsx_view(bytes);
  for (const Cell* cell : noted) {
    const std::u32string* now = view.text(cell->sheet, cell->ref);
    // A null result means the cell is not in the written copy, which is refused in the same way as
    // a changed value.
    check_financial(now && *now == cell->text);
  }
  Json snapshot = std::move(view.snapshot);
  snapshot["financial"] = std::move(financial);
  // Object cleanup produces no records yet; once it does, they are rebased here on the written
  // workbook before they are stored.
  for (Occurrence r : source.export_records) {
    // The loop variable is a copy, so renaming the file in it leaves the source's own record as it
    // was.
    r.file_name = source.name;
    maps.records.push_back(std::move(r));
  }
  return finish(source, findings, folder, std::move(snapshot), std::move(maps.records), bytes);
}

}  // namespace anonymizer
