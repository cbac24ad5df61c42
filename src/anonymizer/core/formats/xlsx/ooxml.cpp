/*
 * Reads an XLSX package into a list of cells with roles and writes cell changes back as small text
 * edits, so markup outside the edited spans stays as read. load_book unpacks the XML parts,
 * follows the workbook relationships to each sheet, and records for each cell its text and its
 * character offsets in the part. updated_parts turns requested texts into edits at those offsets,
 * and write_updates rebuilds the package from the parts that changed. The offsets count characters
 * of the normalized text from _part_texts, so a Book may only be applied to the package it was
 * loaded from.
 */
#include "anonymizer/core/formats/xlsx/ooxml.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/package/elements.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

// Has no braces: load_book appends "}id" to it to form the qualified attribute name it looks up on
// a sheet element.
constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kWorkbook = "xl/workbook.xml";
const std::string kWorkbookRels = "xl/_rels/workbook.xml.rels";
// The shared strings are looked up at this fixed path, while sheet parts are found through the
// relationships.
const std::string kSharedStrings = "xl/sharedStrings.xml";

// Returns the error instead of throwing it, so call sites read as "throw not_a_book()" and the
// compiler sees that control ends there.
AnonymizerError not_a_book() {
  return AnonymizerError("Файл не является книгой XLSX", errc::kXlsxZip);
}

// One message for all failed writes; the code tells whether the string table or an edit was the
// cause.
AnonymizerError update_failed(const char* code) {
  return AnonymizerError("Не удалось обновить книгу", code);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

using Attrs = std::vector<std::pair<std::u32string_view, std::u32string_view>>;

// Double-quoted attributes only, as written (values still escaped).
Attrs parse_attrs(std::u32string_view text) {
  // The value stops at the next double quote, so a ">" or a single quote inside it is kept as part
  // of the value.
  static const Regex re(U"([A-Za-z_:][\\w:.\\-]*)\\s*=\\s*\"([^\"]*)\"");
  // The pairs are views into the given text, which must outlive them.
  Attrs out;
  re.for_each(text, [&](const Match& m) {
    out.emplace_back(m.str(1), m.str(2));
    return true;
  });
  return out;
}

// The unescaped value of an attribute; a repeated name takes its last value.
std::optional<std::string> attr(const Attrs& attrs, std::u32string_view name) {
  // Searching from the end is what makes the last of several equal names win.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->first == name) return u32_to_utf8(xml_unescape(it->second));
  }
  return std::nullopt;
}

// The half-open range [start, end). The caller must keep start <= end: the subtraction is
// unsigned, and a smaller end would wrap and take the rest of the text.
std::u32string_view view(std::u32string_view text, size_t start, size_t end) {
  return text.substr(start, end - start);
}

// The t elements of a shared string item or an inline string.
struct TextRuns {
  // The decoded texts of the t elements joined in document order, so a rich string split into runs
  // reads as one text.
  std::u32string text;
  size_t count = 0;
  std::optional<std::pair<size_t, size_t>> only;  // content span when exactly one has content
};

// Scans [from, to) for t elements. The span is remembered at the first one but published only if
// no second follows: "<t>ab</t>" gives a span of two characters, while two runs give the joined
// text and no span, which tells the writers to replace the whole content.
TextRuns text_runs(std::u32string_view part, size_t from, size_t to) {
  TextRuns runs;
  std::optional<std::pair<size_t, size_t>> first;
  scan_elements(part, U"t", from, to, [&](const ElementHit& t) {
    ++runs.count;
    if (!t.self_closing) {
      // A self-closing t counts as an element but has no content to edit, so it leaves no span.
      if (runs.count == 1) first = std::make_pair(t.content_start, t.content_end);
      runs.text += xml_decode(view(part, t.content_start, t.content_end));
    }
    return true;
  });
  if (runs.count == 1) runs.only = first;
  return runs;
}

