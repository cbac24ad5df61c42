// The text detector: one piece of text (a cell, a paragraph, a whole file) in, the sensitive
// fragments it holds out, chosen by rules, check digits and the role of the unit's column.
// Identifier, contact, document-number and date rules, the priorities and the overlap
// resolution live here; names, organizations, addresses and projects live in `entities`; what
// the rules share before resolution is in `candidates.hpp`, internal to this folder.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {

class Regex;

// A half-open code-point range [first, second).
using Span = std::pair<std::size_t, std::size_t>;

// Spans in any order, asked whether a range overlaps one of them (ranges that only touch do
// not); a whole text holds tens of thousands, so each question costs a binary search.
class SpanIndex {
 public:
  SpanIndex() = default;
  explicit SpanIndex(std::vector<Span> spans);
  bool overlaps(std::size_t start, std::size_t end) const;

 private:
  std::vector<Span> by_start_;        // sorted by start
  std::vector<std::size_t> max_end_;  // the greatest end among by_start_[0..i]
};

// One fragment the detector reports. Offsets count code points of the text passed in.
struct Hit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::u32string surface;              // the text between start and end
  std::string entity_type;             // a kind code, never CUSTOM
  std::string reason;                  // Russian explanation shown in review
  std::string confidence;              // "high" or "low"
  int priority = 0;                    // ordering value of overlap resolution
  std::optional<std::u32string> norm;  // set only by the known-mention search
};

// Every hit of `text` chosen by resolution, sorted by start. `role` is the unit's column role,
// `mode_types` the kinds that may be reported, `left_label` an optional label left of the value.
// Deterministic, never throws; an empty or whitespace-only text yields nothing.
std::vector<Hit> detect_text(std::u32string_view text, std::string_view role,
                             const KindSet& mode_types, std::u32string_view left_label = {});

// The forms of one person's name linked to its full name: normal form -> normal form of the
// full name ("иванов иван иванович"). The full names are read from the normal forms themselves
// (any case or order: "иванова ивана ивановича" joins "иванов иван иванович"); a form with
// initials ("иванов и.и.", "и.и.иванов", "иванова и.") or a surname and given name joins a
// full name only when exactly one full name of the batch fits it: the same surname in one of
// its cases, the same gender, the same given name or initial and patronymic or initial. Two
// full names are never joined, nor a surname alone, nor a form in `kept_apart`. The result does
// not depend on the order of `norms`.
std::map<std::u32string, std::u32string> link_person_forms(
    const std::set<std::u32string>& norms, const std::set<std::u32string>& kept_apart = {});

// Money amounts (digit groups, two decimals, a currency word or sign); case-insensitive.
const Regex& AMOUNT_RE();
// A money word ending the window before a number, e.g. "Выручка: "; case-insensitive.
const Regex& FINANCIAL_PREFIX_RE();

// `text` itself, or a copy in `buffer` with every surrogate or value above U+10FFFF replaced by
// U+FFFD. Offsets are unchanged; patterns refuse such subjects, and nothing matches U+FFFD.
std::u32string_view matchable(std::u32string_view text, std::u32string& buffer);

}  // namespace anonymizer
