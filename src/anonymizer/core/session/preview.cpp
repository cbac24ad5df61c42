/*
 * Turns a loaded source into what the preview shows: a limited grid of cells for workbooks and
 * tables, or HTML for text. Selected findings and numeric changes are first indexed by sheet and
 * cell, and the grid then looks up each cell in those indexes to show it before or after
 * replacement. Text works on offsets instead: the original is marked at the found ranges, while
 * the replaced text has its tokens highlighted. Nothing here modifies the source or writes a file.
 */
#include "anonymizer/core/session/preview.hpp"

#include <algorithm>
#include <set>

#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/xmltext.hpp"

namespace anonymizer::preview {

namespace {

// The text up to the end of its `lines`-th line, and whether anything was left out.
std::pair<std::u32string_view, bool> first_lines(std::u32string_view text, int lines) {
  size_t end = 0;
  for (int n = 0; n < lines; ++n) {
    const size_t next = text.find(U'\n', end);
    // Fewer line breaks than the limit means the whole text fits, so it is returned uncut.
    if (next == std::u32string_view::npos) return {text, false};
    end = next + 1;
  }
  // With a limit of 2, "a\nb\nc" gives "a\nb\n" and true; "a\nb\n" ends exactly at the limit and
  // gives false.
  return {text.substr(0, end), end < text.size()};
}

// Escaped for HTML, line breaks as <br>.
std::string html_lines(std::u32string_view text) {
  std::string out;
  size_t from = 0;
  // The comparison includes the size so that the empty line after a final break is visited too:
  // "a\n" becomes "a<br>".
  while (from <= text.size()) {
    const size_t next = text.find(U'\n', from);
    const std::u32string_view line = text.substr(
        from, next == std::u32string_view::npos ? std::u32string_view::npos : next - from);
    // Each line is escaped before the <br> is added, otherwise the tag itself would be escaped and
    // shown as text.
    out += u32_to_utf8(xml_escape(line));
    if (next == std::u32string_view::npos) break;
    out += "<br>";
    from = next + 1;
  }
  return out;
}

}  // namespace

// A cell can hold several spans, each with its token as the replacement. Cells without a selected
// value finding have no entry, which replaced_cell reads as unchanged.
SpanIndex span_index(const Source& source, const std::vector<Finding>& findings) {
  SpanIndex index;
  for (const Finding* f : selected_of(source, findings, "value"))
    index[{f->sheet, f->cell}].push_back({f->start, f->end, utf8_to_u32(f->token)});
  return index;
}

NumericValues numeric_values(const std::vector<NumericChange>& changes) {
  NumericValues values;
  for (const NumericChange& c : changes)
    values[{c.sheet, c.cell}] = c.new_text;
  return values;
}

// Each choice pairs the real sheet name, used for lookups, with a label that marks hidden sheets.
// Sources without sheets get one choice with an empty name.
std::vector<SheetChoice> sheet_choices(const Source& source) {
  std::vector<SheetChoice> choices;
  if (source.book) {
    for (const std::string& name : source.book->sheet_names) {
      choices.push_back(
          {name, source.book->hidden_sheets.contains(name) ? name + " · скрытый" : name});
    }
  } else if (source.xls) {
    for (const biff::Sheet& sheet : source.xls->book->sheets)
      choices.push_back({sheet.name, sheet.visibility ? sheet.name + " · скрытый" : sheet.name});
  } else if (source.docx) {
    choices.push_back({"", "Документ"});
  } else {
    choices.push_back({"", source.name});
  }
  return choices;
}

// A table has no sheets, so the sheet argument is ignored for it. Sources that are neither
// workbook nor table give an empty list, and grid_preview then returns an empty grid.
std::vector<GridCell> sheet_cells(const Source& source, const std::string& sheet) {
  std::vector<GridCell> cells;
  if (source.book) {
    for (const Cell& c : source.book->cells) {
      if (c.sheet.str() == sheet) cells.push_back({c.row, c.col, c.ref, c.text, c.role});
    }
  } else if (source.table) {
    for (const TextUnit& u : source.table->units)
      cells.push_back({u.row, u.col, u.ref, u.text, u.role});
  } else if (source.xls) {
    for (const TextUnit& u : source.xls->units) {
      if (u.sheet == sheet) cells.push_back({u.row, u.col, u.ref, u.text, u.role});
    }
  }
  return cells;
}

// For a workbook these are the sheets that have cells, in order of first appearance, so a sheet
// without cells is missing. An empty list becomes one empty name, which lets a caller loop at
// least once.
std::vector<std::string> cell_sheets(const Source& source) {
  std::vector<std::string> names;
  if (source.book) {
    std::set<std::string> seen;
    for (const Cell& c : source.book->cells) {
      if (seen.insert(c.sheet.str()).second) names.push_back(c.sheet.str());
    }
  } else if (source.xls) {
    names = source.xls->sheet_names();
  }
  if (names.empty()) names.emplace_back();
  return names;
}

// A token replacement takes precedence over a scaled number. The number is used when the cell has
// no spans or they leave its text as it was.
std::u32string replaced_cell(const SpanIndex& spans, const NumericValues& numbers,
                             const std::string& sheet, const std::string& ref,
                             const std::u32string& text) {
  if (const auto it = spans.find({sheet, ref}); it != spans.end()) {
    std::u32string changed = apply_spans(text, it->second);
    if (changed != text) return changed;
  }
  if (const auto it = numbers.find({sheet, ref}); it != numbers.end()) return it->second;
  return text;
}

Grid grid_preview(const Source& source, const std::string& sheet, bool replaced,
                  const SpanIndex& spans, const NumericValues& numbers) {
  Grid grid;
  const std::vector<GridCell> cells = sheet_cells(source, sheet);
  if (cells.empty()) return grid;
  int rows = 0;
  int columns = 0;
  for (const GridCell& c : cells) {
    // Rows and columns count from zero, so a cell in row 4 needs 5 rows. The full extent is
    // measured before it is limited, because the cut flags compare it with the limits.
    rows = std::max(rows, c.row + 1);
    columns = std::max(columns, c.col + 1);
  }
  grid.rows_cut = rows > kGridRows;
  grid.columns_cut = columns > kGridColumns;
  rows = std::min(rows, kGridRows);
  columns = std::min(columns, kGridColumns);
  grid.rows.assign(static_cast<size_t>(rows),
                   std::vector<std::u32string>(static_cast<size_t>(columns)));
  grid.financial.assign(static_cast<size_t>(rows), std::vector<bool>(static_cast<size_t>(columns)));
  const std::string& sheet_key = source.book ? sheet : std::string();
  for (const GridCell& c : cells) {
    // Cells beyond the limits have no slot in the vectors sized above, so they must be skipped
    // before indexing.
    if (c.row >= rows || c.col >= columns) continue;
    const size_t r = static_cast<size_t>(c.row);
    const size_t k = static_cast<size_t>(c.col);
    grid.rows[r][k] = replaced ? replaced_cell(spans, numbers, sheet_key, c.ref, c.text) : c.text;
    grid.financial[r][k] = c.role == "financial";
  }
  return grid;
}

HtmlPreview text_preview(const Source& source, const std::vector<Finding>& findings,
                         bool replaced) {
  const std::u32string& text = source.text ? *source.text : std::u32string();
  const std::vector<const Finding*> selected = selected_of(source, findings, "value");
  HtmlPreview out;
  if (replaced) {
    // Replacement runs on the full text before it is cut to lines, because the span offsets refer
    // to the original text and a token may differ in length from what it replaces.
    const std::u32string copy = apply_spans(text, spans_of(selected));
    const auto [shown, cut] = first_lines(copy, kTextLines);
    out.clipped = cut;
    out.html = html_lines(shown);
    std::set<std::string> tokens;
    for (const Finding* f : selected) {
      // The tokens are escaped in the same way as the HTML they are searched in, otherwise one
      // containing a special character would not be found.
      if (!f->token.empty()) tokens.insert(u32_to_utf8(xml_escape(utf8_to_u32(f->token))));
    }
    for (const std::string& token : tokens) {
      const std::string marked =
          "<span style=\"color:#6655F5;font-weight:700\">" + token + "</span>";
      // The search resumes behind the inserted span; resuming at the token would find it again
      // inside its own markup and wrap it endlessly.
      for (size_t at = out.html.find(token); at != std::string::npos;
           at = out.html.find(token, at + marked.size())) {
        out.html.replace(at, token.size(), marked);
      }
    }
    return out;
  }
  const auto [shown, cut] = first_lines(text, kTextLines);
  out.clipped = cut;
  std::vector<const Finding*> marks = selected;
  std::stable_sort(marks.begin(), marks.end(),
                   [](const Finding* a, const Finding* b) { return a->start < b->start; });
  size_t done = 0;
  for (const Finding* f : marks) {
    // The shown text is a prefix of the original, so offsets remain valid up to its end. A finding
    // that reaches past the cut is left unmarked, and so is one that starts inside the previous
    // mark: with done at 8, a start of 5 is skipped.
    if (f->start < done || f->end > shown.size() || f->start > f->end) continue;
    out.html += html_lines(shown.substr(done, f->start - done));
    out.html += "<span style=\"background:#FFF0C2;color:#8F4D00\">" +
                html_lines(shown.substr(f->start, f->end - f->start)) + "</span>";
    done = f->end;
  }
  // Adds what follows the last mark, or the whole shown text if nothing was marked.
  out.html += html_lines(shown.substr(done));
  return out;
}

}  // namespace anonymizer::preview
