#include "anonymizer/core/copies/restore.hpp"

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/model/normalize.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace anonymizer {

namespace {

AnonymizerError damaged(const std::string& detail) {
  return AnonymizerError("Словарь операции повреждён и не может быть прочитан: " + detail,
                         errc::kDictionaryDamaged);
}

}  // namespace

StoredDictionary StoredDictionary::parse(const Bytes& dump) {
  try {
    StoredDictionary d{{}, {}, load_db(dump)};
    for (const auto& row : d.db.query("SELECT file_name, payload FROM snapshots ORDER BY rowid")) {
      Json snapshot = integrity::loads(row.at(1).value_or("{}"));
      if (!snapshot.is_object()) throw damaged("снимок файла не является объектом");
      d.snapshots.emplace_back(row.at(0).value_or(""), std::move(snapshot));
    }
    for (const auto& row : d.db.query("SELECT token, surface FROM aliases ORDER BY rowid")) {
      d.aliases.try_emplace(row.at(0).value_or(""), utf8_to_u32(row.at(1).value_or("")));
    }
    return d;
  } catch (const AnonymizerError&) {
    throw;
  } catch (const std::exception& e) {
    // SQL that does not run, JSON that does not parse, text that is not UTF-8.
    throw damaged(e.what());
  }
}

std::vector<Occurrence> StoredDictionary::rows(const std::string& name) {
  std::vector<Database::Row> found;
  try {
    found = db.query(
        "SELECT file_name, sheet, cell, original, anonymized, token, original_raw, value_type "
        "FROM occurrences WHERE file_name = ? ORDER BY rowid",
        {name});
  } catch (const std::runtime_error& e) {
    throw damaged(e.what());
  }
  std::vector<Occurrence> out;
  for (const auto& row : found) {
    out.push_back({row.at(0).value_or(""), row.at(1).value_or(""), row.at(2).value_or(""),
                   row.at(3).value_or(""), row.at(4).value_or(""), row.at(5).value_or(""),
                   row.at(6).value_or(""), row.at(7).value_or("text")});
  }
  return out;
}
namespace {

constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kRestoredSuffix = "__восстановлено";
constexpr const char* kAcknowledged = "Есть расхождения. Восстановлено с подтверждением.";

// (stem, extension) split at the last dot, as the unique-name rule splits names.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

bool is_package_token(std::string_view token) {
  return token == "package" || token == "docx-cleanup" || token == "package-objects";
}

namespace {

// A token in any of the forms people and tools leave: brackets single, double, escaped or gone,
// spaces inside them, any letter case, an escaped underscore.
const Regex& token_form_regex() {
  static const Regex re = [] {
    std::u32string kinds;
    for (std::string_view kind : TYPES) {
      if (!kinds.empty()) kinds += U'|';
      kinds += utf8_to_u32(kind);
    }
    return Regex(U"(?<open>(?:\\\\?\\[){1,2}[ \\t]*)?\\b(?<kind>" + kinds +
                     U")\\\\?_(?<number>\\d{3,})\\b(?<close>[ \\t]*(?:\\\\?\\]){1,2})?",
                 Regex::kIgnoreCase);
  }();
  return re;
}

// No value the detector finds is longer (an address over several lines included).
constexpr size_t kLongestValue = 1000;

// A recorded unit's anonymized text cut at its tokens: between[i] stands before tokens[i], and
// the last entry of `between` after the last token.
struct TokenSplit {
  std::vector<std::u32string> between;
  std::vector<std::string> tokens;
};

TokenSplit split_at_tokens(std::u32string_view text) {
  TokenSplit split;
  size_t from = 0;
  token_regex().for_each(text, [&](const Match& m) {
    split.between.emplace_back(text.substr(from, m.start() - from));
    split.tokens.push_back(u32_to_utf8(m.str()));
    from = m.end();
    return true;
  });
  split.between.emplace_back(text.substr(from));
  return split;
}

// The original wording of each token of a recorded unit, in order: the anonymized text is the
// original with values replaced by tokens, so the text between tokens is found again in the
// original. A split is taken only when it is the one possible, or the one whose every part is a
// wording of its token's own value (normalizes like its alias); absent otherwise, and when the
// search grows too long.
std::optional<std::vector<std::u32string>> own_originals(std::u32string_view original,
                                                         const TokenSplit& split,
                                                         const Aliases& aliases) {
  const std::vector<std::u32string>& between = split.between;
  const std::vector<std::string>& tokens = split.tokens;
  if (tokens.empty()) return std::vector<std::u32string>{};
  if (!original.starts_with(between.front()) || !original.ends_with(between.back()) ||
      between.front().size() + between.back().size() >= original.size()) {
    return std::nullopt;
  }
  const size_t last_end = original.size() - between.back().size();

  // Kind and normal form of each token's alias, computed once for the whole search.
  std::vector<std::optional<std::pair<std::string, std::u32string>>> alias_norms;
  for (const std::string& token : tokens) {
    const auto alias = aliases.find(token);
    if (alias == aliases.end()) {
      alias_norms.emplace_back();
      continue;
    }
    std::string kind = token.substr(2, token.rfind('_') - 2);
    std::u32string norm = norm_for(kind, alias->second);
    alias_norms.emplace_back(std::in_place, std::move(kind), std::move(norm));
  }

  // Counts the splits (up to two), keeping the first; depth first, token i starting at `pos`.
  std::vector<std::u32string_view> current(tokens.size());
  std::vector<std::u32string_view> first;
  int found = 0;
  int budget = 0;
  bool checked = false;
  const auto fits = [&](size_t i) {
    return !checked || !alias_norms[i] ||
           norm_for(alias_norms[i]->first, current[i]) == alias_norms[i]->second;
  };
  const auto search = [&](const auto& self, size_t i, size_t pos) -> void {
    if (found > 1 || --budget < 0) return;
    if (i + 1 == tokens.size()) {
      if (pos >= last_end || last_end - pos > kLongestValue) return;
      current[i] = original.substr(pos, last_end - pos);
      if (!fits(i)) return;
      if (++found == 1) first = current;
      return;
    }
    const std::u32string& gap = between[i + 1];
    if (gap.empty()) return;  // two tokens side by side: no telling where one ends
    // Only as far as a value can reach, so that a long text costs no more than a short one.
    const std::u32string_view reach =
        original.substr(0, std::min(last_end, pos + kLongestValue + gap.size()));
    for (size_t q = reach.find(gap, pos + 1); q != std::u32string_view::npos;
         q = reach.find(gap, q + 1)) {
      current[i] = original.substr(pos, q - pos);
      if (fits(i)) self(self, i + 1, q + gap.size());
      if (found > 1 || budget < 0) return;
    }
  };
  for (const bool by_value : {false, true}) {
    checked = by_value;
    found = 0;
    budget = 20000;
    search(search, 0, between.front().size());
    if (budget >= 0 && found == 1) return std::vector<std::u32string>(first.begin(), first.end());
  }
  return std::nullopt;
}

// Which recorded mention each returned token stands for, or none. The other side may add,
// remove and move text and tokens, so the two token sequences are aligned on the tokens and on
// the text beside them: first the runs that still begin (end) alike, token and text before
// (after) it unchanged, then the rest by the alignment with the most tokens, each counted higher
// where the text before or after it is unchanged too.
std::vector<std::optional<size_t>> align_tokens(const TokenSplit& recorded,
                                                const TokenSplit& returned) {
  const size_t n = recorded.tokens.size();
  const size_t m = returned.tokens.size();
  std::vector<std::optional<size_t>> match(m);
  auto same = [&](size_t i, size_t j) { return returned.tokens[i] == recorded.tokens[j]; };
  size_t head = 0;
  while (head < n && head < m && same(head, head) &&
         returned.between[head] == recorded.between[head]) {
    match[head] = head;
    ++head;
  }
  size_t tail = 0;
  while (tail < n - head && tail < m - head && same(m - 1 - tail, n - 1 - tail) &&
         returned.between[m - tail] == recorded.between[n - tail]) {
    match[m - 1 - tail] = n - 1 - tail;
    ++tail;
  }
  const size_t rows = m - head - tail;
  const size_t cols = n - head - tail;
  constexpr size_t kMostCells = size_t{1} << 22;  // beyond, the middle keeps only the aliases
  if (rows == 0 || cols == 0 || (rows + 1) * (cols + 1) > kMostCells) return match;
  auto score = [&](size_t i, size_t j) {
    if (!same(i, j)) return 0;
    return 1 + (returned.between[i] == recorded.between[j]) +
           (returned.between[i + 1] == recorded.between[j + 1]);
  };
  // best[r][c]: the best score of the first r returned and c recorded tokens of the middle.
  std::vector<int> best((rows + 1) * (cols + 1), 0);
  auto at = [&](size_t r, size_t c) -> int& { return best[r * (cols + 1) + c]; };
  for (size_t r = 1; r <= rows; ++r) {
    for (size_t c = 1; c <= cols; ++c) {
      const int s = score(head + r - 1, head + c - 1);
      at(r, c) = std::max({at(r - 1, c), at(r, c - 1), s > 0 ? at(r - 1, c - 1) + s : 0});
    }
  }
  for (size_t r = rows, c = cols; r > 0 && c > 0;) {
    const int s = score(head + r - 1, head + c - 1);
    if (s > 0 && at(r, c) == at(r - 1, c - 1) + s) {
      match[head + r - 1] = head + c - 1;
      --r;
      --c;
    } else if (at(r, c) == at(r - 1, c)) {
      --r;
    } else {
      --c;
    }
  }
  return match;
}

}  // namespace

std::vector<ValueEdit> value_edits(std::u32string_view text, const Aliases& aliases,
                                   const Occurrence* unit) {
  std::vector<ValueEdit> edits;
  token_form_regex().for_each(text, [&](const Match& m) {
    // Brackets on one side only are no token form; the bare name between them may still be.
    if (m.matched("open") != m.matched("close")) return true;
    const std::string token =
        "[[" + upper_ascii(u32_to_utf8(m.str("kind"))) + "_" + u32_to_utf8(m.str("number")) + "]]";
    const auto alias = aliases.find(token);
    if (alias == aliases.end()) return true;
    const std::string written = u32_to_utf8(m.str());
    edits.push_back({m.start(), m.end(), alias->second, token, written == token ? "" : written});
    return true;
  });
  if (!unit || edits.empty()) return edits;
  const TokenSplit recorded = split_at_tokens(utf8_to_u32(unit->anonymized));
  const auto originals = own_originals(utf8_to_u32(unit->original), recorded, aliases);
  if (!originals) return edits;
  // A recorded mention's own wording goes back where its token still stands; a token the other
  // side added takes its wording when every recorded mention of it in this unit has the same one.
  TokenSplit returned;
  size_t from = 0;
  for (const ValueEdit& e : edits) {
    returned.between.emplace_back(text.substr(from, e.start - from));
    returned.tokens.push_back(e.token);
    from = e.end;
  }
  returned.between.emplace_back(text.substr(from));
  std::map<std::string, std::optional<std::u32string>> single;
  for (size_t j = 0; j < recorded.tokens.size(); ++j) {
    const auto [it, added] = single.try_emplace(recorded.tokens[j], (*originals)[j]);
    if (!added && it->second != (*originals)[j]) it->second.reset();
  }
  const std::vector<std::optional<size_t>> match = align_tokens(recorded, returned);
  for (size_t i = 0; i < edits.size(); ++i) {
    if (match[i]) {
      edits[i].value = (*originals)[*match[i]];
    } else if (const auto it = single.find(edits[i].token); it != single.end() && it->second) {
      edits[i].value = *it->second;
    }
  }
  return edits;
}

std::u32string apply_value_edits(std::u32string_view text, const std::vector<ValueEdit>& edits) {
  std::u32string out;
  size_t copied = 0;
  for (const ValueEdit& e : edits) {
    out.append(text.substr(copied, e.start - copied));
    out += e.value;
    copied = e.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::u32string restore_values(std::u32string_view text, const Aliases& aliases,
                              const Occurrence* unit, std::vector<std::string>* changed_forms) {
  const std::vector<ValueEdit> edits = value_edits(text, aliases, unit);
  if (changed_forms) {
    for (const ValueEdit& e : edits) {
      if (!e.written.empty()) changed_forms->push_back(e.written);
    }
  }
  return apply_value_edits(text, edits);
}

namespace {

std::string before_last_line(const std::string& report, const std::string& line) {
  const size_t last = report.rfind('\n');
  if (last == std::string::npos) return line + "\n" + report;
  return report.substr(0, last + 1) + line + report.substr(last);
}

}  // namespace

std::string with_changed_forms(const std::string& report, const std::vector<std::string>& forms) {
  if (forms.empty()) return report;
  return before_last_line(report, "Восстановлены токены в изменённой записи: " + join(forms));
}

std::string with_tokens_left(const std::string& report, const std::vector<std::u32string>& texts,
                             const Aliases& aliases) {
  std::vector<std::string> left;
  for (const std::u32string& text : texts) {
    for (const std::string& token : split_at_tokens(text).tokens) {
      if (aliases.contains(token)) left.push_back(token);
    }
  }
  if (left.empty()) return report;
  return before_last_line(report, "Не восстановлены токены: " + join(left));
}

std::u32string _substitute(std::u32string_view text, const Aliases& aliases) {
  return restore_values(text, aliases);
}

std::string acknowledged_report(const std::string& report) {
  // The verdict is the last line of a comparison; lines a restoration adds may follow it.
  const std::string differences = verdict_line(true);
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end = report.find('\n'); from <= report.size(); end = report.find('\n', from)) {
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(from, end - from);
    lines.push_back(line == differences ? kAcknowledged : line);
    from = end + 1;
  }
  return join(lines, "\n");
}

std::string restored_name(const std::string& file_name) {
  const auto [stem, ext] = split_name(file_name);
  const std::string tail = kRestoredSuffix + ext;
  const size_t room = kMaxMadeNameBytes > tail.size() ? kMaxMadeNameBytes - tail.size() : 0;
  return utf8_prefix(stem, room) + tail;
}

std::optional<std::string> source_of_copy_name(const std::string& file_name) {
  const auto [stem, ext] = split_name(file_name);
  const std::string suffix = kCopySuffix;
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) {
    return stem.substr(0, stem.size() - suffix.size()) + ext;
  }
  return std::nullopt;
}

}  // namespace anonymizer
