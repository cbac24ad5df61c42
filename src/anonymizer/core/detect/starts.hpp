// Where the matches of a detector pattern can begin. Most patterns open with a digit, a capital
// or one of a few label words, yet a regular-expression search over Cyrillic text tries every
// position; the index lists the possible first positions of every pattern in one pass over the
// text, so that each pattern is tried only there (`Regex::for_each_at`) and not at all when its
// list is empty. Internal to detect/.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace anonymizer {

// The start sets of the detector's patterns. A set may be wider than its patterns need (more
// positions are tried), never narrower: debug builds check every use against a full search.
enum class Start : uint8_t {
  Amount,            // the first and the last three digits of a digit run (AMOUNT_RE)
  DigitWord,         // a digit at a word start (\b\d…)
  Capital,           // А-Я, Ё or A-Z
  CapitalWord,       // a capital at a word start
  LatinCapital,      // A-Z
  LatinCapitalWord,  // A-Z at a word start
  // Digit runs at a word start by their length: where each identifier pattern can begin.
  InnRun,          // 10 or 12 digits
  OgrnRun,         // 13 or 15
  BikRun,          // 9
  AccountRun,      // 20
  DateRun,         // 2 (dd.mm.yyyy)
  CardRun,         // 4, 8, 12 or 16 (groups of four)
  SnilsRun,        // 3, 6, 9 or 11
  PassportRun,     // 2, 4 or 10
  KppRun,          // 4, 5 or 9 (four digits, two digits or capitals, three digits)
  Address,         // a digit or "г" (ADDRESS_RE)
  RequisiteLabel,  // ИНН, КПП, ОГРН, БИК
  PassportLabel,  // кем выдан, выдан, дата…, код подразделения, место рождения
  NumberSign,     // №, N, No at a word start
  Sign,           // № anywhere
  Phone,          // +7, 8, (
  OrgLong,  // общество…, компания…, акционерное…, Индивидуальный предприниматель
  OrgShort,  // ПАО, ОАО, ЗАО, НАО, ООО, АО, ИП, АНО, НКО, ФГУП, ГУП, МУП
  AddressLabel,    // по адресу, юридический адрес…, registered address…
  ProjectLabel,    // проект…
  ProjectMention,  // Проект…, Project…
  EnglishPersonLabel,  // full name, employee, director, mr…
  EnglishPassport,     // passport
  EnglishPhone,        // +, ( or a digit at a word start
  EnglishNumberLabel,  // contract, agreement, invoice, document
  MoreLegalForm,  // РАО, НПО, ФГБУ, ТСЖ, СНТ… (the forms of the lexicon beyond OrgShort)
  BirthLabel,  // родился, родилась, д.р., дата рождения, рождён…
  // Words whose absence makes a rule's matches useless: the rule is not run at all.
  HouseWord,    // д., дом, вл. (every typed address has a house)
  Street,       // ул (ADDRESS_RE needs a street)
  AccountWord,  // account, iban
  SwiftWord,    // swift, bic
  PhoneWord,    // tel, phone, mobile
  Count
};

class StartIndex {
 public:
  using Lists = std::array<std::vector<uint32_t>, static_cast<size_t>(Start::Count)>;

  explicit StartIndex(std::u32string_view text) : text_(text) {}
  ~StartIndex();
  StartIndex(const StartIndex&) = delete;
  StartIndex& operator=(const StartIndex&) = delete;

  // Ascending positions of the text where a match of a pattern with this start set may begin.
  const std::vector<uint32_t>& operator()(Start set);
  // True when the set has a position in the text.
  bool has(Start set) { return !(*this)(set).empty(); }
  // True when the text holds a Latin letter (or the long s or Kelvin sign, which fold to one).
  bool has_latin();

 private:
  void build();

  std::u32string_view text_;
  bool built_ = false;
  bool latin_ = false;
  std::unique_ptr<Lists> positions_;
};

}  // namespace anonymizer
