/*
 * Replaces the chosen values in text and tables and later puts the originals back. Rendering
 * applies the findings, keeps before-and-after records, and hands finish_copy those records with
 * the new bytes and a snapshot of tokens and layout. Restoring decodes the returned bytes,
 * compares them with the snapshot and the records, and builds the report from that diff. A
 * critical difference without acknowledgement ends there, with a diff and a report but no bytes.
 * CSV records find their cell by reference, so a row inserted above makes the records below it
 * look edited.
 */
#include "anonymizer/core/formats/text/text_copies.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/textio.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::u32string>>;

// Feeds each cell, header row included, to one counter, so a token moved to another cell leaves
// the totals as they were. Rendering and checking both count this way, which keeps the two totals
// comparable.
Json count_tokens(const Rows& rows) {
  TokenCounter counter;
  for (const auto& row : rows) {
    for (const std::u32string& cell : row)
      counter.add(cell);
  }
  return std::move(counter).counts();
}

// A non-negative integer member of a snapshot item.
std::optional<size_t> position(const Json& item, const char* key) {
  const auto it = item.find(key);
  // Missing, fractional and negative members all read as no position; the caller then falls back
  // to the cell reference.
  if (it == item.end() || !it->is_number_integer() || it->get<long long>() < 0) return std::nullopt;
  return it->get<size_t>();
}

// A returned table with its cells found by position or by reference.
class ReturnedTable {
 public:
  explicit ReturnedTable(const TableFile& table) : table_(table) {}

  const TableFile& table() const { return table_; }
  // Rows may differ in length, so the column is checked against its own row. Null means the
  // returned table has no such cell.
  const std::u32string* at(size_t row, size_t col) const {
    if (row >= table_.rows.size() || col >= table_.rows[row].size()) return nullptr;
    return &table_.rows[row][col];
  }
  // Every position of a table is a cell, so a reference names one when it is inside the rows.
  std::optional<std::pair<size_t, size_t>> where(const std::string& ref) const {
    // cell_position only parses: "B3" gives (2, 1) even when the table has one row. The lookup
    // below turns that into no place.
    const auto at = cell_position(ref);
    if (!at || !this->at(at->first, at->second)) return std::nullopt;
    return at;
  }
  const std::u32string* of_cell(const std::string& ref) const {
    const auto w = where(ref);
    return w ? at(w->first, w->second) : nullptr;
  }

 private:
  // Held by reference, so the table must outlive this object and keep its rows unchanged while
  // pointers from at() are in use.
  const TableFile& table_;
};

// Tokens, financial values and the row layout of a returned table against its snapshot.
Diff csv_diff(const ReturnedTable& returned, const Json& snapshot) {
  const TableFile& table = returned.table();
  Diff d = token_diff(json_member(snapshot, "tokens"), count_tokens(table.rows));

  const Json& financial = json_member(snapshot, "financial");
  if (financial.is_array()) {
    for (const Json& item : financial) {
      const std::string cell = json_text(item, "cell");
      const auto row = position(item, "row");
      const auto col = position(item, "col");
      // Position wins when both indexes are present, otherwise the reference decides. A cell that
      // is gone reads as empty text, so a recorded value that was not empty is then reported as
      // changed.
      const std::u32string* text = row && col ? returned.at(*row, *col) : returned.of_cell(cell);
      const std::string now = text ? u32_to_utf8(*text) : std::string();
      const std::string before = json_text(item, "value");
      if (now != before)
        d.financial_changes.push_back({"", cell, json_text(item, "header"), before, now});
    }
  }

  const auto rows_it = snapshot.find("rows");
  // A snapshot without an integer row count is treated as a changed structure.
  const bool rows_differ = rows_it == snapshot.end() || !rows_it->is_number_integer() ||
                           rows_it->get<long long>() != static_cast<long long>(table.rows.size());
  bool widths_differ = false;
  const auto widths = snapshot.find("row_widths");
  // Widths are optional: without the list the row count alone decides. The sizes are compared
  // first, so table.rows[i] stays in range. Widths [3, 3] against rows of 3 and 2 fields differ at
  // index 1, where the loop stops.
  if (widths != snapshot.end() && widths->is_array()) {
    widths_differ = widths->size() != table.rows.size();
    for (size_t i = 0; !widths_differ && i < widths->size(); ++i) {
      widths_differ = !(*widths)[i].is_number_integer() ||
                      (*widths)[i].get<long long>() != static_cast<long long>(table.rows[i].size());
    }
  }
  d.structure_changed = rows_differ || widths_differ;
  return d;
}

