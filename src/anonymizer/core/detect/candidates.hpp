// Internal to the detector: candidates before overlap resolution, the helpers the rules share
// and the name rules that `entities` gives the detector. Nothing outside detect/ includes it
// (tests aside), which keeps the public headers free of the detector's workings.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/starts.hpp"

namespace anonymizer {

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

// Adds the match [start, end) as a candidate unless it is empty or overlaps a token span
// (`token_spans` as token_spans returns them: ascending and disjoint).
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

// Every match of the token pattern: no candidate may overlap one.
std::vector<Span> token_spans(std::u32string_view text);

// True when a whitespace-separated word of the text, folded, is in _PERSON_NON_NAMES.
bool has_person_non_name(std::u32string_view text);
// Russian address layout: optional postal code, city, street, house, optional flat or office.
const Regex& ADDRESS_RE();

// An address candidate of address_spans.
struct AddressSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view reason;
  std::string_view confidence;
};

// Labelled addresses, then foreign comma-separated addresses, in text order per kind.
// `starts` is the index of `text` when the caller has one.
std::vector<AddressSpan> address_spans(std::u32string_view text, StartIndex* starts = nullptr);

// What the detector's preparation found in one text, read by the name rules.
struct Preparation {
  std::u32string_view text;
  StartIndex* starts = nullptr;              // where patterns may match in the text
  std::string_view role;                     // the effective role
  std::vector<Span> tokens;                  // token spans
  std::vector<Span> organizations;           // matches of the organization patterns, in order
  std::vector<AddressSpan> addresses;        // address_spans
  std::vector<AddressSpan> typed_addresses;  // typed_address_spans
  std::vector<Span> address_matches;         // matches of ADDRESS_RE
  std::vector<Span> shields;                 // what person rules keep away from
  SpanIndex shield_index;                    // the same, for the questions
};

// Building blocks of the organization patterns, as pattern text: a capitalised name word, and up
// to four further name words that stop before an organization stop word.
const std::u32string& org_cap();
const std::u32string& org_tail();

// Organization spans: every match of ORG_LONG_RE, ORG_QUOTED_RE, ORG_PLAIN_RE and the English
// organization pattern, pattern by pattern.
std::vector<Span> organization_spans(std::u32string_view text, StartIndex& starts);

// An organization's plain name ends with its line (a quoted one may run on): the length of
// `name` that belongs to it, without the white space before the line break.
size_t org_line_length(std::u32string_view name);

// Candidate rules of the detector for names; each adds to `out` in the order of production.
void organization_rule(const Preparation& prep, std::vector<Candidate>& out);
void person_rule(const Preparation& prep, std::vector<Candidate>& out);
void project_rule(const Preparation& prep, std::vector<Candidate>& out);
void address_rule(const Preparation& prep, std::vector<Candidate>& out);

}  // namespace anonymizer
