// Local rules for English passages: organizations with a legal suffix, names after a signature
// or position, international phones, IBANs, SWIFT codes, document numbers and street addresses.
// Not a detector of its own: the text detector adds these candidates to its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace anonymizer {

class StartIndex;

class Regex;

namespace english {

// Pattern texts, exactly as written (PCRE2 syntax).
extern const std::u32string NAME_WORD;
extern const std::u32string NAME;
extern const std::u32string ORG_WORD;
extern const std::u32string ORG;
extern const std::u32string PERSON_LABEL;  // compiled case-insensitively
extern const std::u32string PERSON_VALUE;
extern const std::u32string PHONE;
extern const std::u32string PHONE_LABEL;  // case-insensitive, anchored at the end
extern const std::u32string IBAN;
extern const std::u32string SWIFT;
extern const std::u32string ACCOUNT_LABEL;  // case-insensitive, anchored at the end
extern const std::u32string BANK_NUMBER;
extern const std::u32string NUMBER_LABEL;  // case-insensitive; groups "kind" and "value"
extern const std::u32string STREET;        // case-insensitive

// The English organization pattern, compiled once; the detector uses it for organization
// spans and person shields.
const Regex& org_regex();

// Words never part of an English name (lower case, no full stops).
extern const std::array<std::u32string_view, 34> NON_NAMES;

// IBAN length by country code; a country not listed never has a valid IBAN.
extern const std::array<std::pair<std::u32string_view, std::size_t>, 12> IBAN_LENGTHS;

// An IBAN without spaces: the length of its country and the mod-97 test both hold.
bool iban_valid(std::u32string_view compact);

// One candidate: code-point range in the text, kind code, Russian reason, "high" or "low".
struct Candidate {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string kind;
  std::string reason;
  std::string confidence;
};

// A half-open code-point range [first, second).
using Span = std::pair<std::size_t, std::size_t>;

// Every English candidate of the text in the order the rules produce them. `role` is the
// effective role of the unit; `shields` are the spans (organizations and addresses) that the
// person rules keep away from (overlap is strict); `starts` is the caller's index of the text, if
// it has one. Never raises.
std::vector<Candidate> spans(std::u32string_view text, std::string_view role,
                             const std::vector<Span>& shields, StartIndex* starts = nullptr);

}  // namespace english
}  // namespace anonymizer
