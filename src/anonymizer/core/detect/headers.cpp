/*
 * Works out which row of a sheet holds the column titles and what role a column has, such as
 * "financial", "name" or "id:ACCOUNT". roles_for_sheet drives it: header_row tries its guesses
 * from strict to loose, titles become roles by the first matching key of an ordered list, and
 * columns still unknown are judged by their cells, as names or as birth dates. The work is done on
 * SheetRows, which keeps cells sorted by row and column without repeats; its binary searches and
 * the early exits by row index rely on that order.
 */
#include "anonymizer/core/detect/headers.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/detect/lexicon.hpp"
#include "anonymizer/core/detect/names_ru.hpp"
#include "anonymizer/core/detect/orgs_ru.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool is_latin_lower(char32_t c) {
  return c >= U'a' && c <= U'z';
}

// Keys are written lower case already; only those with characters that folding changes
// (ё, quotes, dashes, capitals) need the full fold; single inner spaces stay as they are.
std::u32string folded_key(std::u32string_view key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= U'а' && c <= U'я') ||
           c == U'.' || c == U'/' || c == U'-' || c == U' ';
  });
  return plain ? std::u32string(key) : fold(key);
}

// ASCII keys must stand as whole Latin words, others may sit anywhere in the text. For the key
// "sum" the text "summary sum" fails at 0, where "m" follows, and passes at 8; the search restarts
// one sign on so that a later occurrence gets its turn.
bool has_folded_key(std::u32string_view folded, std::u32string_view k, bool ascii) {
  if (k.empty()) return false;
  if (!ascii) return folded.find(k) != std::u32string_view::npos;
  for (size_t at = folded.find(k); at != std::u32string_view::npos; at = folded.find(k, at + 1)) {
    const bool left_ok = at == 0 || !is_latin_lower(folded[at - 1]);
    const size_t after = at + k.size();
    const bool right_ok = after >= folded.size() || !is_latin_lower(folded[after]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

bool has_folded(std::u32string_view folded, std::u32string_view key) {
  return has_folded_key(folded, folded_key(key), is_ascii(key));
}

// Every role's keys folded once, in the order column_role tries them: a header or label is
// asked for its role once per cell.
struct FoldedRole {
  std::u32string key;
  bool ascii;
  std::string role;
};

// The role rules in the order they are tried; ID_KEYS come after them.
struct RoleRule {
  std::span<const std::u32string_view> keys;
  std::string_view role;
};

// Accounts that the ledger-account keys ("счёт") would take for money columns, and birth dates,
// which are personal data where other dates are not ("birth" is a role of its own).
constexpr std::u32string_view kMoreAccountKeys[] = {U"счет получателя",
                                                    U"счет плательщика",
                                                    U"лицевой счет",
                                                    U"корр. сч",
                                                    U"корр.сч",
                                                    U"корреспондентск",
                                                    U"к/с",
                                                    U"кор/с",
                                                    U"сч. №"};
constexpr std::u32string_view kBirthKeys[] = {U"дата рождения", U"рождени", U"д.р.", U"д/р"};

// Moving a line here changes the role of titles that hold keys of two rules, since the earlier
// rule wins.
constexpr RoleRule kRoleRules[] = {
    {PURPOSE_KEYS, "purpose"},    {ACCOUNT_KEYS, "id:ACCOUNT"},    {kMoreAccountKeys, "id:ACCOUNT"},
    {kBirthKeys, "birth"},        {ACCOUNTING_KEYS, "accounting"}, {FINANCIAL_KEYS, "financial"},
    {PROJECT_KEYS, "id:PROJECT"}, {RESPONSIBLE_KEYS, "id:PERSON"}, {BUDGET_KEYS, "financial"},
    {NAME_COLUMN_KEYS, "name"},
};

// Words of a sheet of test examples: a source-text column together with an expectation column.
constexpr std::u32string_view kSampleSourceKeys[] = {U"исходный текст", U"входной текст",
                                                     U"source text"};
constexpr std::u32string_view kSampleExpectKeys[] = {U"ожидаем", U"тип теста", U"expected"};

// These limits are compared with row indices, not with a count of filled rows, and the limit
// itself is still included.
constexpr int kExplicitRows = 10;
constexpr int kScoredRows = 40;
constexpr int kLabelRows = 10;
constexpr size_t kMaxHeaderText = 80;

bool only_digits(std::u32string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Takes the first early row that reads as titles: two cells with a known role, or the words of a
// test sheet spread over its cells. One known cell is not enough here, as a caption above the
// table may hold such a word.
std::optional<int> explicit_header(const SheetRows& rows) {
  static const Regex long_number(U"\\d{6,}");
  for (const SheetRows::Row& row : rows.rows()) {
    if (row.index > kExplicitRows) break;
    std::vector<std::u32string_view> texts;
    for (const SheetRows::Cell& cell : row.cells) {
      const auto t = trim(cell.text);
      if (!t.empty()) texts.push_back(t);
    }
    // A very long cell, an "@" or six digits in a row mark the row as data or prose, and it is
    // passed over.
    const bool plain = std::none_of(texts.begin(), texts.end(), [](std::u32string_view t) {
      return t.size() > kMaxHeaderText || t.find(U'@') != std::u32string_view::npos ||
             long_number.search(t).has_value();
    });
    if (!plain) continue;
    const auto known = std::count_if(texts.begin(), texts.end(), [](std::u32string_view t) {
      return column_role(t) != "unknown";
    });
    if (known >= 2) return row.index;
    std::u32string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += U' ';
      joined += t;
    }
    if (_has(joined, kSampleSourceKeys) && _has(joined, kSampleExpectKeys)) return row.index;
  }
  return std::nullopt;
}

// A row of data rather than titles: a cell holds an e-mail, a long number, a person's name or an
// organization with its legal form. Such a row is the first row of a table without a header.
bool person_cell(std::u32string_view text) {
  const std::u32string_view t = trim(text);
  if (t.size() < 4) return false;
  for (const Regex* re : {&FIO_RE(), &INITIALS_FIRST_RE(), &INITIALS_LAST_RE()}) {
    if (re->search(t)) return true;
  }
  return person_nominative(t).has_value();
}

// One such cell is enough. The cheap tests run first, and the start index is built only for cells
// they leave undecided.
bool data_row(const SheetRows::Row& row) {
  static const Regex long_number(U"\\d{6,}");
  return std::any_of(row.cells.begin(), row.cells.end(), [](const SheetRows::Cell& cell) {
    const std::u32string_view t = trim(cell.text);
    if (t.size() < 4) return false;
    if (t.find(U'@') != std::u32string_view::npos || long_number.search(t)) return true;
    for (const Regex* re : {&ORG_QUOTED_RE(), &ORG_PLAIN_RE(), &ORG_LONG_RE()}) {
      if (re->search(t)) return true;
    }
    StartIndex starts(t);
    return !more_legal_form_spans(t, starts).empty() || person_cell(t);
  });
}

// A known title adds 2 and a cell of bare digits takes 1 away; two titles and one number make 3.
// The score must exceed 1, so a single title will do when no digits stand beside it, and of equal
// rows the earlier stays.
std::optional<int> scored_header(const SheetRows& rows) {
  std::optional<int> best;
  int best_score = 1;
  for (const SheetRows::Row& row : rows.rows()) {
    if (row.index > kScoredRows) break;
    if (data_row(row)) continue;
    int score = 0;
    for (const SheetRows::Cell& cell : row.cells) {
      if (column_role(cell.text) != "unknown") score += 2;
      if (only_digits(trim(cell.text))) score -= 1;
    }
    if (score > best_score) {
      best_score = score;
      best = row.index;
    }
  }
  return best;
}

// The loosest guess: among the early rows that are not data, the one with the most text cells, at
// least two, since best_count starts at 1 and must be exceeded.
std::optional<int> label_header(const SheetRows& rows) {
  // The last row that has a non-blank cell: a label row must have data somewhere below it.
  std::optional<int> last_filled;
  for (auto it = rows.rows().rbegin(); it != rows.rows().rend() && !last_filled; ++it) {
    for (const SheetRows::Cell& cell : it->cells) {
      if (!trim(cell.text).empty()) {
        last_filled = it->index;
        break;
      }
    }
  }
  std::optional<int> best;
  long best_count = 1;
  for (const SheetRows::Row& row : rows.rows()) {
    if (row.index > kLabelRows) break;
    if (!last_filled || *last_filled <= row.index || data_row(row)) continue;
    const long count =
        std::count_if(row.cells.begin(), row.cells.end(),
                      [](const SheetRows::Cell& cell) { return _cell_kind(cell.text) == "text"; });
    if (count > best_count) {
      best_count = count;
      best = row.index;
    }
  }
  return best;
}

bool is_note_title(std::u32string_view title) {
  const std::u32string folded = fold(title);
  return std::any_of(std::begin(NOTE_HEADERS), std::end(NOTE_HEADERS),
                     [&](std::u32string_view w) { return folded.find(w) != std::u32string::npos; });
}

// Positions, departments and the like: ordinary words, never a column of names.
bool is_ordinary_title(std::u32string_view title) {
  const std::u32string folded = fold(title);
  const auto titles = lexicon::ordinary_column_titles();
  return std::any_of(titles.begin(), titles.end(),
                     [&](std::u32string_view w) { return folded.find(w) != std::u32string::npos; });
}

// The year of a whole cell "д.м.гггг" (or with slashes) that is a real day, else 0.
int date_year(std::u32string_view cell) {
  const std::u32string_view t = trim(cell);
  size_t at = 0;
  // Reads at most `max` digits and moves `at` past them, giving -1 when fewer than `min` were
  // there. A fifth digit of a year is thus left over and fails the end test below.
  auto number = [&](size_t min, size_t max) {
    int value = 0;
    size_t n = 0;
    for (; at < t.size() && n < max && t[at] >= U'0' && t[at] <= U'9'; ++at, ++n)
      value = value * 10 + static_cast<int>(t[at] - U'0');
    return n >= min ? value : -1;
  };
  auto separator = [&] { return at < t.size() && (t[at] == U'.' || t[at] == U'/') ? ++at : 0; };
  const int day = number(1, 2);
  if (day < 1 || day > 31 || !separator()) return 0;
  const int month = number(1, 2);
  if (month < 1 || month > 12 || !separator()) return 0;
  const int year = number(4, 4);
  return year > 0 && at == t.size() ? year : 0;
}

// Birth dates in a table that does not title them: a column of whole dates in rows that name a
// person, every year between 1900 and fourteen years ago (the age of a first passport) and spread
// over at least ten years, as people's ages are. Dates of contracts, payments or hiring are
// recent or close together and stay ordinary dates.
void infer_birth_columns(const SheetRows& rows, SheetRoles& out) {
  constexpr int kMinDates = 3;
  constexpr int kMinSpread = 10;
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const int latest = static_cast<int>(std::chrono::year_month_day(today).year()) - 14;
  const std::span<const SheetRows::Row> body =
      out.header_row ? rows.rows_after(*out.header_row) : rows.rows();

  // Columns that already have a role are left alone; those without a title, or in a sheet without
  // a header, have no entry and take part.
  std::set<int> columns;
  for (const SheetRows::Row& row : body) {
    for (const SheetRows::Cell& cell : row.cells) {
      const auto role = out.roles.find(cell.col);
      if (role != out.roles.end() && role->second != "unknown") continue;
      columns.insert(cell.col);
    }
  }
  for (const int col : columns) {
    int dates = 0;
    int with_person = 0;
    // Both start at the opposite ends of the allowed range, so the first year found sets them
    // both.
    int first = latest;
    int last = 1900;
    bool ok = true;
    for (auto it = body.begin(); ok && it != body.end(); ++it) {
      const SheetRows::Cell* cell = it->find(col);
      if (!cell || trim(cell->text).empty()) continue;
      const int year = date_year(cell->text);
      // One filled cell that is no date in range rejects the column; date_year gives 0 for other
      // text, which fails the lower bound.
      ok = year >= 1900 && year <= latest;
      if (!ok) break;
      ++dates;
      first = std::min(first, year);
      last = std::max(last, year);
      if (std::any_of(it->cells.begin(), it->cells.end(), [&](const SheetRows::Cell& other) {
            return other.col != col && person_cell(other.text);
          })) {
        ++with_person;
      }
    }
    // At least half of the dated rows must name a person in another cell: with 5 dates, 3 such
    // rows pass (6 >= 5) and 2 do not (4 < 5).
    if (ok && dates >= kMinDates && last - first >= kMinSpread && 2 * with_person >= dates) {
      out.roles[col] = "birth";
    }
  }
}

}  // namespace

// The binary search needs the row's cells sorted by column, which index_rows sees to. A missing
// cell gives null, so callers must test the result.
const SheetRows::Cell* SheetRows::Row::find(int col) const {
  const auto it = std::lower_bound(cells.begin(), cells.end(), col,
                                   [](const Cell& cell, int c) { return cell.col < c; });
  return it != cells.end() && it->col == col ? &*it : nullptr;
}

SheetRows::SheetRows(std::vector<Cell> cells) : cells_(std::move(cells)) {
  index_rows();
}

SheetRows SheetRows::owning(std::vector<std::pair<std::pair<int, int>, std::u32string>> cells) {
  SheetRows out;
  out.owned_.reserve(cells.size());
  out.cells_.reserve(cells.size());
  for (auto& cell : cells) {
    out.owned_.push_back(std::move(cell.second));
    out.cells_.push_back({cell.first.first, cell.first.second, {}});
  }
  // Texts are linked in a second pass, once owned_ is complete, because a string that moves within
  // a growing vector would leave a view behind.
  for (size_t i = 0; i < out.cells_.size(); ++i)
    out.cells_[i].text = out.owned_[i];
  out.index_rows();
  return out;
}

SheetRows SheetRows::of(const std::map<int, std::map<int, std::u32string>>& rows) {
  std::vector<std::pair<std::pair<int, int>, std::u32string>> cells;
  for (const auto& [row, texts] : rows) {
    for (const auto& [col, text] : texts)
      cells.push_back({{row, col}, text});
  }
  return owning(std::move(cells));
}

// Must run after cells_ is filled: it sorts the cells, drops repeats and builds rows_ as spans
// into them. A later change to cells_ would leave those spans wrong.
void SheetRows::index_rows() {
  auto before = [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  };
  // The sort has to be stable, since among cells at one position the order given decides which is
  // last and stays.
  if (!std::is_sorted(cells_.begin(), cells_.end(), before))
    std::stable_sort(cells_.begin(), cells_.end(), before);
  // Of cells at one position the last given stays.
  std::vector<Cell> unique;
  bool repeated = false;
  for (size_t i = 1; i < cells_.size() && !repeated; ++i)
    repeated = cells_[i].row == cells_[i - 1].row && cells_[i].col == cells_[i - 1].col;
  if (repeated) {
    for (const Cell& cell : cells_) {
      if (!unique.empty() && unique.back().row == cell.row && unique.back().col == cell.col)
        unique.back() = cell;
      else
        unique.push_back(cell);
    }
    cells_ = std::move(unique);
  }
  rows_.clear();
  for (size_t i = 0; i < cells_.size();) {
    size_t end = i;
    while (end < cells_.size() && cells_[end].row == cells_[i].row)
      ++end;
    rows_.push_back({cells_[i].row, std::span<const Cell>(cells_.data() + i, end - i)});
    i = end;
  }
}

std::span<const SheetRows::Row> SheetRows::rows_after(int index) const {
  const auto it = std::upper_bound(rows_.begin(), rows_.end(), index,
                                   [](int i, const Row& row) { return i < row.index; });
  return {it, rows_.end()};
}

const SheetRows::Row* SheetRows::row(int index) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), index,
                                   [](const Row& row, int i) { return row.index < i; });
  return it != rows_.end() && it->index == index ? &*it : nullptr;
}

