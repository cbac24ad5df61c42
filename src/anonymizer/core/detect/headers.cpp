#include "anonymizer/core/detect/headers.hpp"

#include <algorithm>
#include <functional>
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

bool has_folded(std::u32string_view folded, std::u32string_view key) {
  const std::u32string k = folded_key(key);
  if (k.empty()) return false;
  if (!is_ascii(key)) return folded.find(k) != std::u32string_view::npos;
  for (size_t at = folded.find(k); at != std::u32string_view::npos; at = folded.find(k, at + 1)) {
    const bool left_ok = at == 0 || !is_latin_lower(folded[at - 1]);
    const size_t after = at + k.size();
    const bool right_ok = after >= folded.size() || !is_latin_lower(folded[after]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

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

constexpr int kExplicitRows = 10;
constexpr int kScoredRows = 40;
constexpr int kLabelRows = 10;
constexpr size_t kMaxHeaderText = 80;

bool only_digits(std::u32string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::optional<int> explicit_header(const SheetRows& rows) {
  static const Regex long_number(U"\\d{6,}");
  for (const auto& [index, cells] : rows) {
    if (index > kExplicitRows) break;
    std::vector<std::u32string_view> texts;
    for (const auto& [col, text] : cells) {
      const auto t = trim(text);
      if (!t.empty()) texts.push_back(t);
    }
    const bool plain = std::none_of(texts.begin(), texts.end(), [](std::u32string_view t) {
      return t.size() > kMaxHeaderText || t.find(U'@') != std::u32string_view::npos ||
             long_number.search(t).has_value();
    });
    if (!plain) continue;
    const auto known = std::count_if(texts.begin(), texts.end(), [](std::u32string_view t) {
      return column_role(t) != "unknown";
    });
    if (known >= 2) return index;
    std::u32string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += U' ';
      joined += t;
    }
    if (_has(joined, kSampleSourceKeys) && _has(joined, kSampleExpectKeys)) return index;
  }
  return std::nullopt;
}

// A row of data rather than titles: a cell holds an e-mail, a long number, a person's name or an
// organization with its legal form. Such a row is the first row of a table without a header.
bool data_row(const std::map<int, std::u32string>& cells) {
  static const Regex long_number(U"\\d{6,}");
  return std::any_of(cells.begin(), cells.end(), [](const auto& cell) {
    const std::u32string_view t = trim(cell.second);
    if (t.size() < 4) return false;
    if (t.find(U'@') != std::u32string_view::npos || long_number.search(t)) return true;
    for (const Regex* re : {&FIO_RE(), &INITIALS_FIRST_RE(), &INITIALS_LAST_RE(), &ORG_QUOTED_RE(),
                            &ORG_PLAIN_RE(), &ORG_LONG_RE()}) {
      if (re->search(t)) return true;
    }
    StartIndex starts(t);
    return !more_legal_form_spans(t, starts).empty() || person_nominative(t).has_value();
  });
}

std::optional<int> scored_header(const SheetRows& rows) {
  std::optional<int> best;
  int best_score = 1;
  for (const auto& [index, cells] : rows) {
    if (index > kScoredRows) break;
    if (data_row(cells)) continue;
    int score = 0;
    for (const auto& [col, text] : cells) {
      if (column_role(text) != "unknown") score += 2;
      if (only_digits(trim(text))) score -= 1;
    }
    if (score > best_score) {
      best_score = score;
      best = index;
    }
  }
  return best;
}

std::optional<int> label_header(const SheetRows& rows) {
  // The last row that has a non-blank cell: a label row must have data somewhere below it.
  std::optional<int> last_filled;
  for (auto it = rows.rbegin(); it != rows.rend() && !last_filled; ++it) {
    for (const auto& [col, text] : it->second) {
      if (!trim(text).empty()) {
        last_filled = it->first;
        break;
      }
    }
  }
  std::optional<int> best;
  long best_count = 1;
  for (const auto& [index, cells] : rows) {
    if (index > kLabelRows) break;
    if (!last_filled || *last_filled <= index || data_row(cells)) continue;
    const long count = std::count_if(cells.begin(), cells.end(), [](const auto& cell) {
      return _cell_kind(cell.second) == "text";
    });
    if (count > best_count) {
      best_count = count;
      best = index;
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

}  // namespace

bool _has(std::u32string_view text, std::span<const std::u32string_view> keys) {
  const std::u32string folded = fold(text);
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::u32string_view key) { return has_folded(folded, key); });
}

std::string column_role(std::u32string_view header) {
  if (trim(header).empty()) return "unknown";
  const std::u32string folded = fold(header);
  auto any = [&](std::span<const std::u32string_view> keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](std::u32string_view key) { return has_folded(folded, key); });
  };
  for (const RoleRule& rule : kRoleRules) {
    if (any(rule.keys)) return std::string(rule.role);
  }
  for (const IdKeys& entry : ID_KEYS) {
    if (any(entry.keys)) return "id:" + std::string(entry.kind);
  }
  return "unknown";
}

std::string _cell_kind(std::u32string_view text) {
  static const Regex number(U"^[\\d\\s\\x{00A0}.,%+\\-–—/]+$");
  const auto t = trim(text);
  if (t.size() < 2) return "empty";
  return number.search(t) ? "number" : "text";
}

std::optional<int> header_row(const SheetRows& rows) {
  if (auto row = explicit_header(rows)) return row;
  if (auto row = scored_header(rows)) return row;
  return label_header(rows);
}

SheetRoles roles_for_sheet(const SheetRows& rows) {
  SheetRoles out;
  out.header_row = header_row(rows);
  if (!out.header_row) return out;
  const int head = *out.header_row;
  for (const auto& [col, text] : rows.at(head)) {
    out.roles[col] = column_role(text);
    out.titles[col] = std::u32string(trim(text));
  }
  for (auto& [col, role] : out.roles) {
    if (role != "unknown" || is_note_title(out.titles[col]) || is_ordinary_title(out.titles[col])) {
      continue;
    }
    int texts = 0;
    int numbers = 0;
    for (auto it = rows.upper_bound(head); it != rows.end(); ++it) {
      const auto cell = it->second.find(col);
      if (cell == it->second.end()) continue;
      const std::string kind = _cell_kind(cell->second);
      if (kind == "text") ++texts;
      if (kind == "number") ++numbers;
    }
    if (texts >= 1 && texts >= numbers) role = "name";
  }
  return out;
}

bool money_role(std::string_view role) {
  return role == "financial" || role == "accounting";
}

}  // namespace anonymizer
