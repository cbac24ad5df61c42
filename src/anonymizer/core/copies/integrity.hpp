// Comparing a returned copy with the snapshot taken when it was written: tokens lost or
// added, financial values, formulas, sheets, cells, layouts, watched parts and texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/model/records.hpp"

namespace anonymizer {

struct FinancialChange {
  std::string sheet;
  std::string cell;
  std::string header;
  std::string before;
  std::string after;
};

struct Diff {
  long long tokens_expected = 0;
  long long tokens_found = 0;
  std::vector<std::string> tokens_missing;  // one entry per missing occurrence
  std::vector<std::string> tokens_extra;    // one entry per surplus occurrence
  std::vector<FinancialChange> financial_changes;
  std::vector<std::string> formula_changes;  // "sheet!cell"
  bool sheet_changed = false;
  bool structure_changed = false;
  bool document_structure_changed = false;
  std::vector<std::string> layout_changed;  // sorted sheet names
  std::vector<std::string> part_changes;
  std::vector<std::string> text_changed;  // place labels
};

// Any list non-empty or any flag set: restoring needs the user's acknowledgement.
bool critical(const Diff& diff);

// Token -> occurrences over the texts given one by one, keys in order of first appearance.
class TokenCounter {
 public:
  void add(std::u32string_view text);
  Json counts() &&;

 private:
  // Counted in a hash map first: a key lookup in an ordered JSON object is a linear search,
  // and a copy of a large table holds tens of thousands of distinct tokens.
  std::vector<std::pair<std::string, long long>> order_;
  std::unordered_map<std::u32string, size_t> position_;
};

// The counts of TokenCounter over these texts.
Json count_tokens(const std::vector<std::u32string>& texts);
// A Diff with the four token fields from expected and found counts.
Diff token_diff(const Json& expected, const Json& found);

// The lines that open every report: the counts and, when some are missing, which tokens.
std::vector<std::string> count_lines(const Diff& diff);
// "Дополнительные или неизвестные токены: {n} — {tokens}".
std::string extra_line(const Diff& diff);
// The last line of a report: whether restoring needs the user's acknowledgement.
std::string verdict_line(bool critical);

// The Russian report, lines joined by line feeds.
std::string report_text(const Diff& diff);

// The Diff as JSON with the fields in order.
Json diff_json(const Diff& diff);

namespace integrity {
// Snapshots as stored: sorted keys, non-ASCII as is, ", " and ": ".
std::string dumps(const Json& snapshot);
Json loads(std::string_view text);
}  // namespace integrity

}  // namespace anonymizer