bool _has(std::u32string_view text, std::span<const std::u32string_view> keys) {
  const std::u32string folded = fold(text);
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::u32string_view key) { return has_folded(folded, key); });
}

// The keys are folded once, on the first call, with those of ID_KEYS after the rules, so a title
// that fits both takes its role from the rules. A blank title is "unknown".
std::string column_role(std::u32string_view header) {
  static const std::vector<FoldedRole> keys = [] {
    std::vector<FoldedRole> out;
    auto add = [&](std::span<const std::u32string_view> list, const std::string& role) {
      for (std::u32string_view key : list)
        out.push_back({folded_key(key), is_ascii(key), role});
    };
    for (const RoleRule& rule : kRoleRules)
      add(rule.keys, std::string(rule.role));
    for (const IdKeys& entry : ID_KEYS)
      add(entry.keys, "id:" + std::string(entry.kind));
    return out;
  }();
  if (trim(header).empty()) return "unknown";
  const std::u32string folded = fold(header);
  for (const FoldedRole& k : keys) {
    if (has_folded_key(folded, k.key, k.ascii)) return k.role;
  }
  return "unknown";
}

// A cell that holds a person's name may also contain a role word; it is data then, not a label.
std::string label_role(std::u32string_view label) {
  std::string role = column_role(label);
  if (role != "unknown" && person_cell(label)) role = "unknown";
  return role;
}