// Reads the si elements in document order. Their position is the number that cells store, so an
// item is never skipped, even when it is empty or self-closing.
std::vector<SharedString> read_shared_strings(std::u32string_view part) {
  std::vector<SharedString> out;
  scan_elements(part, U"si", 0, part.size(), [&](const ElementHit& si) {
    SharedString s;
    s.index = out.size();
    s.xml_start = si.start;
    s.xml_end = si.end;
    s.inner_start = si.content_start;
    s.inner_end = si.content_end;
    s.self_closing = si.self_closing;
    TextRuns runs = text_runs(part, si.content_start, si.content_end);
    s.text = std::move(runs.text);
    // Without a simple span, plan_shared replaces everything between the si tags, which drops the
    // item's separate runs.
    if (runs.only) {
      s.simple_start = runs.only->first;
      s.simple_end = runs.only->second;
    }
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

// Guards std::from_chars, which stops at the first non-digit and would read "12x" as 12 without an
// error.
bool all_digits(std::u32string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// Zero-based (row, column) of a reference such as "B12".
std::pair<int, int> position(std::string_view ref) {
  // Letters build the column in base 26 with A as 1, digits build the row. "B12" gives col 2 and
  // row 12, returned as (11, 1); "AA1" gives 1*26+1 = 27, returned as (0, 26). Other characters
  // are skipped.
  long long col = 0;
  long long row = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') {
      // The cap keeps an absurdly long reference from overflowing and lets the result fit an int.
      col = std::min<long long>(col * 26 + (c - 'A' + 1), 1'000'000'000);
    } else if (c >= '0' && c <= '9') {
      row = std::min<long long>(row * 10 + (c - '0'), 1'000'000'000);
    }
  }
  // A missing letter or digit part leaves 0, which is held at index 0 instead of becoming -1.
  return {static_cast<int>(std::max<long long>(row - 1, 0)),
          static_cast<int>(std::max<long long>(col - 1, 0))};
}

// A numeric character reference, which xml_unescape leaves as written.
bool has_char_reference(std::u32string_view raw) {
  static const Regex re(U"&#(?:[0-9]+|x[0-9a-fA-F]+);");
  return re.search(raw).has_value();
}

// Fills one cell from its c element: attributes first, then the spans of f and v, then kind and
// text. The spans are what updated_parts later edits, so they are set only where there is content
// that can be replaced in place. Throws for a shared string index that names no item.
void read_cell(std::u32string_view part, const ElementHit& c, const Book& book, Cell& cell) {
  const Attrs attrs = parse_attrs(view(part, c.attrs_start, c.attrs_end));
  cell.ref = attr(attrs, U"r").value_or("");
  cell.style = attr(attrs, U"s");
  cell.cached_kind = attr(attrs, U"t").value_or("");
  std::tie(cell.row, cell.col) = position(cell.ref);
  cell.xml_start = c.start;
  cell.xml_end = c.end;

  std::optional<ElementHit> f;
  scan_elements(part, U"f", c.content_start, c.content_end, [&](const ElementHit& hit) {
    // Returning false ends the scan at the first f element.
    f = hit;
    return false;
  });
  // The search is cut off at the end of this cell's content; otherwise a cell without a value
  // would pick up the v of a later cell.
  const size_t v_open = part.substr(0, c.content_end).find(U"<v>", c.content_start);
  if (v_open != std::u32string_view::npos) {
    const size_t v_close = part.substr(0, c.content_end).find(U"</v>", v_open + 3);
    if (v_close != std::u32string_view::npos) {
      cell.v_start = v_open + 3;
      cell.v_end = v_close;
    }
  }
  const std::u32string_view raw_value =
      cell.v_start ? view(part, *cell.v_start, *cell.v_end) : std::u32string_view();
  const std::u32string value = xml_decode(raw_value);
  // Collected before the kind is known, because the last branch below also needs the texts and
  // their number.
  TextRuns runs = text_runs(part, c.content_start, c.content_end);

  if (f) {
    const Attrs f_attrs = parse_attrs(view(part, f->attrs_start, f->attrs_end));
    const std::u32string_view raw = view(part, f->content_start, f->content_end);
    cell.formula = xml_unescape(raw);
    // An empty f element, as in a cell that follows a shared formula, still makes the cell a
    // formula but has no span, so updated_parts never writes formula text into it.
    if (!raw.empty()) {
      cell.f_start = f->content_start;
      cell.f_end = f->content_end;
      cell.formula_char_reference = has_char_reference(raw);
      // True when the text needs no unescaping: "SUM(A1:A3)" qualifies, "A1&amp;B1" does not,
      // because it unescapes to "A1&B1". The reference test is separate because a numeric
      // reference survives unescaping and would make both sides look equal.
      cell.formula_raw_equals = raw == *cell.formula && !cell.formula_char_reference;
    }
    if (attr(f_attrs, U"t") == "shared") cell.shared_formula_id = attr(f_attrs, U"si");
  }

  const std::string& t = cell.cached_kind;
  // The formula test comes first, so a formula cell with a cached string or number is still a
  // formula and its text is the cached value.
  if (f) {
    cell.kind = "formula";
    cell.text = value;
  } else if (t == "s" && !raw_value.empty()) {
    cell.kind = "shared";
    size_t index = 0;
    const std::string digits = u32_to_utf8(raw_value);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // A cell that names no string of the table would be read as empty and pass analysis
    // unseen, whatever text another program shows for it.
    if (!all_digits(raw_value) || ec != std::errc() || index >= book.shared.size()) {
      // Three cases end here: an index that is not plain digits, one too large for size_t, and one
      // past the table. With 5 items the highest accepted index is 4.
      throw AnonymizerError("Не удалось прочитать лист Excel: ячейка " + cell.ref +
                                " ссылается на несуществующую строку общей таблицы строк",
                            errc::kXlsxSheet);
    }
    cell.shared_index = index;
    cell.text = book.shared[index].text;
  } else if (t == "inlineStr") {
    cell.kind = "inline";
    cell.text = std::move(runs.text);
    if (runs.only) {
      cell.t_start = runs.only->first;
      cell.t_end = runs.only->second;
    }
  } else if ((t.empty() || t == "n") && !value.empty()) {
    cell.kind = "number";
    cell.text = value;
  } else if (t == "str") {
    cell.kind = "inline";
    // No t span is set, so an update replaces the whole c element with an inline string.
    cell.text = value;
  } else {
    // Catches the remaining types and incomplete cells. A Boolean with the value 1 becomes a
    // "number" with the text "1"; a shared cell without an index and without t elements becomes
    // "empty".
    cell.text = !value.empty() ? value : runs.text;
    cell.kind = runs.count > 0 ? "inline" : (!value.empty() ? "number" : "empty");
  }
}

// How many c elements the part may hold, counted cheaply, so that the cell list of a large
// sheet is allocated once instead of doubling (which briefly holds both copies).
size_t cell_tags_at_most(std::u32string_view part) {
  size_t count = 0;
  for (size_t at = part.find(U"<c"); at != std::u32string_view::npos;
       at = part.find(U"<c", at + 2)) {
    // The character after "<c" must not belong to a longer name: "<c " and "<c>" count, "<cols"
    // and "<col " do not. Matches such as "<c:" may be counted too, which only reserves more than
    // needed.
    if (at + 2 < part.size() && !is_word(part[at + 2])) ++count;
  }
  return count;
}

// Characters of all cells of a workbook together: shared strings are stored once but copied
// into every cell that names them, so a small package could otherwise ask for gigabytes.
constexpr size_t kMaxCellText = 64'000'000;

// Appends the cells of one sheet to the book. text_total is carried by load_book from sheet to
// sheet, so the limit holds for the workbook and not per sheet.
void read_cells(const std::string& sheet, const std::string& part_name, std::u32string_view part,
                Book& book, size_t& text_total) {
  book.cells.reserve(book.cells.size() + cell_tags_at_most(part));
  // Both names are wrapped once per sheet and assigned from the wrapper to each cell.
  const SharedText<std::string> shared_sheet(sheet);
  const SharedText<std::string> shared_part_name(part_name);
  scan_elements(part, U"c", 0, part.size(), [&](const ElementHit& c) {
    Cell cell;
    read_cell(part, c, book, cell);
    // A cell without a reference cannot be addressed by an update, so it is left out; a bad shared
    // string index in it still throws, since read_cell has already run.
    if (cell.ref.empty()) return true;
    text_total += cell.text.size();
    if (text_total > kMaxCellText)
      throw TooLargeError("в ячейках книги Excel больше 64 миллионов знаков");
    cell.sheet = shared_sheet;
    cell.part = shared_part_name;
    book.cells.push_back(std::move(cell));
    return true;
  });
}

// A fixed, unambiguous rendering of a text item: single quotes, with backslash, quote and
// control characters escaped.
void put_quoted(std::u32string& out, std::u32string_view text) {
  // A line break becomes \x0a and "it's" becomes 'it\'s', so a quote inside the text cannot be
  // taken for the end of the item.
  out += U'\'';
  for (char32_t c : text) {
    if (c == U'\\' || c == U'\'') {
      out += U'\\';
      out += c;
    } else if (c < 0x20 || c == 0x7F) {
      // The characters that reach this point are below 0x20 or equal 0x7F, so two hex digits
      // suffice and the result fits the buffer with its terminator.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      for (const char* p = buf; *p; ++p)
        out += static_cast<char32_t>(*p);
    } else {
      out += c;
    }
  }
  out += U'\'';
}

// Hashes what surrounds the cell values: the text outside sheetData as written, the attributes of
// each row, and the reference and style of each cell. Values, formulas and cell types are left
// out, so replacing a shared string by an inline one keeps the hash, while a new style or column
// width changes it. Any change to the rendering below changes the hash of sheets that were not
// touched.
std::string layout_hash(std::u32string_view text) {
  static const Regex row_tag(U"<row\\b([^>]*)>");
  // Found by plain searches: a lazy pattern over the whole sheet runs out of its match budget
  // on a sheet of a million rows.
  const std::optional<ElementHit> m = first_element(text, U"sheetData");
  // With no sheetData there are no cells to leave out, so the whole part is hashed.
  if (!m) return sha256_hex(u32_to_utf8(text));
  std::u32string payload(text.substr(0, m->start));
  payload += text.substr(m->end);
  payload += U"\nrows=[";
  bool first = true;
  row_tag.for_each(text.substr(m->content_start, m->content_end - m->content_start),
                   [&](const Match& r) {
                     if (!first) payload += U", ";
                     first = false;
                     put_quoted(payload, r.str(1));
                     return true;
                   });
  // A sheet with one styled cell ends in cells=[('A1', '3')]. A missing attribute is rendered as
  // '', the same as an empty one.
  payload += U"]\ncells=[";
  first = true;
  scan_elements(text, U"c", m->content_start, m->content_end, [&](const ElementHit& c) {
    const Attrs attrs = parse_attrs(view(text, c.attrs_start, c.attrs_end));
    if (!first) payload += U", ";
    first = false;
    payload += U'(';
    put_quoted(payload, utf8_to_u32(attr(attrs, U"r").value_or("")));
    payload += U", ";
    put_quoted(payload, utf8_to_u32(attr(attrs, U"s").value_or("")));
    payload += U')';
    return true;
  });
  payload += U']';
  return sha256_hex(u32_to_utf8(payload));
}

// Header row, column roles and titles per sheet; then the left-label rule.
void assign_roles(Book& book) {
  // Grouped by sheet because header rows and column roles are worked out from one sheet's cells at
  // a time; the indexes lead back into book.cells.
  std::map<std::string, std::vector<size_t>> by_sheet;
  for (size_t i = 0; i < book.cells.size(); ++i)
    by_sheet[book.cells[i].sheet].push_back(i);
  // Labels often repeat across rows and sheets, so label_role runs once for each distinct text.
  std::unordered_map<std::u32string, std::string> label_roles;
  auto cached_label_role = [&](const std::u32string& text) -> const std::string& {
    auto it = label_roles.find(text);
    if (it == label_roles.end()) it = label_roles.emplace(text, label_role(text)).first;
    return it->second;
  };
  for (const auto& [sheet, indexes] : by_sheet) {
    std::vector<SheetRows::Cell> cells;
    cells.reserve(indexes.size());
    for (size_t i : indexes)
      cells.push_back({book.cells[i].row, book.cells[i].col, book.cells[i].text});
    const SheetRows rows(std::move(cells));
    const SheetRoles roles = roles_for_sheet(rows);
    std::map<int, SharedText<std::u32string>> titles;
    for (const auto& [col, title] : roles.titles)
      titles.emplace(col, title);
    for (size_t i : indexes) {
      Cell& cell = book.cells[i];
      const auto title = titles.find(cell.col);
      // Set before the header test, so the header cells carry their column's title as well.
      cell.header = title == titles.end() ? SharedText<std::u32string>() : title->second;
      if (roles.header_row && cell.row == *roles.header_row) {
        cell.header_row = true;
        cell.role = "header";
        continue;
      }
      const auto role = roles.roles.find(cell.col);
      cell.role = role == roles.roles.end() ? "unknown" : role->second;
      // The role of the column wins. The label to the left is tried only for a cell whose column
      // says nothing, and column A has no left neighbour.
      if (cell.role != "unknown" || cell.col == 0) continue;
      const SheetRows::Cell* left = rows.row(cell.row)->find(cell.col - 1);
      if (!left) continue;
      const std::string& candidate = cached_label_role(std::u32string(left->text));
      // Only identifier roles are taken from a label; any other result leaves the cell "unknown".
      // The left cell's text is used, not its role, so the order in which cells are visited does
      // not matter.
      if (candidate.rfind("id:", 0) == 0) cell.role = candidate;
    }
  }
}

// The tree writes a qualified name as the namespace, a closing brace and the local name; a name
// without a brace is returned unchanged.
std::string local_name(const std::string& tag) {
  const size_t brace = tag.rfind('}');
  return brace == std::string::npos ? tag : tag.substr(brace + 1);
}

// Needs the name exactly as the tree spells it, with namespace. Returns null when absent; the
// pointer is into the element and lives as long as the tree.
const std::string* find_attr(const XmlElement& e, const std::string& name) {
  for (const auto& [key, value] : e.attrs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Walks the whole tree depth first, so sheets come in document order at whatever depth they stand.
// The pointers refer to the tree, which must stay alive and unchanged.
void collect_sheets(const XmlElement& e, std::vector<const XmlElement*>& out) {
  if (e.tag == std::string(SPREADSHEETML_NS) + "}sheet") out.push_back(&e);
  for (const XmlElement& child : e.children)
    collect_sheets(child, out);
}

// Turns a relationship target into a package path: "/xl/worksheets/sheet1.xml" and
// "worksheets/sheet1.xml" both give "xl/worksheets/sheet1.xml". One leading "../" is dropped; a
// second one stays in the name, as in "xl/../a.xml" from "../../a.xml", and load_book reports such
// a target as outside the package.
std::string sheet_part_name(std::string target) {
  target = target.substr(0, target.find('?'));
  const size_t lead = target.find_first_not_of('/');
  target = lead == std::string::npos ? "" : target.substr(lead);
  if (target.rfind("xl/", 0) == 0) return target;
  if (target.rfind("../", 0) == 0) return "xl/" + target.substr(3);
  return "xl/" + target;
}

// Builds a complete c element that keeps the reference and the style. Formula, cached value and
// old type are not carried over, so it can replace a cell of any kind.
std::u32string inline_cell(const Cell& cell, const std::u32string& text) {
  std::u32string out = U"<c r=\"" + xml_escape(utf8_to_u32(cell.ref)) + U"\"";
  if (cell.style) out += U" s=\"" + xml_escape(utf8_to_u32(*cell.style)) + U"\"";
  out += U" t=\"inlineStr\"><is><t";
  if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) {
    // Without this attribute a reading program may drop spaces at the ends of the text.
    out += U" xml:space=\"preserve\"";
  }
  return out + U">" + xml_escape(text) + U"</t></is></c>";
}

// A formula cell whose update keeps its cached value: the value stays, the formula goes.
std::u32string static_cell(const Cell& cell) {
  std::u32string out = U"<c r=\"" + xml_escape(utf8_to_u32(cell.ref)) + U"\"";
  if (cell.style) out += U" s=\"" + xml_escape(utf8_to_u32(*cell.style)) + U"\"";
  // Boolean and error values need their type to be read correctly; a number needs none, since it
  // is the default.
  if (cell.cached_kind == "b" || cell.cached_kind == "e") {
    out += U" t=\"" + utf8_to_u32(cell.cached_kind) + U"\"";
  }
  return out + U"><v>" + xml_escape(cell.text) + U"</v></c>";
}

std::u32string new_string_item(const std::u32string& text) {
  std::u32string out = U"<si><t";
  if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) {
    out += U" xml:space=\"preserve\"";
  }
  return out + U">" + xml_escape(text) + U"</t></si>";
}

std::u32string decimal(size_t n) {
  return utf8_to_u32(std::to_string(n));
}

// The shared string edits: items rewritten in place, cells pointed at other items, new items
// appended, and (with sanitize) items no cell uses afterwards emptied.
struct SharedPlan {
  std::vector<XmlEdit> item_edits;                      // into the shared string part
  // An index at or above the size of the present table means new_texts[index - size], so new_texts
  // must be appended in this order. The cell pointers refer to book.cells.
  std::vector<std::pair<const Cell*, size_t>> repoint;  // cell -> new index
  std::vector<std::u32string> new_texts;
};

// Decides for each used item between three outcomes. If no cell wants a change, it stays; if all
// its cells want the same text, the item is rewritten once; if they differ, the item keeps its
// text and the changed cells are pointed elsewhere. With A1 and A2 on item 4, "X" for both
// rewrites item 4, while "X" and "Y" move the two cells to other items.
SharedPlan plan_shared(const Book& book, const CellUpdates& updates, bool sanitize_unused) {
  SharedPlan plan;
  const size_t count = book.shared.size();
  // First-use order, which makes the numbering of new strings follow the cells and not the item
  // numbers.
  std::vector<size_t> order;
  std::map<size_t, std::vector<const Cell*>> groups;
  for (const Cell& cell : book.cells) {
    if (cell.kind != "shared" || !cell.shared_index) continue;
    auto& group = groups[*cell.shared_index];
    if (group.empty()) order.push_back(*cell.shared_index);
    group.push_back(&cell);
  }
  auto wanted = [&](const Cell* cell) -> const std::u32string& {
    const auto it = updates.find({cell->sheet, cell->ref});
    return it == updates.end() ? cell->text : it->second;
  };
  // In-place rewrites first, so that looking up an existing item below sees final texts.
  std::vector<std::u32string> effective;
  effective.reserve(count);
  for (const SharedString& item : book.shared)
    effective.push_back(item.text);
  std::vector<bool> used(count, false);
  std::vector<size_t> split;
  for (size_t index : order) {
    const auto& cells = groups[index];
    const bool in_range = index < count;
    const std::u32string current = in_range ? book.shared[index].text : U"";
    const auto differs = [&](const Cell* c) { return wanted(c) != current; };
    if (std::none_of(cells.begin(), cells.end(), differs)) {
      if (in_range) used[index] = true;
      continue;
    }
    const std::u32string& first = wanted(cells.front());
    const bool one_text =
        std::all_of(cells.begin(), cells.end(), [&](const Cell* c) { return wanted(c) == first; });
    if (!in_range || !one_text) {
      split.push_back(index);
      continue;
    }
    const SharedString& item = book.shared[index];
    if (item.self_closing) {
      plan.item_edits.push_back(
          {item.xml_start, item.xml_end, U"<si><t>" + xml_escape(first) + U"</t></si>"});
    } else if (item.simple_start) {
      // Replaces just the content of the single t, so its attributes and the markup around it
      // remain.
      plan.item_edits.push_back({*item.simple_start, *item.simple_end, xml_escape(first)});
    } else {
      plan.item_edits.push_back(
          {item.inner_start, item.inner_end, U"<t>" + xml_escape(first) + U"</t>"});
    }
    // Later lookups must find the new text here, not the one being overwritten.
    effective[index] = first;
    used[index] = true;
  }

  std::unordered_map<std::u32string, size_t> index_of;  // text -> first item holding it
  if (!split.empty()) {
    // Counting down lets the lowest index overwrite the others: with items a, b, a the entry for
    // "a" ends at 0.
    for (size_t i = count; i-- > 0;)
      index_of[effective[i]] = i;
  }
  for (size_t index : split) {
    for (const Cell* cell : groups[index]) {
      const std::u32string& text = wanted(cell);
      if (text == cell->text || !cell->v_start) {
        // An unchanged cell still points at the item, so the item must not be emptied below.
        if (index < count) used[index] = true;
        continue;
      }
      auto it = index_of.find(text);
      if (it == index_of.end()) {
        // With 10 items in the table the first new text gets index 10 and the next 11. Storing it
        // in the map lets further cells wanting the same text share it.
        it = index_of.emplace(text, count + plan.new_texts.size()).first;
        plan.new_texts.push_back(text);
      }
      // Marks a reused item even if no cell named it before; otherwise the cleaning step could
      // empty the text this cell now needs.
      if (it->second < count) used[it->second] = true;
      plan.repoint.emplace_back(cell, it->second);
    }
  }

  if (sanitize_unused) {
    for (size_t i = 0; i < count; ++i) {
      // Runs after all repointing, when the used marks are final. A rewritten item is marked used,
      // so it cannot receive a second, overlapping edit. A self-closing item holds no text.
      if (used[i] || effective[i].empty() || book.shared[i].self_closing) continue;
      plan.item_edits.push_back({book.shared[i].inner_start, book.shared[i].inner_end, U"<t></t>"});
    }
  }
  return plan;
}

void append_new_strings(const std::u32string& part, const std::vector<std::u32string>& texts,
                        std::vector<XmlEdit>& edits) {
  // New items go directly before the last closing tag, behind the existing ones, because the
  // indexes given out by plan_shared count on that position.
  const size_t end_tag = part.rfind(U"</sst>");
  if (end_tag == std::u32string::npos) throw update_failed(errc::kXlsxStrings);
  std::u32string items;
  for (const auto& text : texts)
    items += new_string_item(text);
  edits.push_back({end_tag, end_tag, std::move(items)});
  static const Regex unique_count(U"uniqueCount=\"([0-9]+)\"");
  // The attribute is optional. When present it grows with the table: 10 with two new texts becomes
  // 12. If it is missing or too large to parse, it is left as it is.
  const auto m = unique_count.search(part);
  if (!m) return;
  const std::string digits = u32_to_utf8(m->str(1));
  unsigned long long n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc()) return;
  edits.push_back({m->start(1), m->end(1), decimal(static_cast<size_t>(n + texts.size()))});
}

// Formula text as element content: quotes stay as they are, so a formula written here still
// reads as its raw text and can be edited again (a restored copy puts its original back).
std::u32string formula_escape(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    if (c == U'&') {
      out += U"&amp;";
    } else if (c == U'<') {
      out += U"&lt;";
    } else if (c == U'>') {
      out += U"&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Returns the XML and relationship parts below xl/ as UTF-32 text. Both loading and writing go
// through here, which is why offsets taken in one hold in the other.
std::map<std::string, std::u32string> _part_texts(std::string_view package) {
  std::map<std::string, std::u32string> parts;
  std::vector<ZipEntry> entries;
  try {
    entries = read_zip_entries(package);
  } catch (const AnonymizerError& e) {
    if (e.code() == errc::kXlsxZip) throw not_a_book();
    throw;
  }
  const auto read = [](const ZipEntry& e) {
    return e.name.rfind("xl/", 0) == 0 && (ends_with(e.name, ".xml") || ends_with(e.name, ".rels"));
  };
  std::vector<const ZipEntry*> texts;
  for (const ZipEntry& e : entries)
    if (read(e)) texts.push_back(&e);
  // Checks the whole list before any member is unpacked.
  check_model_text(texts);
  for (const ZipEntry& e : entries) {
    const bool xml = ends_with(e.name, ".xml");
    if (!read(e)) continue;
    Bytes content;
    try {
      content = member_content(e, package);
    } catch (const AnonymizerError&) {
      // Keeps errors that already have a code of their own apart from the general handler below,
      // which reports the file as not a workbook.
      throw;
    } catch (const std::runtime_error&) {
      throw not_a_book();  // compression or checksum failure: not a readable package
    }
    std::u32string text = utf8_to_u32(content);
    // Relationship parts are not normalized; no offsets are taken in them.
    parts[e.name] = xml ? normalize_xml(text) : std::move(text);
  }
  return parts;
}

std::string _sheet_layout_hash(std::u32string_view part_text) {
  return layout_hash(part_text);
}

// Reads relationships, then shared strings, then the sheets, and assigns roles last. The strings
// must come before the sheets, since read_cell resolves indexes against book.shared at once, and
// the roles need the cells of a sheet to be complete.
Book load_book(std::string_view package) {
  std::map<std::string, std::u32string> parts = _part_texts(package);
  const auto workbook = parts.find(kWorkbook);
  const auto rels = parts.find(kWorkbookRels);
  if (workbook == parts.end() || rels == parts.end()) throw not_a_book();

  std::map<std::string, std::string> targets;
  const XmlElement rel_root = parse_xml_tree(u32_to_utf8(rels->second));
  for (const XmlElement& rel : rel_root.children) {
    if (local_name(rel.tag) != "Relationship") continue;
    const std::string* id = find_attr(rel, "Id");
    const std::string* target = find_attr(rel, "Target");
    if (id && target) targets[*id] = *target;
  }

  // The parts are read by a scanner that does not expand entities; a document type could make
  // another program show text the scanner never saw.
  for (const auto& [name, text] : parts) {
    if (text.find(U"<!DOCTYPE") != std::u32string::npos) {
      throw AnonymizerError("Объявления DTD в книге Excel не поддерживаются", errc::kXlsxDtd);
    }
  }

  Book book;
  const auto strings = parts.find(kSharedStrings);
  if (strings != parts.end()) {
    book.shared = read_shared_strings(strings->second);
    // After this the table can no longer be looked up in parts; without the part book.shared stays
    // empty and any cell with a shared index is refused.
    parts.erase(strings);  // its texts are copied out; the cells of a large sheet come next
  }

  const XmlElement wb_root = parse_xml_tree(u32_to_utf8(workbook->second));
  std::vector<const XmlElement*> sheets;
  collect_sheets(wb_root, sheets);
  const std::string ns_id = std::string(kRelationshipsNs) + "}id";
  std::set<std::string> read_parts;
  size_t text_total = 0;
  for (const XmlElement* sheet : sheets) {
    const std::string* name_attr = find_attr(*sheet, "name");
    const std::string name = name_attr ? *name_attr : "";
    // The name is recorded before the part is resolved, so a sheet without a usable relationship
    // is still listed, just without cells.
    book.sheet_names.push_back(name);
    const std::string* state = find_attr(*sheet, "state");
    if (state && (*state == "hidden" || *state == "veryHidden")) book.hidden_sheets.insert(name);
    const std::string* id = find_attr(*sheet, ns_id);
    // Fallbacks for an identifier that the tree does not report under the relationships namespace.
    if (!id) id = find_attr(*sheet, "r:id");
    if (!id) id = find_attr(*sheet, "id");
    if (!id) continue;
    const auto target = targets.find(*id);
    if (target == targets.end()) continue;
    const std::string part_name = sheet_part_name(target->second);
    const auto part = parts.find(part_name);
    if (part == parts.end()) {
      // The relationship names the cause: a part that is not there, or one outside the package.
      const bool outside = part_name.find("../") != std::string::npos;
      throw AnonymizerError("Лист «" + name + "» книги Excel ссылается на " +
                                (outside ? "часть за пределами пакета" : "часть, которой нет") +
                                ": " + target->second,
                            errc::kXlsxSheet);
    }
    // Each sheet has its own part; one part named by many sheets would be read for each.
    if (!read_parts.insert(part_name).second) {
      throw AnonymizerError(
          "Не удалось прочитать список листов Excel: два листа ссылаются на "
          "одну часть",
          errc::kXlsxSheet);
    }
    book.layout_hashes[name] = layout_hash(part->second);
    read_cells(name, part_name, part->second, book, text_total);
  }
  if (book.sheet_names.empty()) {
    throw AnonymizerError("В Excel не удалось прочитать список листов", errc::kXlsxSheet);
  }
  assign_roles(book);
  return book;
}

// Applies replacements given as spans of the original text, in any order. Edits may touch but not
// overlap: on "abcdef", [1,3) to "X" and [3,5) to "Y" give "aXYf", whereas [1,4) with [3,5)
// throws. Nothing is built until all spans have passed.
std::u32string _apply_edits(std::u32string_view text, std::vector<XmlEdit> edits) {
  // Walking order: by start, last first, the given order kept for equal starts.
  std::vector<size_t> order(edits.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return edits[a].start > edits[b].start; });
  size_t bound = text.size();
  for (size_t i : order) {
    const XmlEdit& e = edits[i];
    // Going from the back, bound is the start of the edit that follows, so an end beyond it means
    // an overlap, or a span past the end of the text for the first one checked.
    if (!(e.start <= e.end && e.end <= bound)) throw update_failed(errc::kXlsxEdit);
    bound = e.start;
  }
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The same order backwards, that is from the front. Of several insertions at one position, the
  // one given last is therefore written first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const XmlEdit& e = edits[*it];
    out.append(text.substr(pos, e.start - pos));
    out.append(e.text);
    pos = e.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Collects edits per part from three sources, the string table, the repointed cells and the cells'
// own updates, then applies them part by part. Each cell takes one route only, because two edits
// in the same span would make _apply_edits throw. Returns just the parts whose text really
// differs.
std::map<std::string, Bytes> updated_parts(std::string_view package, const Book& book,
                                           const CellUpdates& updates,
                                           const CellUpdates& formula_updates, bool sanitize_unused,
                                           bool reescape_formulas) {
  const std::map<std::string, std::u32string> parts = _part_texts(package);
  std::map<std::string, std::vector<XmlEdit>> edits;

  SharedPlan shared = plan_shared(book, updates, sanitize_unused);
  if (!shared.item_edits.empty()) {
    auto& list = edits[kSharedStrings];
    list.insert(list.end(), shared.item_edits.begin(), shared.item_edits.end());
  }
  // The number inside v is replaced. These cells are of kind "shared", which the loop below passes
  // over, so the span is edited once.
  for (const auto& [cell, index] : shared.repoint)
    edits[cell->part].push_back({*cell->v_start, *cell->v_end, decimal(index)});

  for (const Cell& cell : book.cells) {
    const CellKey key{cell.sheet, cell.ref};
    const auto update = updates.find(key);
    const auto formula = formula_updates.find(key);
    auto& list = edits[cell.part];
    if (cell.kind == "formula" && update != updates.end()) {
      // A formula cell with the cached number 42 and the update "42" keeps a plain v with 42; with
      // any other text it becomes an inline string. A cached string goes the inline way even when
      // its text is unchanged.
      const bool keeps_value = update->second == cell.text && !cell.text.empty() &&
                               (cell.cached_kind.empty() || cell.cached_kind == "b" ||
                                cell.cached_kind == "e" || cell.cached_kind == "n");
      list.push_back({cell.xml_start, cell.xml_end,
                      keeps_value ? static_cell(cell) : inline_cell(cell, update->second)});
      // The whole element has been replaced, formula included, so a formula update for the same
      // cell must not be added.
      continue;
    }
    // Formulas that needed unescaping are written only on request. One with a numeric reference is
    // never written: the reference is still in the unescaped text, and formula_escape would turn
    // "&#10;" into "&amp;#10;".
    const bool writable =
        cell.formula_raw_equals || (reescape_formulas && !cell.formula_char_reference);
    if (formula != formula_updates.end() && cell.f_start && writable) {
      list.push_back({*cell.f_start, *cell.f_end, formula_escape(formula->second)});
    }
    if (update == updates.end() || update->second == cell.text || cell.kind == "shared" ||
        cell.kind == "formula") {
      continue;
    }
    // A single t is edited in place; inline text in several runs, cached strings, numbers and
    // empty cells have no such span and are replaced as a whole.
    if (cell.kind == "inline" && cell.t_start) {
      list.push_back({*cell.t_start, *cell.t_end, xml_escape(update->second)});
    } else {
      list.push_back({cell.xml_start, cell.xml_end, inline_cell(cell, update->second)});
    }
  }

  if (!shared.new_texts.empty()) {
    const auto part = parts.find(kSharedStrings);
    // New strings need an existing table to go into; none is created here.
    if (part == parts.end()) throw update_failed(errc::kXlsxStrings);
    append_new_strings(part->second, shared.new_texts, edits[kSharedStrings]);
  }

  std::map<std::string, Bytes> changed;
  for (auto& [name, list] : edits) {
    // The cell loop creates a list for each part it meets, so many are empty.
    if (list.empty()) continue;
    const auto part = parts.find(name);
    if (part == parts.end()) throw update_failed(errc::kXlsxEdit);
    std::u32string text = _apply_edits(part->second, std::move(list));
    // An edit may write what was already there; such a part is left out and stays as it is in the
    // package.
    if (text != part->second) changed[name] = u32_to_utf8(text);
  }
  return changed;
}

Bytes write_updates(std::string_view package, const Book& book, const CellUpdates& updates,
                    const CellUpdates& formula_updates, bool sanitize_unused,
                    bool reescape_formulas) {
  const std::map<std::string, Bytes> changed =
      updated_parts(package, book, updates, formula_updates, sanitize_unused, reescape_formulas);
  // With nothing changed the package is returned byte for byte instead of being rebuilt.
  if (changed.empty()) return Bytes(package);
  return rebuild_zip(package, changed);
}

// Hashes the unpacked content, so compressing a part differently does not change its hash. A name
// that is not in the package is simply absent from the result, and callers must allow for that.
std::map<std::string, std::string> part_hashes(std::string_view package,
                                               const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  const std::vector<ZipEntry> entries = read_zip_entries(package);
  for (const std::string& name : names) {
    for (const ZipEntry& e : entries) {
      if (e.name == name) {
        out[name] = sha256_hex(member_content(e, package));
        break;
      }
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> sheet_cell_refs(const Book& book) {
  std::map<std::string, std::vector<std::string>> out;
  // Creates an empty list for each listed sheet, so one without cells still appears in the result.
  for (const std::string& name : book.sheet_names)
    out[name];
  for (const Cell& cell : book.cells)
    out[cell.sheet].push_back(cell.ref);
  return out;
}

// The values are positions in book.cells and hold until that vector is reordered or resized. For a
// repeated reference on one sheet emplace keeps the first cell.
std::map<CellKey, size_t> cell_index(const Book& book) {
  std::map<CellKey, size_t> out;
  for (size_t i = 0; i < book.cells.size(); ++i)
    out.emplace(CellKey{book.cells[i].sheet, book.cells[i].ref}, i);
  return out;
}

// Cuts the cell's c element out of the part. The parts must come from _part_texts on the package
// the cell was read from, or the offsets point elsewhere. An unknown part or an end past its text
// gives an empty string.
std::u32string cell_element_text(const std::map<std::string, std::u32string>& parts,
                                 const Cell& cell) {
  const auto part = parts.find(cell.part);
  if (part == parts.end() || cell.xml_end > part->second.size()) return U"";
  return part->second.substr(cell.xml_start, cell.xml_end - cell.xml_start);
}

}  // namespace anonymizer
