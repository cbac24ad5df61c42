#include "anonymizer/core/detect/starts.hpp"

#include <string>
#include <tuple>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

using Mask = uint64_t;

constexpr Mask bit(Start s) {
  return Mask{1} << static_cast<unsigned>(s);
}

// What opens the matches of a start set: case-folded words ('|'-separated; the text there folds
// to one of them), digits, digit runs of given lengths, capitals or Latin capitals, each
// optionally only at a word start, that is where no letter, digit or underscore precedes (\b or
// (?<![\w]) before a word character). A set may have several entries.
enum class Opening { Words, Digits, Runs, Capitals, LatinCapitals };
struct Entry {
  Start set;
  Opening opening;
  bool word_start;
  std::u32string_view words = {};
  uint32_t run_lengths = 0;  // Runs: bit n for a run of n digits
};

constexpr uint32_t runs(std::initializer_list<int> lengths) {
  uint32_t mask = 0;
  for (int n : lengths)
    mask |= uint32_t{1} << n;
  return mask;
}

constexpr Entry kEntries[] = {
    {Start::Amount, Opening::Digits, false},
    {Start::DigitWord, Opening::Digits, true},
    {Start::Capital, Opening::Capitals, false},
    {Start::CapitalWord, Opening::Capitals, true},
    {Start::LatinCapital, Opening::LatinCapitals, false},
    {Start::LatinCapitalWord, Opening::LatinCapitals, true},
    {Start::InnRun, Opening::Runs, true, {}, runs({10, 12})},
    {Start::OgrnRun, Opening::Runs, true, {}, runs({13, 15})},
    {Start::BikRun, Opening::Runs, true, {}, runs({9})},
    {Start::AccountRun, Opening::Runs, true, {}, runs({20})},
    {Start::DateRun, Opening::Runs, true, {}, runs({2})},
    {Start::CardRun, Opening::Runs, true, {}, runs({4, 8, 12, 16})},
    {Start::SnilsRun, Opening::Runs, true, {}, runs({3, 6, 9, 11})},
    {Start::PassportRun, Opening::Runs, true, {}, runs({2, 4, 10})},
    {Start::KppRun, Opening::Runs, true, {}, runs({4, 5, 9})},
    {Start::Address, Opening::Digits, true},
    {Start::Address, Opening::Words, true, U"г"},
    {Start::Address, Opening::Words, false, U"город"},
    {Start::RequisiteLabel, Opening::Words, true, U"инн|кпп|огрн|бик"},
    {Start::PassportLabel, Opening::Words, true, U"кем|выдан|дата|код|место"},
    {Start::NumberSign, Opening::Words, true, U"№|n"},
    {Start::Sign, Opening::Words, false, U"№"},
    {Start::Phone, Opening::Words, false, U"+7|8|("},
    {Start::OrgLong, Opening::Words, true, U"обществ|компани|публичн|непубличн|акционерн"},
    {Start::OrgLong, Opening::Words, false, U"индивидуальн"},
    {Start::OrgShort, Opening::Words, true, U"пао|оао|зао|нао|ооо|ао|ип|ано|нко|фгуп|гуп|муп"},
    {Start::AddressLabel, Opening::Words, true,
     U"по|юридический|фактический|почтовый|адрес|registered|postal|residential|address"},
    {Start::ProjectLabel, Opening::Words, true, U"проект"},
    {Start::ProjectMention, Opening::Words, true, U"проект|pроект"},
    {Start::EnglishPersonLabel, Opening::Words, true,
     U"full|employee|contact|signatory|signed|represented|director|mr|ms|dr"},
    {Start::EnglishPassport, Opening::Words, true, U"passport"},
    {Start::EnglishPhone, Opening::Words, true, U"+|("},
    {Start::EnglishPhone, Opening::Digits, true},
    {Start::EnglishNumberLabel, Opening::Words, true, U"contract|agreement|invoice|document"},
    {Start::MoreLegalForm, Opening::Words, true,
     U"рао|нпо|фгбу|фгау|фгку|фгбоу|фгаоу|гбу|гау|гку|мбу|мау|мку|гбоу|гаоу|мбоу|маоу|мкоу|мбдоу|"
     U"гбуз|гауз|тсж|тсн|снт|днт|днп|кфх|спк|одо|пк|нп|жск|гск|ооои|ноу|чоу|ано"},
    {Start::BirthLabel, Opening::Words, true, U"родил|д.|дата|рожд|г."},
    {Start::Street, Opening::Words, false, U"ул"},
    {Start::HouseWord, Opening::Words, true, U"д.|дом|вл.|влд."},
    {Start::AccountWord, Opening::Words, false, U"account|iban"},
    {Start::SwiftWord, Opening::Words, false, U"swift|bic"},
    {Start::PhoneWord, Opening::Words, false, U"tel|phone|mobile"},
};

static_assert(static_cast<size_t>(Start::Count) <= 64, "a start set is a bit of a 64-bit mask");

// A character's fold, whether it is a word character (letters, digits and underscore: what
// every version of the pattern engine counts as one, so that a position after one is certainly
// no word start) and whether it is a decimal digit. The common alphabets are decided inline.
struct CharClass {
  char32_t fold;
  bool word;
  bool digit;
};

inline CharClass classify(char32_t c) {
  if (c < 0x80) {
    const bool digit = c >= U'0' && c <= U'9';
    const bool upper = c >= U'A' && c <= U'Z';
    const bool lower = c >= U'a' && c <= U'z';
    return {upper ? c + 0x20 : c, digit || upper || lower || c == U'_', digit};
  }
  if (c >= 0x410 && c <= 0x44F) return {c < 0x430 ? c + 0x20 : c, true, false};
  if (c == U'ё' || c == U'Ё') return {U'ё', true, false};
  // Cyrillic holds no digits: the property lookup is for other scripts.
  return {fold_simple(c), is_word(c), (c < 0x400 || c > 0x4FF) && is_digit(c)};
}