// The table's rows with the originals back: recorded cells still as written get their original,
// the others (with acknowledgement) the substitution of their text. Recorded cells that changed
// are listed in `d.text_changed`.
Rows restored_rows(const ReturnedTable& returned, const std::vector<Occurrence>& records,
                   const Aliases& aliases, bool acknowledge, Diff& d,
                   std::vector<std::string>& changed_forms) {
  // Starts from the returned rows, so a cell that no step below touches keeps the text it came
  // back with.
  Rows rows = returned.table().rows;
  // Recorded positions are gathered before the general pass, which must leave them to the record
  // loop: there the substitution is also given the record.
  std::set<std::pair<size_t, size_t>> recorded;
  for (const Occurrence& r : records) {
    if (const auto w = returned.where(r.cell)) recorded.insert(*w);
  }
  if (acknowledge) {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = 0; j < rows[i].size(); ++j) {
        if (!recorded.contains({i, j})) {
          rows[i][j] = restore_values(rows[i][j], aliases, nullptr, &changed_forms);
        }
      }
    }
  }
  for (const Occurrence& r : records) {
    const auto w = returned.where(r.cell);
    const std::u32string* text = w ? returned.at(w->first, w->second) : nullptr;
    // Compares with the returned table, not with the rows being edited, and exactly: one added
    // space makes the cell an edited one.
    if (text && u32_to_utf8(*text) == r.anonymized) {
      rows[w->first][w->second] = utf8_to_u32(r.original);
      continue;
    }
    // Reached for an edited cell and for a record whose cell is gone. Both are listed, but only a
    // cell that exists can be substituted.
    d.text_changed.push_back(r.cell);
    if (acknowledge && text) {
      rows[w->first][w->second] = restore_values(*text, aliases, &r, &changed_forms);
    }
  }
  return rows;
}

// Reads d.text_changed, which restored_rows fills, so it has to run after that call. An amount is
// named by its column header, or by its cell when the header is empty, as in "C4: 100 → 120".
std::string csv_report(const Diff& d) {
  std::vector<std::string> lines = count_lines(d);
  if (!d.financial_changes.empty()) {
    lines.push_back("Финансовые значения изменены:");
    for (const FinancialChange& c : d.financial_changes) {
      lines.push_back((c.header.empty() ? c.cell : c.header) + ": " + c.before + " → " + c.after);
    }
  }
  if (!d.tokens_extra.empty()) lines.push_back(extra_line(d));
  if (!d.text_changed.empty()) lines.push_back("Текст с токенами изменён: " + join(d.text_changed));
  if (d.structure_changed) lines.push_back("Изменено количество строк или столбцов CSV.");
  lines.push_back(verdict_line(critical(d)));
  return join(lines, "\n");
}

}  // namespace

RenderedCopy _render_txt(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder, const CancelCheck&) {
  // The conditional yields a temporary whose life this reference extends. A source without text is
  // rendered as an empty one.
  const std::u32string& old_text = source.text ? *source.text : std::u32string();
  const std::u32string new_text =
      apply_spans(old_text, spans_of(selected_of(source, findings, "value")));
  // Throws before anything reaches finish_copy when a character of the new text has no form in the
  // source's encoding.
  const Bytes bytes = encode_text(new_text, source.encoding);
  long long lines = std::count(new_text.begin(), new_text.end(), U'\n');
  // A last line without a line feed still counts: "a\nb" has one line feed and two lines, "a\nb\n"
  // also has two, and an empty text has none.
  if (!new_text.empty() && new_text.back() != U'\n') ++lines;
  TokenCounter tokens;
  tokens.add(new_text);
  Json snapshot{{"kind", "txt"}, {"lines", lines}, {"tokens", std::move(tokens).counts()}};
  // Written even when nothing was replaced, because _restore_txt takes the original and the
  // anonymized text from the first record.
  std::vector<Occurrence> records{text_record(source, "", "", old_text, new_text)};
  return finish_copy(source, findings, folder, copy_name(source), std::move(snapshot),
                     std::move(records), bytes);
}

