// The text detector: one piece of text (a cell, a paragraph, a whole file) in, the sensitive
// fragments it holds out, chosen by rules, check digits and the role of the unit's column.
// Identifier, contact, document-number and date rules, the priorities and the overlap
// resolution live here; names, organizations, addresses and projects live in `entities`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {

class Regex;

// A half-open code-point range [first, second).
using Span = std::pair<std::size_t, std::size_t>;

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

// Money amounts (digit groups, two decimals, a currency word or sign); case-insensitive.
const Regex& AMOUNT_RE();
// A money word ending the window before a number, e.g. "Выручка: "; case-insensitive.
const Regex& FINANCIAL_PREFIX_RE();

// Base priority of a kind, plus 4 for a "high" hit and 8 more for a labelled requisite.
int hit_priority(std::string_view kind, bool high, bool requisite = false);
// BIK, INN, KPP, CARD, OGRN, PHONE, SNILS, ACCOUNT.
bool is_numeric_kind(std::string_view kind);

// True when a word occurs in the folded 24 characters before `pos`, after their last comma
// or semicolon.
bool _label_near(std::u32string_view text, std::size_t pos,
                 std::initializer_list<std::u32string_view> words);
// True when a trimmed value can stand as a whole-value name: two characters or more, not a
// placeholder such as "н/д" or "итого", not only digits and number punctuation.
bool _name_cell(std::u32string_view value);
// True when [start, end) overlaps one of the spans; ranges that only touch do not overlap.
bool _covered(std::size_t start, std::size_t end, const std::vector<Span>& spans);

// A whole-value rule's value: the text trimmed of surrounding whitespace, and where it starts
// (its first occurrence).
struct Trimmed {
  std::u32string_view value;
  std::size_t start = 0;
};
Trimmed trimmed_value(std::u32string_view text);

// The value without trailing spaces (U+0020), commas, full stops and semicolons.
std::u32string_view strip_trailing(std::u32string_view value);

// A candidate of one detection run before resolution. Nothing is copied from the text yet;
// the views point at static text or at text that outlives the run.
struct Candidate {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view entity_type;
  std::string_view reason;
  bool high = false;
  int priority = 0;
  const std::u32string* norm = nullptr;
};

// Adds the match [start, end) as a candidate unless it is empty or overlaps a token span.
// `requisite` marks the labelled-requisite rule and its priority bonus.
void _add(std::vector<Candidate>& out, const std::vector<Span>& token_spans, std::size_t start,
          std::size_t end, std::string_view kind, std::string_view reason, bool high,
          bool requisite = false);

// Overlap resolution: highest priority first, then lowest start, then longest; ties keep the
// order of production. Accepted hits never overlap and come back sorted by start.
std::vector<Hit> _resolve(std::vector<Hit> hits);
std::vector<Candidate> _resolve(std::vector<Candidate> candidates);

// The hit record of a candidate over `text`.
Hit make_hit(std::u32string_view text, const Candidate& candidate);

// `text` itself, or a copy in `buffer` with every surrogate or value above U+10FFFF replaced by
// U+FFFD. Offsets are unchanged; patterns refuse such subjects, and nothing matches U+FFFD.
std::u32string_view matchable(std::u32string_view text, std::u32string& buffer);

// Every match of the token pattern: no candidate may overlap one.
std::vector<Span> token_spans(std::u32string_view text);

}  // namespace anonymizer