bool is_latin_capital(char32_t c) {
  return c >= U'A' && c <= U'Z';
}

bool is_capital(char32_t c) {
  return (c >= U'А' && c <= U'Я') || c == U'Ё' || is_latin_capital(c);
}

// The entries by their first folded letter; digits and capitals as masks.
struct Tables {
  struct Word {
    Mask set;
    std::u32string rest;  // the folded letters after the first
  };
  static constexpr char32_t kDirect = 0x460;  // letters below are looked up directly
  // By first letter: words that open a match only at a word start, and anywhere.
  std::array<std::vector<Word>, kDirect> at_word_start;
  std::array<std::vector<Word>, kDirect> anywhere;
  std::vector<std::tuple<char32_t, bool, Word>> other;  // №: first letter, word start, word
  Mask digits = 0, digits_word = 0, capitals = 0, capitals_word = 0, latin = 0, latin_word = 0;
  std::vector<std::pair<Mask, uint32_t>> run_sets;  // word-start digit runs: set, lengths

  Tables() {
    for (const Entry& e : kEntries) {
      const Mask m = bit(e.set);
      switch (e.opening) {
        case Opening::Digits:
          (e.word_start ? digits_word : digits) |= m;
          break;
        case Opening::Runs:
          run_sets.emplace_back(m, e.run_lengths);
          break;
        case Opening::Capitals:
          (e.word_start ? capitals_word : capitals) |= m;
          break;
        case Opening::LatinCapitals:
          (e.word_start ? latin_word : latin) |= m;
          break;
        case Opening::Words:
          for (size_t from = 0; from <= e.words.size();) {
            size_t to = e.words.find(U'|', from);
            if (to == std::u32string_view::npos) to = e.words.size();
            const std::u32string_view w = e.words.substr(from, to - from);
            Word word{m, std::u32string(w.substr(1))};
            if (w[0] >= kDirect) {
              other.emplace_back(w[0], e.word_start, std::move(word));
            } else if (e.word_start) {
              at_word_start[w[0]].push_back(std::move(word));
            } else {
              anywhere[w[0]].push_back(std::move(word));
            }
            from = to + 1;
          }
          break;
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Position lists are kept for the next text of the thread: most texts are short, and an
// allocation per list would cost more than the pass.
thread_local std::vector<std::unique_ptr<StartIndex::Lists>> spare_lists;

}  // namespace

StartIndex::~StartIndex() {
  if (!positions_) return;
  for (auto& list : *positions_)
    list.clear();
  spare_lists.push_back(std::move(positions_));
}

void StartIndex::build() {
  built_ = true;
  if (spare_lists.empty()) {
    positions_ = std::make_unique<Lists>();
  } else {
    positions_ = std::move(spare_lists.back());
    spare_lists.pop_back();
  }
  const Tables& t = tables();
  const size_t n = text_.size();
  bool after_word = false;
  bool in_digits = false;
  auto push = [&](Mask mask, size_t i) {
    while (mask != 0) {
      const int s = __builtin_ctzll(mask);
      mask &= mask - 1;
      (*positions_)[static_cast<size_t>(s)].push_back(static_cast<uint32_t>(i));
    }
  };
  // True when the folded text after position i begins with `rest`.
  auto continues = [&](size_t i, const std::u32string& rest) {
    if (n - i - 1 < rest.size()) return false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (fold_simple(text_[i + 1 + k]) != rest[k]) return false;
    }
    return true;
  };
  auto is_digit_at = [&](size_t i) { return i < n && classify(text_[i]).digit; };
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = text_[i];
    const CharClass k = classify(c);
    latin_ = latin_ || (k.fold >= U'a' && k.fold <= U'z');
    const bool word_start = !after_word;
    after_word = k.word;
    Mask mask = 0;
    if (k.digit) {
      if (word_start) {
        mask |= t.digits_word;
        size_t end = i + 1;
        while (is_digit_at(end))
          ++end;
        const size_t length = end - i;
        for (const auto& [set, lengths] : t.run_sets) {
          if (length < 32 && (lengths >> length & 1)) mask |= set;
        }
      }
      // Amounts begin at the start of a digit run or within its last three digits.
      const bool amount =
          !in_digits || !is_digit_at(i + 1) || !is_digit_at(i + 2) || !is_digit_at(i + 3);
      mask |= t.digits & (amount ? ~Mask{0} : ~bit(Start::Amount));
      in_digits = true;
    } else {
      in_digits = false;
      if (is_capital(c)) mask |= t.capitals | (word_start ? t.capitals_word : 0);
      if (is_latin_capital(c)) mask |= t.latin | (word_start ? t.latin_word : 0);
    }
    auto consider = [&](const Tables::Word& w) {
      if (!(mask & w.set) && continues(i, w.rest)) mask |= w.set;
    };
    if (k.fold < Tables::kDirect) {
      if (word_start) {
        for (const auto& w : t.at_word_start[k.fold])
          consider(w);
      }
      for (const auto& w : t.anywhere[k.fold])
        consider(w);
    } else {
      for (const auto& [first, at_start, w] : t.other) {
        if (first == k.fold && (word_start || !at_start)) consider(w);
      }
    }
    if (mask != 0) push(mask, i);
  }
}

bool StartIndex::has_latin() {
  if (!built_) build();
  return latin_;
}

const std::vector<uint32_t>& StartIndex::operator()(Start set) {
  if (!built_) build();
  return (*positions_)[static_cast<size_t>(set)];
}

}  // namespace anonymizer
