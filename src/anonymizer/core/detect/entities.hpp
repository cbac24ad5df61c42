// Names in text: organizations, persons, addresses and projects, as rules of the text detector,
// and the operations the analysis builds around them (organization cores and their mentions
// elsewhere, the initials-and-surname split, the person-context test, span replacement).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anonymizer/core/detect/detect.hpp"

namespace anonymizer {

class Regex;

// Short legal forms, a pattern fragment.
inline constexpr std::u32string_view LEGAL = U"(?:ПАО|ОАО|ЗАО|НАО|ООО|АО|ИП|АНО|НКО|ФГУП|ГУП|МУП)";
// Long legal forms (limited-liability and joint-stock societies in five case forms).
inline constexpr std::u32string_view LONG_LEGAL =
    U"(?:обществ(?:о|а|у|ом|е)|компани(?:я|и|ю|ей))\\s+с\\s+ограниченной\\s+ответственностью"
    U"|(?:(?:публичн(?:ое|ого|ому|ым|ом)|непубличн(?:ое|ого|ому|ым|ом))\\s+)?"
    U"акционерн(?:ое|ого|ому|ым|ом)\\s+обществ(?:о|а|у|ом|е)";

// A lower-case word from this list ends an organization name.
extern const std::array<std::u32string_view, 55> _ORG_STOP;
// Folded words that are never part of a person name.
extern const std::array<std::u32string_view, 41> _PERSON_NON_NAMES;
// Folded words that are never a lone surname nor an organization core.
extern const std::array<std::u32string_view, 23> STOPWORDS;
// Folded substrings before a name that introduce a person.
extern const std::array<std::u32string_view, 11> PERSON_CONTEXT_WORDS;

// Organization patterns, compiled once: a long legal form with a quoted name or an individual
// entrepreneur with a name; a short form with a quoted name; a short form with a plain name.
const Regex& ORG_LONG_RE();
const Regex& ORG_QUOTED_RE();
const Regex& ORG_PLAIN_RE();
// Person patterns: initials then surname, surname then initials (groups "initials" and
// "surname"), surname with given name and patronymic, two capitalised words.
const Regex& INITIALS_FIRST_RE();
const Regex& INITIALS_LAST_RE();
const Regex& FIO_RE();
const Regex& TWO_PART_PERSON_RE();

// The core of an organization name: the folded quoted name, or the folded surface without a
// leading legal form.
std::u32string org_core(std::u32string_view surface);
// A case-insensitive pattern that finds the core's words as whole words, "е" and "ё" alike,
// any whitespace between them; with the key of the letters and digits its matches begin with
// (simply folded, "ё" as "е"; empty when the core opens with another sign): a match starts at
// a word of the text with that key, which tells where a text is worth searching.
struct CorePattern {
  std::unique_ptr<const Regex> regex;
  std::u32string first_word;
  const Regex* operator->() const { return regex.get(); }
};
CorePattern _core_pattern(std::u32string_view core);

// Core -> normal form, in the order the cores should be searched.
using KnownCores = std::vector<std::pair<std::u32string, std::u32string>>;
// Core -> its compiled _core_pattern, so that an analysis compiles each core once.
using CorePatterns = std::map<std::u32string, CorePattern, std::less<>>;

// ORG hits (with `norm` set) for every mention of a known core in the text, resolved; a unit
// holding nothing but the name is not reported. A core missing from `patterns` is compiled here.
std::vector<Hit> known_mentions(std::u32string_view text, const KnownCores& cores,
                                const CorePatterns* patterns = nullptr);

// known_mentions prepared once for many texts: the cores by the key of their first word, so
// that a text costs a look-up per word however many cores there are.
class KnownMentionSearch {
 public:
  // `patterns` (when given) must outlive the search.
  KnownMentionSearch(const KnownCores& cores, const CorePatterns* patterns = nullptr);
  std::vector<Hit> find(std::u32string_view text) const;

 private:
  struct Entry {
    std::u32string core;
    std::u32string norm;
    const CorePattern* pattern = nullptr;
  };
  std::vector<Entry> entries_;  // the searchable cores in their order
  CorePatterns own_;            // patterns compiled here
  std::unordered_map<std::u32string, std::vector<std::size_t>> by_first_word_;
  std::vector<std::size_t> unkeyed_;  // entries searched in the whole text
};

// (folded initials without whitespace, folded surname) when the trimmed surface is made of
// initials and a surname in either order; absent otherwise.
std::optional<std::pair<std::u32string, std::u32string>> person_initial_parts(
    std::u32string_view surface);

// True when the text before `offset` (same line, same sentence) names a role that introduces
// a person, and no law is being cited there.
bool _person_context(std::u32string_view text, std::size_t offset);

// A replacement of [start, end) by `text`.
struct SpanReplacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::u32string text;
};

// The text with each span replaced, in order of start; a span that overlaps an earlier one or
// ends before it starts is skipped; an empty span inserts. Offsets past the end are clamped.
std::u32string apply_spans(std::u32string_view text, std::vector<SpanReplacement> spans);

}  // namespace anonymizer
