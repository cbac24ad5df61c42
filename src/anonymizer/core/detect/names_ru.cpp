#include "anonymizer/core/detect/names_ru.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/detect/lexicon.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// Grammatical cases as bits.
enum : uint8_t { kNom = 1, kGen = 2, kDat = 4, kAcc = 8, kIns = 16, kPre = 32, kAll = 63 };
enum class Gender : uint8_t { Male, Female, Any };

bool agree(Gender a, Gender b) {
  return a == Gender::Any || b == Gender::Any || a == b;
}
Gender both(Gender a, Gender b) {
  return a == Gender::Any ? b : a;
}

// One reading of a word: its nominative (as written, ending replaced), gender and cases.
struct Reading {
  std::u32string nominative;
  Gender gender = Gender::Any;
  uint8_t cases = 0;
};

// The comparison key of a word: simply folded, "ё" as "е".
std::u32string key_of(std::u32string_view word) {
  std::u32string k;
  k.reserve(word.size());
  for (char32_t c : word) {
    const char32_t f = fold_simple(c);
    k += f == U'ё' ? U'е' : f;
  }
  return k;
}

bool ends_with(std::u32string_view s, std::u32string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The word with its last `cut` letters replaced by `ending`.
std::u32string respelled(std::u32string_view word, size_t cut, std::u32string_view ending) {
  std::u32string out(word.substr(0, word.size() - cut));
  out += ending;
  return out;
}

struct Form {
  std::u32string_view ending;
  uint8_t cases;
};

// Given names: every case form of every lemma of the lexicon, by key.
class GivenNames {
 public:
  GivenNames() {
    for (auto lemma : lexicon::male_names())
      add(lemma, Gender::Male);
    for (auto lemma : lexicon::female_names())
      add(lemma, Gender::Female);
    // "Валентина Яковлева" is a woman before it is Валентин's genitive: the nominative is tried
    // first wherever the cases of the other words allow both.
    for (auto& [form, readings] : forms_) {
      std::stable_sort(readings.begin(), readings.end(), [](const Reading& a, const Reading& b) {
        return (a.cases & kNom) > (b.cases & kNom);
      });
    }
  }

  const std::vector<Reading>* find(std::u32string_view word) const {
    if (word.size() > kLongest) return nullptr;
    // Asked for most capitalised words of a text: the key is built without an allocation.
    thread_local std::u32string key;
    key.clear();
    for (char32_t c : word) {
      const char32_t f = fold_simple(c);
      key += f == U'ё' ? U'е' : f;
    }
    const auto it = forms_.find(key);
    return it == forms_.end() ? nullptr : &it->second;
  }

 private:
  void put(std::u32string_view lemma, Gender g, std::u32string form, uint8_t cases) {
    auto& readings = forms_[key_of(form)];
    for (auto& r : readings) {
      if (r.nominative == lemma && r.gender == g) {
        r.cases |= cases;
        return;
      }
    }
    readings.push_back({std::u32string(lemma), g, cases});
  }

  void add(std::u32string_view lemma, Gender g) {
    const char32_t last = lemma.back();
    const char32_t before = lemma.size() > 1 ? lemma[lemma.size() - 2] : 0;
    auto stem = [&](size_t cut) { return std::u32string(lemma.substr(0, lemma.size() - cut)); };
    put(lemma, g, std::u32string(lemma), kNom);
    auto paradigm = [&](std::u32string s, std::initializer_list<Form> forms) {
      for (const Form& f : forms)
        put(lemma, g, s + std::u32string(f.ending), f.cases);
    };
    const bool hushing = std::u32string_view(U"гкхжшщч").find(before) != std::u32string_view::npos;
    if (last == U'а') {
      paradigm(
          stem(1),
          {{hushing ? U"и" : U"ы", kGen},
           {U"е", kDat | kPre},
           {U"у", kAcc},
           {std::u32string_view(U"жшщчц").find(before) != std::u32string_view::npos ? U"ей" : U"ой",
            kIns}});
    } else if (last == U'я') {
      const bool ija = before == U'и';
      paradigm(stem(1), {{U"и", kGen},
                         {ija ? U"и" : U"е", kDat | kPre},
                         {U"ю", kAcc},
                         {U"ей", kIns},
                         {U"ёй", kIns}});
    } else if (last == U'ь' && g == Gender::Female) {
      paradigm(stem(1), {{U"и", kGen | kDat | kPre}, {U"ью", kIns}});
    } else if (last == U'й' || last == U'ь') {
      const bool ij = last == U'й' && before == U'и';
      paradigm(stem(1),
               {{U"я", kGen | kAcc}, {U"ю", kDat}, {U"ем", kIns}, {ij ? U"и" : U"е", kPre}});
    } else if (g == Gender::Male &&
               std::u32string_view(U"аеёиоуыэюя").find(last) == std::u32string_view::npos) {
      // A fleeting vowel (Лев, Павел) and Пётр's ё lost in the other cases.
      std::u32string s(lemma);
      if (lemma == U"Лев") s = U"Льв";
      if (lemma == U"Павел") s = U"Павл";
      if (lemma == U"Пётр") s = U"Петр";
      paradigm(s, {{U"а", kGen | kAcc}, {U"у", kDat}, {U"ом", kIns}, {U"е", kPre}});
    } else {
      put(lemma, g, std::u32string(lemma), kAll);  // Нелли, Алсу: not declined
    }
  }

  static constexpr size_t kLongest = 16;  // longer than every form of the lexicon
  std::unordered_map<std::u32string, std::vector<Reading>> forms_;
};

const GivenNames& given_names() {
  static const GivenNames names;
  return names;
}

// Patronymics by their suffixes: -ович/-евич/-ич for men, -овна/-евна/-ична/-инична for women.
std::vector<Reading> patronymic_readings(std::u32string_view word) {
  std::vector<Reading> out;
  const std::u32string k = key_of(word);
  if (k.size() < 5) return out;  // "Фомич", "Лукич"
  static constexpr Form kMale[] = {
      {U"", kNom}, {U"а", kGen | kAcc}, {U"у", kDat}, {U"ем", kIns}, {U"е", kPre}};
  static constexpr Form kFemale[] = {{U"а", kNom}, {U"ы", kGen},  {U"е", kDat | kPre},
                                     {U"у", kAcc}, {U"ой", kIns}, {U"ою", kIns}};
  static constexpr std::u32string_view kShortMale[] = {U"ильич", U"кузьмич", U"фомич",
                                                       U"лукич", U"никитич", U"саввич"};
  for (const Form& f : kMale) {
    if (!ends_with(k, f.ending)) continue;
    const std::u32string_view s = std::u32string_view(k).substr(0, k.size() - f.ending.size());
    const bool short_form =
        std::find(std::begin(kShortMale), std::end(kShortMale), s) != std::end(kShortMale);
    if (ends_with(s, U"ович") || ends_with(s, U"евич") || short_form) {
      out.push_back({respelled(word, f.ending.size(), U""), Gender::Male, f.cases});
    }
  }
  for (const Form& f : kFemale) {
    if (!ends_with(k, f.ending)) continue;
    const std::u32string_view s = std::u32string_view(k).substr(0, k.size() - f.ending.size());
    if (ends_with(s, U"овн") || ends_with(s, U"евн") || ends_with(s, U"ичн")) {
      out.push_back({respelled(word, f.ending.size(), U"а"), Gender::Female, f.cases});
    }
  }
  return out;
}

// What every patronymic's key holds near its end: "вич", "вн" or "ичн" (Ильич: "ич").
bool patronymic_shape(std::u32string_view word) {
  if (word.size() < 5) return false;
  const std::u32string_view tail = word.substr(word.size() - 5);
  return tail.find(U"ич") != std::u32string_view::npos ||
         tail.find(U"вн") != std::u32string_view::npos;
}

// Surnames by paradigm. `loose`: a word of no known paradigm is read as not declined (used
// where a given name and a patronymic already make the person).
std::vector<Reading> surname_readings(std::u32string_view word, bool loose) {
  std::vector<Reading> out;
  const std::u32string k = key_of(word);
  if (k.size() < 3) return out;
  auto add = [&](size_t cut, std::u32string_view ending, Gender g, uint8_t cases) {
    out.push_back({respelled(word, cut, ending), g, cases});
  };
  auto stem_ends = [&](size_t cut, std::initializer_list<std::u32string_view> tails) {
    const std::u32string_view s = std::u32string_view(k).substr(0, k.size() - cut);
    return s.size() >= 3 && std::any_of(tails.begin(), tails.end(),
                                        [&](std::u32string_view t) { return ends_with(s, t); });
  };
  const auto possessive = {std::u32string_view(U"ов"), std::u32string_view(U"ев"),
                           std::u32string_view(U"ин"), std::u32string_view(U"ын")};
  const auto adjectival = {std::u32string_view(U"ск"), std::u32string_view(U"цк")};
  bool known = false;
  // -ов/-ев/-ин/-ын.
  if (stem_ends(0, possessive)) add(0, U"", Gender::Male, kNom), known = true;
  if (ends_with(k, U"а") && stem_ends(1, possessive)) {
    add(1, U"", Gender::Male, kGen | kAcc);
    add(0, U"", Gender::Female, kNom);
    known = true;
  }
  if (ends_with(k, U"у") && stem_ends(1, possessive)) {
    add(1, U"", Gender::Male, kDat);
    add(1, U"а", Gender::Female, kAcc);
    known = true;
  }
  if (ends_with(k, U"ым") && stem_ends(2, possessive))
    add(2, U"", Gender::Male, kIns), known = true;
  if (ends_with(k, U"е") && stem_ends(1, possessive)) add(1, U"", Gender::Male, kPre), known = true;
  if (ends_with(k, U"ой") && stem_ends(2, possessive)) {
    add(2, U"а", Gender::Female, kGen | kDat | kIns | kPre);
    known = true;
  }
  // -ский/-цкий and -ой/-ая.
  const bool adj = stem_ends(2, adjectival) || stem_ends(3, adjectival);
  if (ends_with(k, U"ий") && stem_ends(2, adjectival))
    add(0, U"", Gender::Male, kNom), known = true;
  if (ends_with(k, U"ая") && k.size() > 4) add(0, U"", Gender::Female, kNom), known = true;
  if (ends_with(k, U"ую") && k.size() > 4) add(2, U"ая", Gender::Female, kAcc), known = true;
  if (ends_with(k, U"ой") && k.size() > 4 && !stem_ends(2, possessive)) {
    add(0, U"", Gender::Male, kNom);  // Толстой, Донской
    add(2, U"ая", Gender::Female, kGen | kDat | kIns | kPre);
    known = true;
  }
  const std::u32string_view male_nom = adj ? U"ий" : U"ой";
  if (ends_with(k, U"ого") && k.size() > 5)
    add(3, male_nom, Gender::Male, kGen | kAcc), known = true;
  if (ends_with(k, U"ому") && k.size() > 5) add(3, male_nom, Gender::Male, kDat), known = true;
  if (ends_with(k, U"им") && stem_ends(2, adjectival))
    add(2, U"ий", Gender::Male, kIns), known = true;
  if (ends_with(k, U"ым") && k.size() > 4 && !stem_ends(2, possessive)) {
    add(2, U"ой", Gender::Male, kIns);
    known = true;
  }
  if (ends_with(k, U"ом") && (stem_ends(2, adjectival) || k.size() > 5) &&
      !stem_ends(2, possessive)) {
    if (stem_ends(2, adjectival)) add(2, U"ий", Gender::Male, kPre), known = true;
  }
  // "о Толстом": -ой in the prepositional; a consonant stem's instrumental stays possible.
  if (ends_with(k, U"ом") && k.size() > 5 && !stem_ends(2, possessive) && !stem_ends(2, adjectival))
    add(2, U"ой", Gender::Male, kPre);
  // A consonant stem (Шевчук, Гросс): declined for men, not for women; "Шевчуку" is tried as
  // such before it is taken for a surname that is not declined.
  auto consonant = [](char32_t c) {
    return std::u32string_view(U"бвгджзклмнпрстфхцчшщ").find(c) != std::u32string_view::npos;
  };
  if (!known && k.size() > 4) {
    static constexpr Form kStemForms[] = {
        {U"а", kGen | kAcc}, {U"у", kDat}, {U"ом", kIns}, {U"ем", kIns}, {U"е", kPre}};
    for (const Form& f : kStemForms) {
      if (ends_with(k, f.ending) && consonant(k[k.size() - f.ending.size() - 1])) {
        add(f.ending.size(), U"", Gender::Male, f.cases);
      }
    }
  }
  // Not declined: -ых/-их, -ко, -аго/-яго, other final vowels.
  if (ends_with(k, U"ых") || ends_with(k, U"их") || ends_with(k, U"ко") || ends_with(k, U"аго") ||
      ends_with(k, U"яго") || ends_with(k, U"о") || ends_with(k, U"э") || ends_with(k, U"и") ||
      ends_with(k, U"ю") || ends_with(k, U"е") || ends_with(k, U"у")) {
    if (!known) add(0, U"", Gender::Any, kAll), known = true;
  }
  if (!known && consonant(k.back())) {
    add(0, U"", Gender::Male, kNom);
    add(0, U"", Gender::Female, kAll);
    known = true;
  }
  if (!out.empty()) known = true;
  // Adjectives in -ый ("Главный") and verbs ("Направляется", "Передать", "Просим") that open
  // a sentence before a name are no surnames.
  static constexpr std::u32string_view kNoSurname[] = {U"ый", U"ся", U"сь", U"ть", U"им", U"ем"};
  const bool no_surname = std::any_of(std::begin(kNoSurname), std::end(kNoSurname),
                                      [&](std::u32string_view e) { return ends_with(k, e); });
  if (!known && loose && !no_surname) add(0, U"", Gender::Any, kAll);
  return out;
}

// A word of a name: a capital, then lower-case Cyrillic letters, optionally one hyphenated
// part of the same shape.
bool is_upper_cyr(char32_t c) {
  return (c >= U'А' && c <= U'Я') || c == U'Ё';
}
bool is_lower_cyr(char32_t c) {
  return (c >= U'а' && c <= U'я') || c == U'ё';
}

size_t name_word_end(std::u32string_view text, size_t i) {
  auto part = [&](size_t from) -> size_t {
    if (from >= text.size() || !is_upper_cyr(text[from])) return 0;
    size_t j = from + 1;
    while (j < text.size() && is_lower_cyr(text[j]))
      ++j;
    return j - from >= 2 ? j : 0;
  };
  const size_t first = part(i);
  if (first == 0) return 0;
  size_t end = first;
  if (end + 1 < text.size() && text[end] == U'-') {
    if (const size_t second = part(end + 1)) end = second;
  }
  if (end < text.size() && (is_word(text[end]) || text[end] == U'-')) return 0;
  return end;
}

// The start of the next word after horizontal whitespace at `i`, or npos.
size_t skip_gap(std::u32string_view text, size_t i) {
  size_t j = i;
  while (j < text.size() && (text[j] == U' ' || text[j] == U'\t' || text[j] == U'\u00A0'))
    ++j;
  return j > i && j < text.size() ? j : std::u32string_view::npos;
}

struct Word {
  size_t start;
  size_t end;
};

// Up to three items without an allocation: the rule asks at every capitalised word.
template <class T>
struct Three {
  std::array<T, 3> items{};
  size_t n = 0;
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const T& operator[](size_t i) const { return items[i]; }
  const T& back() const { return items[n - 1]; }
  void push_back(T item) { items[n++] = item; }
};

// Up to three name words from `start`, separated by horizontal whitespace.
Three<Word> words_from(std::u32string_view text, size_t start) {
  Three<Word> out;
  size_t i = start;
  while (out.size() < 3) {
    const size_t end = name_word_end(text, i);
    if (end == 0) break;
    out.push_back({i, end});
    i = skip_gap(text, end);
    if (i == std::u32string_view::npos) break;
  }
  return out;
}

bool is_non_name(std::u32string_view word) {
  const std::u32string f = fold(word);
  const auto forms = lexicon::address_forms();
  return std::find(_PERSON_NON_NAMES.begin(), _PERSON_NON_NAMES.end(), f) !=
             _PERSON_NON_NAMES.end() ||
         std::find(STOPWORDS.begin(), STOPWORDS.end(), f) != STOPWORDS.end() ||
         std::find(forms.begin(), forms.end(), f) != forms.end() ||
         std::any_of(lexicon::role_word_stems().begin(), lexicon::role_word_stems().end(),
                     [&](std::u32string_view stem) { return f.starts_with(stem); });
}

// A person read from consecutive words: how many words it takes and its nominative.
struct Person {
  size_t words = 0;
  bool as_written = false;  // "Фамилия Имя Отчество" in the nominative: the floor's own find
  std::u32string nominative;
  std::string_view reason;
};

constexpr std::string_view kReasonFull = "ФИО в любом падеже: имя и отчество по словарю";
constexpr std::string_view kReasonPair = "имя и отчество по словарю";
constexpr std::string_view kReasonTwo = "имя по словарю и фамилия в том же падеже";

// The best reading of the words at the start of `w`: three words first, then two.
std::optional<Person> read_person(std::u32string_view text, const Three<Word>& w) {
  auto str = [&](size_t i) { return text.substr(w[i].start, w[i].end - w[i].start); };
  const GivenNames& names = given_names();
  Three<std::u32string_view> words;
  for (size_t i = 0; i < w.size(); ++i)
    words.push_back(str(i));
  // Every reading has a given name or a patronymic second, or a given name first: most
  // capitalised words stop here.
  if (words.size() < 2 ||
      (!names.find(words[0]) && !names.find(words[1]) && !patronymic_shape(words[1]) &&
       (words.size() < 3 || !patronymic_shape(words[2])))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (is_non_name(words[i])) return std::nullopt;
  }
  // Given name and patronymic agreeing, as words i and i + 1.
  auto pair_at = [&](size_t i, Reading& first, Reading& patr, uint8_t& cases) {
    if (i + 1 >= words.size()) return false;
    const auto* given = names.find(words[i]);
    // A given name the lexicon lacks is still one before a patronymic; it is kept as written.
    std::vector<Reading> unknown;
    for (const Reading& p : given ? std::vector<Reading>{} : patronymic_readings(words[i + 1]))
      unknown.push_back({std::u32string(words[i]), p.gender, p.cases});
    if (!given) given = &unknown;
    for (const Reading& p : patronymic_readings(words[i + 1])) {
      for (const Reading& g : *given) {
        if (agree(g.gender, p.gender) && (g.cases & p.cases)) {
          first = g;
          patr = p;
          cases = g.cases & p.cases;
          return true;
        }
      }
    }
    return false;
  };
  auto surname_fits = [&](std::u32string_view word, Gender g, uint8_t cases, bool loose,
                          std::u32string& nominative) {
    for (const Reading& s : surname_readings(word, loose)) {
      if (agree(s.gender, g) && (s.cases & cases)) {
        nominative = s.nominative;
        return true;
      }
    }
    return false;
  };
  Reading first, patr;
  uint8_t cases = 0;
  std::u32string surname;
  if (words.size() == 3 && pair_at(1, first, patr, cases) && !names.find(words[0]) &&
      surname_fits(words[0], both(first.gender, patr.gender), cases, true, surname)) {
    std::u32string nominative = surname + U" " + first.nominative + U" " + patr.nominative;
    const bool as_written = nominative == text.substr(w[0].start, w[2].end - w[0].start);
    return Person{3, as_written, std::move(nominative), kReasonFull};
  }
  if (pair_at(0, first, patr, cases)) {
    if (words.size() == 3 && !names.find(words[2]) &&
        surname_fits(words[2], both(first.gender, patr.gender), cases, true, surname)) {
      return Person{3, false, surname + U" " + first.nominative + U" " + patr.nominative,
                    kReasonFull};
    }
    return Person{2, false, first.nominative + U" " + patr.nominative, kReasonPair};
  }
  if (words.size() >= 2) {
    // Given name and surname in either order, the surname of a known paradigm.
    for (int order = 0; order < 2; ++order) {
      const std::u32string_view given_word = words[order == 0 ? 0 : 1];
      const std::u32string_view surname_word = words[order == 0 ? 1 : 0];
      const auto* given = names.find(given_word);
      if (!given || names.find(surname_word)) continue;
      for (const Reading& g : *given) {
        if (surname_fits(surname_word, g.gender, g.cases, false, surname)) {
          return Person{2, false, surname + U" " + g.nominative, kReasonTwo};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t address_form_length(std::u32string_view value) {
  size_t end = 0;
  while (end < value.size() && (is_word(value[end]) || value[end] == U'-'))
    ++end;
  if (end == 0) return 0;
  const std::u32string f = fold(value.substr(0, end));
  const auto forms = lexicon::address_forms();
  if (std::find(forms.begin(), forms.end(), f) == forms.end()) return 0;
  size_t after = end;
  while (after < value.size() && is_space(value[after]))
    ++after;
  return after < value.size() ? after : 0;
}

std::optional<std::u32string> person_nominative(std::u32string_view name) {
  const std::u32string_view t = trim(name);
  const Three<Word> w = words_from(t, 0);
  if (w.empty() || w.back().end != t.size()) return std::nullopt;
  const auto p = read_person(t, w);
  if (!p || p->words != w.size()) return std::nullopt;
  return p->nominative;
}

void person_forms_rule(const Preparation& prep, std::deque<std::u32string>& norms,
                       std::vector<Candidate>& out) {
  const std::u32string_view text = prep.text;
  size_t next = 0;  // matches do not overlap
  for (uint32_t at : (*prep.starts)(Start::CapitalWord)) {
    if (at < next || !is_upper_cyr(text[at])) continue;
    const Three<Word> w = words_from(text, at);
    if (w.size() < 2) continue;
    const auto p = read_person(text, w);
    if (!p) continue;
    const size_t end = w[p->words - 1].end;
    next = end;
    // The full-name pattern reports these as they are (not a short patronymic: "Никитич").
    if (p->as_written) {
      const auto m = FIO_RE().match_at(text.substr(at, end - at));
      if (m && m->end() == end - at) continue;
    }
    if (prep.shield_index.overlaps(at, end)) continue;
    const size_t before = out.size();
    _add(out, prep.tokens, at, end, "PERSON", p->reason, true);
    if (out.size() > before) {
      norms.push_back(norm_person(p->nominative));
      out.back().norm = &norms.back();
    }
  }
}

namespace {

// A name taken apart for linking: the nominatives its surname may have, each with its gender;
// the given name and the patronymic, folded, or their initials (one letter), or empty.
struct NameParts {
  std::vector<std::pair<std::u32string, Gender>> surnames;
  std::u32string first;
  std::u32string patronymic;
  bool full() const { return surnames.size() == 1 && first.size() > 1 && patronymic.size() > 1; }
};

std::u32string capitalized(std::u32string_view word) {
  std::u32string out(word);
  if (!out.empty() && out[0] >= U'а' && out[0] <= U'я') out[0] = out[0] - U'а' + U'А';
  return out;
}

std::optional<NameParts> name_parts(std::u32string_view norm) {
  // Words of two letters or more, and initials: one letter with its full stop.
  std::vector<std::u32string> words;
  std::u32string initials;
  bool initials_first = false;
  for (size_t i = 0; i < norm.size();) {
    if (norm[i] == U' ' || norm[i] == U'.') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < norm.size() && (is_word(norm[j]) || norm[j] == U'-'))
      ++j;
    if (j == i) return std::nullopt;
    if (j - i == 1 && j < norm.size() && norm[j] == U'.') {
      if (words.empty()) initials_first = true;
      initials += norm[i];
    } else {
      words.emplace_back(norm.substr(i, j - i));
    }
    i = j;
  }
  NameParts parts;
  if (!initials.empty()) {
    // "иванов и.и." or "и.и.иванов": one surname, one or two initials, on one side of it.
    if (words.size() != 1 || initials.size() > 2 || (initials_first && norm.back() == U'.')) {
      return std::nullopt;
    }
    for (const Reading& r : surname_readings(capitalized(words[0]), true))
      parts.surnames.emplace_back(key_of(r.nominative), r.gender);
    if (parts.surnames.empty()) return std::nullopt;
    parts.first = initials.substr(0, 1);
    parts.patronymic = initials.substr(1);
    return parts;
  }
  if (words.size() < 2 || words.size() > 3) return std::nullopt;
  std::u32string written;
  for (const std::u32string& w : words)
    written += (written.empty() ? U"" : U" ") + capitalized(w);
  const auto nominative = person_nominative(written);
  if (!nominative) return std::nullopt;
  std::vector<std::u32string> nom;
  for (size_t i = 0; i < nominative->size();) {
    const size_t space = std::min(nominative->find(U' ', i), nominative->size());
    nom.push_back(key_of(nominative->substr(i, space - i)));
    i = space + 1;
  }
  if (nom.size() == 3) {
    // Surname, given name, patronymic: the gender is the patronymic's.
    const Gender g = ends_with(nom[2], U"а") ? Gender::Female : Gender::Male;
    parts.surnames.emplace_back(nom[0], g);
    parts.first = nom[1];
    parts.patronymic = nom[2];
    return parts;
  }
  // Two words: a given name with a patronymic names no surname and is never linked.
  if (nom.size() != 2 || patronymic_shape(nom[1])) return std::nullopt;
  parts.surnames.emplace_back(nom[0], Gender::Any);
  parts.first = nom[1];
  return parts;
}

// Surnames compared for linking: "-ской" and "-ский" share every case but the nominative
// ("Донского" is both), so they compare alike.
std::u32string surname_key(std::u32string_view surname) {
  std::u32string key(surname);
  if (ends_with(key, U"ской") || ends_with(key, U"цкой")) key.replace(key.size() - 2, 2, U"ий");
  return key;
}

bool part_fits(std::u32string_view written, std::u32string_view full) {
  if (written.empty()) return true;
  return written.size() == 1 ? full.starts_with(written) : written == full;
}

}  // namespace

std::map<std::u32string, std::u32string> link_person_forms(
    const std::set<std::u32string>& norms, const std::set<std::u32string>& kept_apart) {
  struct Full {
    std::u32string canonical;
    std::u32string surname;  // its surname_key
    Gender gender;
    NameParts parts;
  };
  std::map<std::u32string, Full> fulls;  // by surname key, name and patronymic: one per person
  std::vector<std::pair<std::u32string, NameParts>> partial;
  std::map<std::u32string, std::u32string> links;
  for (const std::u32string& norm : norms) {
    if (kept_apart.contains(norm)) continue;
    std::optional<NameParts> parts = name_parts(norm);
    if (!parts) continue;
    if (!parts->full()) {
      partial.emplace_back(norm, std::move(*parts));
      continue;
    }
    const auto [surname, gender] = parts->surnames[0];
    const std::u32string tail = U" " + parts->first + U" " + parts->patronymic;
    // The first spelling in the order of the normal forms names the person.
    const Full& full = fulls
                           .try_emplace(surname_key(surname) + tail,
                                        Full{norm_person(surname + tail), surname_key(surname),
                                             gender, std::move(*parts)})
                           .first->second;
    if (full.canonical != norm) links.emplace(norm, full.canonical);
  }
  for (const auto& [norm, parts] : partial) {
    const Full* only = nullptr;
    int fitting = 0;
    for (const auto& entry : fulls) {
      const Full& full = entry.second;  // a plain name: lambdas capture no structured binding
      const bool surname_fits =
          std::any_of(parts.surnames.begin(), parts.surnames.end(), [&](const auto& s) {
            return surname_key(s.first) == full.surname && agree(s.second, full.gender);
          });
      if (surname_fits && part_fits(parts.first, full.parts.first) &&
          part_fits(parts.patronymic, full.parts.patronymic)) {
        only = &full;
        ++fitting;
      }
    }
    if (fitting == 1) links.emplace(norm, only->canonical);
  }
  return links;
}

}  // namespace anonymizer
