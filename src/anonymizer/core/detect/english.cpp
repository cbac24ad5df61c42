/*
 * Finds sensitive fragments in English text with regular expressions and returns them as
 * candidates in rule order, overlaps included. `spans` is the entry: it returns early when no rule
 * can apply, then runs the rules over one shared StartIndex and gathers results in a Collector.
 * Organizations come first because their ranges, added to the caller's shields, block the person
 * rules; labelled names precede unlabelled ones so that a repeat can be skipped. Loose number
 * patterns need further evidence: a label just before, the column role, a plus sign or a checksum.
 * Pattern strings are built during static initialization, the regexes on first use.
 */
#include "anonymizer/core/detect/english.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/starts.hpp"

namespace anonymizer::english {

// Must stay above NAME, ORG_WORD and what is built from them: these strings are initialized in
// order of definition. The lone capital lets "O'Neil" match as "O" plus "'Neil".
const std::u32string NAME_WORD =
    UR"((?:[A-Z][a-z]+|[A-Z]{2,}|[A-Z])(?:[-'’](?:[A-Z]?[a-z]+|[A-Z]{2,}))*)";
// An initial (capital and full stop) is tried before a word, so "A." stays one part of the name.
const std::u32string NAME = NAME_WORD + UR"((?:[ \t]+(?:[A-Z]\.|)" + NAME_WORD + U")){1,3}";
// The lookahead refuses a whole word in any letter case, so in "Director Acme Ltd" the
// organization starts at "Acme". The second alternative admits digits and signs inside a word, as
// in "R&D".
const std::u32string ORG_WORD =
    UR"((?!(?i:director|signed|represented|company|supplier|customer|the|payment|invoice|contract)\b)(?:)" +
    NAME_WORD + UR"(|[A-Z][A-Za-z0-9&.'’\-]*))";
// One to five words and then a legal suffix. Words are joined by spaces or tabs only, but the
// suffix may stand on the next line, since `\s+` precedes it.
const std::u32string ORG =
    UR"((?<![\w]))" + ORG_WORD + UR"((?:[ \t]+(?:)" + ORG_WORD +
    UR"(|&|of|and)){0,4}\s+(?i:limited|ltd\.?|llc|inc\.?|incorporated|corp\.?|corporation|plc|gmbh)(?![\w]))";
// Takes in the separator and the spaces after it, so the end of a match is exactly where the name
// has to begin.
const std::u32string PERSON_LABEL =
    UR"(\b(?:full name|employee|contact person|signatory|signed by|represented by|director|mr\.?|mrs\.?|ms\.?|dr\.?)\s*(?::|[-–])?\s*)";
const std::u32string PERSON_VALUE = NAME + UR"((?![\w]))";
// Either a plus with 7 to 15 unbroken digits, or groups split by spaces, dots or hyphens, e.g.
// "+44 20 7946 0958". An unbroken run without a plus does not match; the phone column handles that
// case by itself.
const std::u32string PHONE =
    UR"((?<![\w])(?:\+\d{7,15}|(?:\+\d{1,3}[\s.-]*)?(?:\(\d{2,5}\)|\d{2,5})(?:[\s.-]+\d{2,5}){1,4})(?![\w]))";
const std::u32string PHONE_LABEL = UR"(\b(?:telephone|phone|mobile|tel)\s*\.?\s*:?\s*$)";
const std::u32string IBAN = UR"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]){11,30}\b)";
// Eight or eleven characters. An ordinary capitalized word such as "DOCUMENT" fits too, which is
// why `spans` asks for a label or the column.
const std::u32string SWIFT = UR"(\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b)";
const std::u32string ACCOUNT_LABEL = UR"(\b(?:account(?:\s+(?:number|no\.?))?|iban)\s*:?\s*$)";
// 6 to 20 digits, with at most one space or hyphen between neighbours.
const std::u32string BANK_NUMBER = UR"(\b\d(?:[ -]?\d){5,19}\b)";
const std::u32string NUMBER_LABEL =
    UR"(\b(?P<kind>contract|agreement|invoice|document)\s+(?:number|no\.?|#)\s*:?\s*(?P<value>[A-Za-z0-9][A-Za-z0-9/-]{0,39})\b)";
const std::u32string STREET =
    UR"(\b\d{1,6}\s+(?:[A-Za-z][A-Za-z.'’\-]*\s+){1,5}(?:Street|St\.?|Road|Rd\.?|Avenue|Ave\.?|Lane|Ln\.?|Drive|Dr\.?|Boulevard|Blvd\.?)\b(?:,?\s+(?:Suite|Apt|Unit)\s+[A-Za-z0-9-]+)?(?:,\s*[A-Za-z0-9][A-Za-z0-9 .'-]*){0,3})";

// Compared with case-folded words, so an entry with a capital would never match. The size is
// repeated in the header and has to change with the list.
const std::array<std::u32string_view, 34> NON_NAMES = {
    U"new",       U"bank",       U"full",        U"loss",       U"name",     U"road",
    U"york",      U"email",      U"phone",       U"total",      U"amount",   U"avenue",
    U"office",    U"profit",     U"signed",      U"states",     U"street",   U"united",
    U"account",   U"address",    U"company",     U"details",    U"general",  U"invoice",
    U"kingdom",   U"limited",    U"payment",     U"revenue",    U"contract", U"director",
    U"agreement", U"registered", U"corporation", U"represented"};

// Lengths count the country code and the check digits, without spaces.
const std::array<std::pair<std::u32string_view, std::size_t>, 12> IBAN_LENGTHS = {{
    {U"GB", 22},
    {U"DE", 22},
    {U"FR", 27},
    {U"CY", 28},
    {U"NL", 18},
    {U"ES", 24},
    {U"IT", 27},
    {U"CH", 21},
    {U"IE", 22},
    {U"BE", 16},
    {U"PL", 28},
    {U"AE", 23},
}};

// Compiled on the first call from ORG, so it must not be called from another source file's static
// initializer, where ORG may not be built yet.
const Regex& org_regex() {
  static const Regex re(ORG);
  return re;
}

// Expects capitals and no spaces; a lower-case letter makes it fail. The first four characters
// move to the end, letters count as 10 to 35, and the number must leave remainder 1 when divided
// by 97.
bool iban_valid(std::u32string_view compact) {
  if (compact.size() < 4) return false;
  const auto country = compact.substr(0, 2);
  const auto it = std::find_if(IBAN_LENGTHS.begin(), IBAN_LENGTHS.end(),
                               [&](const auto& entry) { return entry.first == country; });
  if (it == IBAN_LENGTHS.end() || compact.size() != it->second) return false;
  // The rearranged number is read piecewise: its remainder is all the test needs.
  std::u32string rearranged(compact.substr(4));
  rearranged += compact.substr(0, 4);
  int rem = 0;
  for (char32_t c : rearranged) {
    if (c >= U'A' && c <= U'Z') {
      // A letter stands for two decimal digits, hence the factor 100: with remainder 5, "G" (16)
      // gives 516 % 97 = 31. Reducing at each step keeps the value far below the int limit.
      rem = (rem * 100 + static_cast<int>(c - U'A' + 10)) % 97;
    } else if (is_digit(c)) {
      rem = (rem * 10 + u_charDigitValue(static_cast<UChar32>(c))) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

namespace {

constexpr std::string_view kHigh = "high";
constexpr std::string_view kLow = "low";

// The label patterns ignore case, but `person_value`, `iban` and `swift` do not: capitals are part
// of their evidence. `phone_value` and `passport_value` have no boundaries of their own and are
// used only with `full_match`.
struct Patterns {
  Regex person_label{PERSON_LABEL, Regex::kIgnoreCase};
  Regex person_value{PERSON_VALUE};
  Regex phone{PHONE};
  Regex phone_label{PHONE_LABEL, Regex::kIgnoreCase};
  Regex iban{IBAN};
  Regex swift{SWIFT};
  Regex swift_label{UR"(\b(?:swift|bic)\s*:?\s*$)", Regex::kIgnoreCase};
  Regex account_label{ACCOUNT_LABEL, Regex::kIgnoreCase};
  Regex bank_number{BANK_NUMBER};
  Regex number_label{NUMBER_LABEL, Regex::kIgnoreCase};
  Regex street{STREET, Regex::kIgnoreCase};
  Regex passport{UR"(\bpassport\s*(?:number|no\.?)?\s*:?\s*([A-Z0-9]{5,12})\b)",
                 Regex::kIgnoreCase};
  Regex phone_value{UR"(\d{7,15})"};
  Regex passport_value{UR"([A-Za-z0-9]{5,12})"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// True when the label pattern matches the `width` characters before `start`.
bool label_before(const Regex& label, std::u32string_view text, std::size_t start,
                  std::size_t width) {
  // Clamped because the subtraction would wrap for a value near the beginning: start 10 and width
  // 30 give 0.
  const std::size_t from = start > width ? start - width : 0;
  // The window stops at `start`, so the `$` of a label pattern ties the label to the value: "Tel:
  // " passes, "Tel: see " does not.
  return label.search(text.substr(from, start - from)).has_value();
}

// One listed word rejects the whole value: "New York" fails on "new". Words are split at
// whitespace and compared whole, so "Newman" passes; outer full stops are dropped first, turning
// "A." into "a".
bool has_non_name(std::u32string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_space(value[i]))
      ++i;
    std::size_t j = i;
    while (j < value.size() && !is_space(value[j]))
      ++j;
    std::u32string_view word = value.substr(i, j - i);
    while (!word.empty() && word.front() == U'.')
      word.remove_prefix(1);
    while (!word.empty() && word.back() == U'.')
      word.remove_suffix(1);
    if (!word.empty()) {
      const std::u32string lower = case_fold(word);
      if (std::find(NON_NAMES.begin(), NON_NAMES.end(), lower) != NON_NAMES.end()) return true;
    }
    i = j;
  }
  return false;
}

std::size_t digit_count(std::u32string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_digit));
}

// Every match of `re` in the text, tried where the start set allows.
std::vector<Match> all(const Regex& re, std::u32string_view text, StartIndex& starts, Start set) {
  std::vector<Match> out;
  re.for_each_at(text, starts(set), [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

// Keeps candidates in order of arrival and removes no duplicates or overlaps. In an account column
// "GB82 WEST 1234 5698 7654 32" yields both the IBAN and its digit tail.
class Collector {
 public:
  void add(std::size_t start, std::size_t end, std::string_view kind, std::string_view reason,
           std::string_view confidence) {
    out.push_back({start, end, std::string(kind), std::string(reason), std::string(confidence)});
  }
  bool has_person(std::size_t start, std::size_t end) const {
    return std::any_of(out.begin(), out.end(), [&](const Candidate& c) {
      return c.kind == "PERSON" && c.start == start && c.end == end;
    });
  }
  std::vector<Candidate> out;
};

}  // namespace

std::vector<Candidate> spans(std::u32string_view text, std::string_view role,
                             const std::vector<Span>& shields, StartIndex* index) {
  std::optional<StartIndex> own;
  // `starts` may refer into `own`, which therefore has to live as long as the function. An index
  // passed in must belong to this same text, since its positions are applied to it.
  StartIndex& starts = index ? *index : own.emplace(text);
  // Without a Latin letter only numbers can be candidates: phones with "+" and the values of
  // phone, passport and account columns.
  if (!starts.has_latin() && text.find(U'+') == std::u32string_view::npos && role != "id:PHONE" &&
      role != "id:PASSPORT" && role != "id:ACCOUNT") {
    return {};
  }
  const Patterns& p = patterns();
  Collector c;
  std::vector<Span> person_shields = shields;

  // Has to run before the person rules: without these shields "Acme Trading" in "Acme Trading Ltd"
  // would also be reported as a possible name.
  for (const Match& m : all(org_regex(), text, starts, Start::LatinCapitalWord)) {
    c.add(m.start(), m.end(), "ORG", "английская организационно-правовая форма", kHigh);
    person_shields.emplace_back(m.start(), m.end());
  }

  // Takes over the shield list, so no range can be added after this point.
  const SpanIndex shielded(std::move(person_shields));
  auto fit_person = [&](const Match& m) {
    return !shielded.overlaps(m.start(), m.end()) && !has_non_name(m.str());
  };
  for (const Match& label : all(p.person_label, text, starts, Start::EnglishPersonLabel)) {
    // The name must start right where the label ends; only the name is reported, not the label.
    const auto value = p.person_value.match_at(text, label.end());
    if (value && fit_person(*value)) {
      c.add(value->start(), value->end(), "PERSON", "английское имя после подписи или должности",
            kHigh);
    }
  }
  for (const Match& m : all(p.person_value, text, starts, Start::LatinCapital)) {
    // Only an identical range is skipped. "Mr. John Smith" gives "John Smith" again and is
    // dropped, while "Mr John Smith" matches as a three-part name and is added as a wider,
    // low-confidence candidate.
    if (fit_person(m) && !c.has_person(m.start(), m.end())) {
      c.add(m.start(), m.end(), "PERSON", "возможное английское имя: подтвердите вручную", kLow);
    }
  }

  const std::u32string_view trimmed = trim(text);
  // The pointer difference counts code points because `trimmed` is a view into `text`: for "
  // 5551234 " it is 2 and the range is 2 to 9. An empty view gets 0 instead of relying on its
  // pointer.
  const std::size_t trimmed_at = trimmed.empty() ? 0 : trimmed.data() - text.data();
  if (role == "id:PHONE" && p.phone_value.full_match(trimmed)) {
    c.add(trimmed_at, trimmed_at + trimmed.size(), "PHONE", "телефон по заголовку", kHigh);
  }
  for (const Match& m : all(p.passport, text, starts, Start::EnglishPassport)) {
    c.add(m.start(1), m.end(1), "PASSPORT", "паспорт по английской подписи", kHigh);
  }
  if (role == "id:PASSPORT" && p.passport_value.full_match(trimmed)) {
    c.add(trimmed_at, trimmed_at + trimmed.size(), "PASSPORT", "паспорт по заголовку", kHigh);
  }

  // Without a "+", a label or the column a number cannot count as a phone.
  const bool phones = role == "id:PHONE" || text.find(U'+') != std::u32string_view::npos ||
                      starts.has(Start::PhoneWord);
  for (const Match& m :
       phones ? all(p.phone, text, starts, Start::EnglishPhone) : std::vector<Match>{}) {
    const std::size_t digits = digit_count(m.str());
    // The grouped form of the pattern alone admits as few as 4 digits ("12 34") and as many as 28,
    // so the total is checked here.
    if (digits < 7 || digits > 15) continue;
    // The digit count is not enough: the date "2024-05-17" has 8 digits and fits the pattern.
    if (m.str().front() == U'+' || label_before(p.phone_label, text, m.start(), 30) ||
        role == "id:PHONE") {
      c.add(m.start(), m.end(), "PHONE", "международный телефон", kHigh);
    }
  }

  const bool account_role = role == "id:ACCOUNT";
  for (const Match& m : all(p.iban, text, starts, Start::LatinCapitalWord)) {
    // Spaces are removed for the check only; the reported range still covers them.
    std::u32string compact;
    for (char32_t ch : m.str()) {
      if (ch != U' ') compact += ch;
    }
    if (iban_valid(compact)) {
      // A valid checksum needs no label. A failed one, which includes any country missing from
      // IBAN_LENGTHS, is kept at low confidence if the column or a label speaks for it.
      c.add(m.start(), m.end(), "ACCOUNT", "IBAN: контрольное число", kHigh);
    } else if (account_role || label_before(p.account_label, text, m.start(), 30)) {
      c.add(m.start(), m.end(), "ACCOUNT", "IBAN: проверьте контрольное число", kLow);
    }
  }
  // Bank numbers and SWIFT codes count only by their column or label.
  const bool accounts = account_role || starts.has(Start::AccountWord);
  for (const Match& m :
       accounts ? all(p.bank_number, text, starts, Start::DigitWord) : std::vector<Match>{}) {
    if (account_role || label_before(p.account_label, text, m.start(), 30)) {
      c.add(m.start(), m.end(), "ACCOUNT", "номер банковского счёта по подписи", kHigh);
    }
  }
  const bool swift = role == "id:BIK" || starts.has(Start::SwiftWord);
  for (const Match& m :
       swift ? all(p.swift, text, starts, Start::LatinCapitalWord) : std::vector<Match>{}) {
    if (role == "id:BIK" || label_before(p.swift_label, text, m.start(), 24)) {
      c.add(m.start(), m.end(), "BIK", "SWIFT / BIC по подписи", kHigh);
    }
  }
  for (const Match& m : all(p.number_label, text, starts, Start::EnglishNumberLabel)) {
    // The label matched in any case, so it is folded before the comparison. "Agreement no. 45/A"
    // reports "45/A" as CONTRACT, "Invoice no. 45/A" as DOC.
    const std::u32string word = case_fold(m.str("kind"));
    const bool contract = word == U"contract" || word == U"agreement";
    c.add(m.start("value"), m.end("value"), contract ? "CONTRACT" : "DOC",
          "номер английского документа по подписи", kHigh);
  }
  for (const Match& m :
       starts.has_latin() ? all(p.street, text, starts, Start::DigitWord) : std::vector<Match>{}) {
    // Low confidence because the parts after commas accept spaces and ordinary words: "10 Main
    // Street, London is our office" matches to its end.
    c.add(m.start(), m.end(), "ADDRESS", "английский почтовый адрес: проверьте границы", kLow);
  }
  // A member of a local object is not moved implicitly on return; without the move the vector
  // would be copied.
  return std::move(c.out);
}

}  // namespace anonymizer::english
