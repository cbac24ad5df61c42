/*
 * Counts the tokens in texts, compares two such counts and presents the differences as a Russian
 * report or as JSON. TokenCounter gathers the counts that go into a snapshot; token_diff later
 * sets them against the counts of a returned copy and fills the token fields of a Diff. The other
 * Diff fields are left at their defaults here, so a caller sets them before asking critical,
 * report_text or diff_json. Snapshots pass to and from text through the nested dumps and loads.
 */
#include "anonymizer/core/copies/integrity.hpp"

#include <algorithm>
#include <unordered_map>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace {

// A token absent from the counts occurs zero times, which lets token_diff treat unknown and lost
// tokens like any other difference in number.
long long count_of(const Json& counts, const std::string& token) {
  const auto it = counts.find(token);
  return it == counts.end() ? 0 : it->get<long long>();
}

}  // namespace

// The two totals are not consulted, because equal totals can hide a swap: one token replaced by
// another leaves the sums alike but gives one missing and one extra entry.
bool critical(const Diff& d) {
  return !d.tokens_missing.empty() || !d.tokens_extra.empty() || !d.financial_changes.empty() ||
         !d.formula_changes.empty() || d.sheet_changed || d.structure_changed ||
         d.document_structure_changed || !d.layout_changed.empty() || !d.part_changes.empty() ||
         !d.text_changed.empty();
}

void TokenCounter::add(std::u32string_view text) {
  if (text.empty()) return;
  token_regex().for_each(text, [&](const Match& m) {
    // The index stored is the place the new entry is about to take in order_, so the two
    // containers must grow together. For tokens A, B, A the positions are 0 and 1 and the counts
    // end as 2 and 1.
    const auto [it, added] = position_.try_emplace(std::u32string(m.str()), order_.size());
    if (added) {
      order_.emplace_back(u32_to_utf8(m.str()), 1);
    } else {
      ++order_[it->second].second;
    }
    return true;
  });
}

// Callable on an expiring counter only, as the token strings are moved out of order_; the counter
// must not be used again afterwards.
Json TokenCounter::counts() && {
  Json counts = Json::object();
  // The keys are distinct already, so they are appended without the object's duplicate check.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      counts.get_ref<Json::object_t&>());
  members.reserve(order_.size());
  for (auto& [token, n] : order_)
    members.emplace_back(std::move(token), n);
  return counts;
}

Json count_tokens(const std::vector<std::u32string>& texts) {
  TokenCounter counter;
  for (const std::u32string& text : texts)
    counter.add(text);
  return std::move(counter).counts();
}

Diff token_diff(const Json& expected, const Json& found) {
  Diff d;
  for (const auto& [token, n] : expected.items()) {
    d.tokens_expected += n.get<long long>();
    // Starting from the number found gives one entry per lost occurrence: 3 expected and 1 found
    // runs k through 1 and 2 and adds the token twice. With as many or more found the loop does
    // not run.
    for (long long k = count_of(found, token); k < n.get<long long>(); ++k) {
      d.tokens_missing.push_back(token);
    }
  }
  for (const auto& [token, n] : found.items()) {
    d.tokens_found += n.get<long long>();
    // The same count the other way round; a token the snapshot does not know starts from 0, so
    // each of its occurrences is extra.
    for (long long k = count_of(expected, token); k < n.get<long long>(); ++k) {
      d.tokens_extra.push_back(token);
    }
  }
  return d;
}

std::vector<std::string> count_lines(const Diff& d) {
  std::vector<std::string> lines = {"Токенов в снимке: " + std::to_string(d.tokens_expected),
                                    "Найдено: " + std::to_string(d.tokens_found),
                                    "Отсутствует: " + std::to_string(d.tokens_missing.size())};
  if (!d.tokens_missing.empty()) lines.push_back("Нет токенов: " + join(d.tokens_missing));
  return lines;
}

std::string extra_line(const Diff& d) {
  return "Дополнительные или неизвестные токены: " + std::to_string(d.tokens_extra.size()) + " — " +
         join(d.tokens_extra);
}

std::string verdict_line(bool critical) {
  return critical ? "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется."
                  : "Расхождений со снимком нет.";
}

// Sections without a difference are left out, while the counts at the start and the verdict at the
// end are present in every report.
std::string report_text(const Diff& d) {
  std::vector<std::string> lines = count_lines(d);
  if (!d.tokens_extra.empty()) lines.push_back(extra_line(d));
  if (!d.financial_changes.empty()) {
    lines.push_back("Финансовые значения изменены:");
    for (const FinancialChange& c : d.financial_changes) {
      // A column without a header is named by its cell reference instead.
      lines.push_back((c.header.empty() ? c.cell : c.header) + ": " + c.before + " → " + c.after);
    }
  }
  if (!d.formula_changes.empty()) lines.push_back("Изменены формулы: " + join(d.formula_changes));
  if (d.sheet_changed) lines.push_back("Изменён состав или порядок листов.");
  if (d.structure_changed) lines.push_back("Изменён состав ячеек.");
  if (d.document_structure_changed) lines.push_back("Изменена структура документа.");
  if (!d.layout_changed.empty()) {
    lines.push_back("Изменены параметры листов: " + join(d.layout_changed));
  }
  if (!d.part_changes.empty()) lines.push_back("Изменены части книги: " + join(d.part_changes));
  if (!d.text_changed.empty()) {
    lines.push_back("Текст с токенами изменён: " + join(d.text_changed));
  }
  lines.push_back(verdict_line(critical(d)));
  return join(lines, "\n");
}

Json diff_json(const Diff& d) {
  Json financial = Json::array();
  for (const FinancialChange& c : d.financial_changes) {
    // Each inner pair begins with a string, so the JSON library builds an object from the list and
    // not an array of arrays.
    financial.push_back({{"sheet", c.sheet},
                         {"cell", c.cell},
                         {"header", c.header},
                         {"before", c.before},
                         {"after", c.after}});
  }
  return {{"tokens_expected", d.tokens_expected},
          {"tokens_found", d.tokens_found},
          {"tokens_missing", d.tokens_missing},
          {"tokens_extra", d.tokens_extra},
          {"financial_changes", financial},
          {"formula_changes", d.formula_changes},
          {"sheet_changed", d.sheet_changed},
          {"structure_changed", d.structure_changed},
          {"document_structure_changed", d.document_structure_changed},
          {"layout_changed", d.layout_changed},
          {"part_changes", d.part_changes},
          {"text_changed", d.text_changed}};
}

namespace integrity {

// Sorting the keys makes the text independent of the order in which a snapshot's members were
// added.
std::string dumps(const Json& snapshot) {
  JsonStyle style;
  style.sort_keys = true;
  return anonymizer::dumps(snapshot, style);
}

// Malformed text makes the parser throw; no empty snapshot is returned in its place.
Json loads(std::string_view text) {
  return Json::parse(text);
}

}  // namespace integrity

}  // namespace anonymizer