// A single sign counts as "empty", so "5" or "-" speaks neither for text nor for numbers. Dates
// fall under "number" because dots and slashes are allowed, while "5 шт" is "text".
std::string _cell_kind(std::u32string_view text) {
  static const Regex number(U"^[\\d\\s\\x{00A0}.,%+\\-–—/]+$");
  const auto t = trim(text);
  if (t.size() < 2) return "empty";
  return number.search(t) ? "number" : "text";
}

namespace {

// A sheet of labels and values, row by row ("ИНН | 7707…", "Руководитель | …"), has no header
// row: its first row is a label and a value like the others. Such sheets are short and narrow;
// only their first rows are looked at.
bool label_sheet(const SheetRows& rows) {
  constexpr int kRows = 30;
  int pairs = 0;
  int labelled = 0;
  for (const SheetRows::Row& row : rows.rows()) {
    if (row.index >= kRows) break;
    if (row.cells.empty()) continue;
    // A row whose outer cells are more than 2 columns apart, such as columns 1 and 4, shows a real
    // table and settles the question.
    if (row.cells.back().col - row.cells.front().col > 2) return false;
    if (row.cells.size() < 2) continue;
    ++pairs;
    if (label_role(row.cells.front().text) != "unknown") ++labelled;
  }
  // With 3 labelled rows, 6 pairs still pass (6 >= 6) and 7 do not (6 < 7).
  return labelled >= 3 && 2 * labelled >= pairs;
}

}  // namespace