RenderedCopy _render_csv(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder, const CancelCheck&) {
  // The source must already be loaded as a table; there is no fallback here.
  const TableFile& table = *source.table;
  Rows rows = table.rows;
  // Grouped by cell so that all spans of a cell are applied at once to its original text. Applied
  // one after another, a replacement of another length would shift the offsets of those behind it.
  std::map<std::string, std::vector<const Finding*>> by_cell;
  for (const Finding* f : selected_of(source, findings, "value"))
    by_cell[f->cell].push_back(f);

  Json financial = Json::array();
  std::vector<const TextUnit*> noted;
  std::vector<Occurrence> records;
  records.reserve(by_cell.size());  // one per changed cell: a register's list is not doubled
  for (const TextUnit& unit : table.units) {
    if (unit.role == "financial") {
      noted.push_back(&unit);
      financial.push_back(Json{{"sheet", ""},
                               {"cell", unit.ref},
                               {"header", u32_to_utf8(unit.header.str())},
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
  // Runs once all replacements are in place and before finish_copy, so a replacement that alters a
  // financial cell stops the rendering.
  for (const TextUnit* unit : noted)
    check_financial(rows[unit->row][unit->col] == unit->text);

  // Widths are kept row by row because rows may be uneven; width holds the largest, or 0 for an
  // empty table.
  Json widths = Json::array();
  size_t width = 0;
  for (const auto& row : rows) {
    widths.push_back(row.size());
    width = std::max(width, row.size());
  }
  Json snapshot{{"kind", "csv"},  {"rows", rows.size()},    {"row_widths", widths},
                {"width", width}, {"financial", financial}, {"tokens", count_tokens(rows)}};
  return finish_copy(source, findings, folder, copy_name(source), std::move(snapshot),
                     std::move(records), dump_csv(table, rows));
}

RestoredContent _restore_csv(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge) {
  // Roles and units are not built here: restoring needs the rows alone.
  const TableFile table = read_csv(bytes);
  const ReturnedTable returned(table);
  RestoredContent out;
  out.diff = csv_diff(returned, snapshot);
  std::vector<std::string> changed_forms;
  // Called even when no bytes will be returned, since it also fills the changed texts and changed
  // forms that the report shows.
  const Rows rows = restored_rows(returned, records, aliases, acknowledge, out.diff, changed_forms);
  out.report = with_changed_forms(csv_report(out.diff), changed_forms);
  if (critical(out.diff) && !acknowledge) return out;
  std::vector<std::u32string> cells;
  for (const auto& row : rows)
    cells.insert(cells.end(), row.begin(), row.end());
  out.report = with_tokens_left(out.report, cells, aliases);
  out.bytes = dump_csv(table, rows);
  return out;
}

RestoredContent _restore_txt(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge) {
  const DecodedText decoded = decode_bytes(bytes);
  // Without records both texts are empty, so returned text that is not empty counts as changed.
  const std::string original = records.empty() ? std::string() : records.front().original;
  const std::string anonymized = records.empty() ? std::string() : records.front().anonymized;
  RestoredContent out;
  Diff& d = out.diff;
  TokenCounter tokens;
  tokens.add(decoded.text);
  d = token_diff(json_member(snapshot, "tokens"), std::move(tokens).counts());
  // Compares characters, not bytes: a copy saved again in another encoding with the same text is
  // unchanged.
  const bool changed = u32_to_utf8(decoded.text) != anonymized;
  if (changed) d.text_changed.push_back("Текст");

  std::vector<std::string> lines = count_lines(d);
  if (changed) lines.push_back("Текст с токенами изменён.");
  if (!d.tokens_extra.empty()) lines.push_back(extra_line(d));
  const bool is_critical = critical(d);
  lines.push_back(verdict_line(is_critical));
  out.report = join(lines, "\n");
  if (is_critical && !acknowledge) return out;

  std::vector<std::string> changed_forms;
  const std::u32string text =
      changed ? restore_values(decoded.text, aliases, records.empty() ? nullptr : &records.front(),
                               &changed_forms)
              : utf8_to_u32(original);
  out.report = with_tokens_left(with_changed_forms(out.report, changed_forms), {text}, aliases);
  // Can throw when an original holds a character that the returned file's encoding lacks, for
  // example after the copy was saved as Windows-1251.
  out.bytes = encode_text(text, decoded.encoding);
  return out;
}

}  // namespace anonymizer