// The order matters. scored_header accepts a row with a single known title, so in a sheet of
// labels and values it would take an ordinary pair for the header; label_sheet is asked before it
// to prevent that. The strict test comes first and may still find a header in a narrow sheet.
std::optional<int> header_row(const SheetRows& rows) {
  if (auto row = explicit_header(rows)) return row;
  if (label_sheet(rows)) return std::nullopt;
  if (auto row = scored_header(rows)) return row;
  return label_header(rows);
}

SheetRoles roles_for_sheet(const SheetRows& rows) {
  SheetRoles out;
  out.header_row = header_row(rows);
  if (!out.header_row) {
    // Without a header there are no titles to judge by, so `roles` can hold no more than inferred
    // birth dates.
    infer_birth_columns(rows, out);
    return out;
  }
  const int head = *out.header_row;
  for (const SheetRows::Cell& cell : rows.row(head)->cells) {
    out.roles[cell.col] = column_role(cell.text);
    out.titles[cell.col] = std::u32string(trim(cell.text));
  }
  // A column with an unfamiliar title is judged by its cells, unless the title marks notes or
  // ordinary words such as positions; those are not turned into name columns.
  for (auto& [col, role] : out.roles) {
    if (role != "unknown" || is_note_title(out.titles[col]) || is_ordinary_title(out.titles[col])) {
      continue;
    }
    int texts = 0;
    int numbers = 0;
    for (const SheetRows::Row& row : rows.rows_after(head)) {
      const SheetRows::Cell* cell = row.find(col);
      if (!cell) continue;
      const std::string kind = _cell_kind(cell->text);
      if (kind == "text") ++texts;
      if (kind == "number") ++numbers;
    }
    // One text is enough and a tie goes to text: 2 texts and 2 numbers make a name column, 2 and 3
    // do not.
    if (texts >= 1 && texts >= numbers) role = "name";
  }
  // Comes last, as it skips columns that have a role by now. A column of dates under an unfamiliar
  // title is still "unknown" here, because _cell_kind counts dates as numbers.
  infer_birth_columns(rows, out);
  return out;
}

bool money_role(std::string_view role) {
  return role == "financial" || role == "accounting";
}

}  // namespace anonymizer
