/*
 * Checks entity detection on Russian and English text, mostly through tables of input and expected
 * result. detect_text() is tested as a whole, with role and enabled kinds deciding what is
 * reported, and address_spans(), org_core(), known_mentions(), person_initial_parts() and
 * apply_spans() are tested on their own. Organizations already found are looked up again by a
 * folded core, the name without its legal form, which _core_pattern() turns into a search pattern.
 * A randomized test holds known_mentions() to the result of searching for every core separately.
 */
#include "anonymizer/core/detect/candidates.hpp"
#include "anonymizer/core/detect/entities.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// Leaves out the offsets, priority and norm of a detector hit. Kind, reason and confidence are
// neighbouring strings filled by position, so a swapped pair compiles and fails only at run time.
struct H {
  std::u32string surface;
  std::string kind;
  std::string reason;
  std::string confidence;
  bool operator==(const H&) const = default;
};

std::ostream& operator<<(std::ostream& os, const H& h) {
  return os << "{" << u32_to_utf8(h.surface) << ", " << h.kind << ", " << h.reason << ", "
            << h.confidence << "}";
}

// Here expected is the complete result for the enabled kinds, in order, so an additional hit of
// another enabled kind fails the row too.
struct Case {
  std::u32string text;
  std::string role;
  std::vector<H> expected;
};

void expect_cases(const std::vector<Case>& cases, const KindSet& kinds = mode_kinds("standard")) {
  for (const Case& c : cases) {
    std::vector<H> got;
    for (const Hit& h : detect_text(c.text, c.role, kinds)) {
      // The reported surface must be the exact slice of the input, neither trimmed nor folded.
      // Offsets count char32_t units, so a Cyrillic letter is one position.
      EXPECT_EQ(h.surface, c.text.substr(h.start, h.end - h.start));
      got.push_back({h.surface, h.entity_type, h.reason, h.confidence});
    }
    EXPECT_EQ(got, c.expected) << "text: " << u32_to_utf8(c.text) << " [role " << c.role << "]";
  }
}

// Reasons are compared character for character, so rewording one in the detector breaks the rows
// that expect it.
const std::string kLegal = "организационно-правовая форма";
const std::string kPurposeOrg = "назначение платежа: организация";
const std::string kInitials = "инициалы и фамилия";
const std::string kHeaderPerson = "заголовок колонки указывает на ФИО";
const std::string kMorphology = "ФИО в любом падеже: имя и отчество по словарю";

// The role can change the reason without changing the span, as the purpose row shows. The case of
// the legal form is free, but an unquoted name must start with a capital: "ооо Ромашка" matches
// and "ООО ромашка" does not. Later words may be lower case, so "оказывает" is taken in, while
// "для" and "ltd" end the name.
TEST(Organizations, Patterns) {
  expect_cases({
      {U"ООО «Ромашка»", "unknown", {{U"ООО «Ромашка»", "ORG", kLegal, "high"}}},
      {U"ООО «Ромашка»", "purpose", {{U"ООО «Ромашка»", "ORG", kPurposeOrg, "high"}}},
      {U"ооо Ромашка", "unknown", {{U"ооо Ромашка", "ORG", kLegal, "high"}}},
      {U"ООО ромашка", "unknown", {}},
      {U"ООО Ромашка Плюс оказывает услуги",
       "unknown",
       {{U"ООО Ромашка Плюс оказывает", "ORG", kLegal, "high"}}},
      {U"АО Альфа-Банк для нужд", "unknown", {{U"АО Альфа-Банк", "ORG", kLegal, "high"}}},
      {U"ЗАО Vector ltd group", "unknown", {{U"ЗАО Vector", "ORG", kLegal, "high"}}},
      {U"Общество с ограниченной ответственностью «Ромашка»",
       "unknown",
       {{U"Общество с ограниченной ответственностью «Ромашка»", "ORG", kLegal, "high"}}},
      {U"с ПУБЛИЧНЫМ АКЦИОНЕРНЫМ ОБЩЕСТВОМ \"Звезда\"",
       "unknown",
       {{U"ПУБЛИЧНЫМ АКЦИОНЕРНЫМ ОБЩЕСТВОМ \"Звезда\"", "ORG", kLegal, "high"}}},
      // A long form may quote across a line break; a short form may not.
      {U"акционерное общество «Северная\nзвезда»",
       "unknown",
       {{U"акционерное общество «Северная\nзвезда»", "ORG", kLegal, "high"}}},
      {U"ПАО «Северная\nзвезда»", "unknown", {}},
      {U"Индивидуальным предпринимателем Петровым Петром",
       "unknown",
       {{U"Индивидуальным предпринимателем Петровым Петром", "ORG", kLegal, "high"}}},
      // The full name inside is shielded and not reported as a person.
      {U"ИП Иванов Иван Иванович",
       "unknown",
       {{U"ИП Иванов Иван Иванович", "ORG", kLegal, "high"}}},
      {U"Клиент: ЗАО«Вектор»", "unknown", {{U"ЗАО«Вектор»", "ORG", kLegal, "high"}}},
      // The English organization pattern ties with the English-language candidates, which keep
      // their reason.
      {U"Acme Trading Limited",
       "unknown",
       {{U"Acme Trading Limited", "ORG", "английская организационно-правовая форма", "high"}}},
  });
}

// In this column the whole trimmed cell is taken as the organization without any legal form. Bare
// numbers, the word for a total and an already inserted token such as [[ORG_001]] have to be
// refused explicitly, since nothing else would hold them back.
TEST(Organizations, NameColumn) {
  const std::string name = "колонка клиента, проекта или площадки";
  expect_cases({
      {U"  Ромашка  ", "name", {{U"Ромашка", "ORG", name, "high"}}},
      {U"12 345", "name", {}},
      {U"итого", "name", {}},
      {U"[[ORG_001]]", "name", {}},
  });
}

// The rows go from strong evidence to weak. Initials or a patronymic are enough alone; "Петров
// Ивар" needs a title before it on the same line; a lone surname is low in plain text, high under
// id:PERSON and ignored in financial and accounting columns. Place names must not pass as
// surnames, even before initials, as in "Москва А.Б.".
TEST(Persons, Rules) {
  expect_cases({
      {U"И.И. Иванов", "unknown", {{U"И.И. Иванов", "PERSON", kInitials, "high"}}},
      {U"подписал И. Петров-Водкин",
       "unknown",
       {{U"И. Петров-Водкин", "PERSON", kInitials, "high"}}},
      {U"Иванов И.И. подписал", "unknown", {{U"Иванов И.И.", "PERSON", kInitials, "high"}}},
      // White space after the initials never belongs to the name.
      {U"Иванов И.И. — подписал", "unknown", {{U"Иванов И.И.", "PERSON", kInitials, "high"}}},
      {U"Москва А.Б.", "unknown", {}},
      {U"Иванов Иван Иванович",
       "unknown",
       {{U"Иванов Иван Иванович", "PERSON", "ФИО с отчеством", "high"}}},
      {U"Петрова Анна Сергеевна",
       "unknown",
       {{U"Петрова Анна Сергеевна", "PERSON", "ФИО с отчеством", "high"}}},
      // A declined full name is read by the morphological rule (a given name the lexicon lacks,
      // "Ивар", is known by its patronymic): high whatever the context, its nominative as norm.
      {U"Иванова Ивара Ивановича",
       "unknown",
       {{U"Иванова Ивара Ивановича", "PERSON", kMorphology, "high"}}},
      {U"в лице Иванова Ивара Ивановича",
       "unknown",
       {{U"Иванова Ивара Ивановича", "PERSON", kMorphology, "high"}}},
      // The whole-value rule of the column comes first; with a date the value is no name.
      {U"Иванова Ивара Ивановича",
       "id:PERSON",
       {{U"Иванова Ивара Ивановича", "PERSON", "тип данных указан в заголовке", "high"}}},
      {U"Иванова Ивара Ивановича, 1980",
       "id:PERSON",
       {{U"Иванова Ивара Ивановича", "PERSON", kMorphology, "high"}}},
      // A sentence end closes the context.
      {U"в лице директора. далее Иванова Ивара Ивановича",
       "unknown",
       {{U"Иванова Ивара Ивановича", "PERSON", kMorphology, "high"}}},
      {U"Генеральный директор Петров Ивар",
       "unknown",
       {{U"Петров Ивар", "PERSON", "ФИО после указания на должность или представителя", "high"}}},
      {U"Генеральный директор\nПетров Ивар", "unknown", {}},
      {U"Петров Ивар", "unknown", {}},
      {U"Закон Российской Федерации", "unknown", {}},
      {U"Петров",
       "unknown",
       {{U"Петров", "PERSON", "похоже на фамилию, контекста недостаточно", "low"}}},
      {U"Петров", "id:PERSON", {{U"Петров", "PERSON", "тип данных указан в заголовке", "high"}}},
      {U"Петров", "financial", {}},
      {U"Петров", "accounting", {}},
      {U"Выручка", "unknown", {}},
      {U"Москва", "unknown", {}},
      {U"Смирнова",
       "unknown",
       {{U"Смирнова", "PERSON", "похоже на фамилию, контекста недостаточно", "low"}}},
      // A name inside a recognized address is shielded.
      {U"г. Пушкино, ул. Толстого Льва Николаевича, д. 5",
       "unknown",
       {{U"г. Пушкино, ул. Толстого Льва Николаевича, д. 5", "ADDRESS",
         "адрес: тип населённого пункта или улицы и дом", "high"}}},
  });
  // The set of kinds overrides the strength of the evidence: a name that is high in the first
  // table vanishes when PERSON is not enabled.
  expect_cases({{U"И.И. Иванов", "unknown", {}}}, {"ORG", "INN"});
}

// One label can cover a list, so three quoted names after "проекты" give three hits. A labelled
// hit holds the name without its quotes, a loose mention includes the project word itself, and the
// id:PROJECT column takes the whole cell, label and quotes included.
TEST(Projects, Rules) {
  const std::string labelled = "название после явной подписи проекта";
  const std::string loose = "название проекта в тексте, нужно подтверждение";
  expect_cases({
      {U"проекты «Альфа», «Бета» и «Гамма»",
       "unknown",
       {{U"Альфа", "PROJECT", labelled, "high"},
        {U"Бета", "PROJECT", labelled, "high"},
        {U"Гамма", "PROJECT", labelled, "high"}}},
      {U"по проекту Альфа", "unknown", {{U"проекту Альфа", "PROJECT", loose, "low"}}},
      // The first letter may be a Latin P look-alike; the rest must be Cyrillic.
      {U"Pроект Орион", "unknown", {{U"Pроект Орион", "PROJECT", loose, "low"}}},
      // The labelled name outranks the loose mention over the same words.
      {U"для проекта «Альфа»", "unknown", {{U"Альфа", "PROJECT", labelled, "high"}}},
      {U"проект альфа", "unknown", {}},
      {U"проекта «Альфа»", "financial", {}},
      {U"Альфа-2", "id:PROJECT", {{U"Альфа-2", "PROJECT", "колонка проекта", "high"}}},
      {U"проекта «Альфа»",
       "id:PROJECT",
       {{U"проекта «Альфа»", "PROJECT", "колонка проекта", "high"}}},
      {U"5", "id:PROJECT", {}},
  });
  // The kinds of the quick mode yield no project here, although the name is quoted and follows the
  // project word.
  expect_cases({{U"проекта «Альфа»", "unknown", {}}}, mode_kinds("quick"));
}

// The reason depends on which parts are present: a label wins over the postal code, and the code
// over settlement and street. The label stays outside the surface and a following phone is cut
// off. A town alone is not enough, labelled or not.
TEST(Addresses, Rules) {
  expect_cases({
      {U"Адрес: 123456, г. Москва, ул. Ленина, д. 1, тел. 8 999",
       "unknown",
       {{U"123456, г. Москва, ул. Ленина, д. 1", "ADDRESS", "адрес с явной подписью", "high"}}},
      {U"123456, г. Москва, ул. Ленина, д. 1, кв. 5",
       "unknown",
       {{U"123456, г. Москва, ул. Ленина, д. 1, кв. 5", "ADDRESS", "почтовый индекс, улица и дом",
         "high"}}},
      {U"город Тверь улица Советская дом 5",
       "unknown",
       {{U"город Тверь улица Советская дом 5", "ADDRESS",
         "адрес: тип населённого пункта или улицы и дом", "high"}}},
      {U"Baker Street, 221B, 12345, London, United Kingdom",
       "unknown",
       {{U"Baker Street, 221B, 12345, London, United Kingdom", "ADDRESS",
         "улица, дом, почтовый индекс, город и страна", "high"}}},
      {U"г. Москва", "unknown", {}},
      {U"Адрес: Москва", "unknown", {}},
  });
  // With ADDRESS disabled, the person and organization rules must not pick up the town or street
  // name left unclaimed.
  expect_cases({{U"123456, г. Москва, ул. Ленина, д. 1", "unknown", {}}}, {"PERSON", "ORG"});
}

// Each row ends the address in another way: a sentence end, a tax number label, a semicolon, the
// words "в лице" or a line break. The full stops in "г.", "ул." and "д." must not end it. The last
// rows lack a digit, have nothing but digits, or miss the colon after the label.
TEST(AddressSpans, EndsAndAcceptance) {
  struct C {
    std::u32string text;
    std::vector<std::u32string> values;
  };
  const std::vector<C> cases = {
      {U"Юридический адрес: г. Москва, ул. Ленина, д. 1. Далее текст",
       {U"г. Москва, ул. Ленина, д. 1"}},
      {U"адрес: ул. Мира, д. 7, ИНН 7707083893", {U"ул. Мира, д. 7"}},
      {U"по адресу: Тверь, ул. Мира 7; тел", {U"Тверь, ул. Мира 7"}},
      {U"Адрес: г. Тула, ул. Мира, д. 3 в лице директора", {U"г. Тула, ул. Мира, д. 3"}},
      // A full stop after any other abbreviation ends the address before a capital; what is
      // left has no digit and is dropped.
      {U"по адресу: Тверь, пр. Мира 7", {}},
      {U"Адрес: г. Тула, ул. Н. Мира, д. 3", {}},
      {U"Registered address: 5 Main Street, London\nPhone", {U"5 Main Street, London"}},
      {U"адрес: Москва", {}},
      {U"адрес: 12345678", {}},
      {U"адрес 123456, Москва", {}},
  };
  for (const C& c : cases) {
    std::vector<std::u32string> got;
    for (const auto& a : address_spans(c.text)) {
      got.push_back(c.text.substr(a.start, a.end - a.start));
      EXPECT_EQ(a.confidence, "high");
    }
    EXPECT_EQ(got, c.values) << u32_to_utf8(c.text);
  }
}

// The legal form and the quotes go, then the rest is folded: "ПАО «Ёлка и Ко»" loses the form and
// the quotes, is put in lower case and has ё turned into е, giving "елка и ко". A name without a
// form is only folded. A one-letter core is still returned; the length limit applies later, in
// known_mentions().
TEST(OrgCore, Cases) {
  const std::vector<std::pair<std::u32string, std::u32string>> cases = {
      {U"ООО «Ромашка»", U"ромашка"},
      {U"Общество с ограниченной ответственностью «Ромашка»", U"ромашка"},
      {U"ИП Иванов Сергей", U"иванов сергей"},
      {U"Индивидуальный предприниматель Петров", U"петров"},
      {U"публичное акционерное общество Звезда", U"звезда"},
      {U"ПАО «Ёлка и Ко»", U"елка и ко"},
      {U"Ромашка", U"ромашка"},
      {U"АО «Х»", U"х"},
  };
  for (const auto& [surface, core] : cases) {
    EXPECT_EQ(org_core(surface), core) << u32_to_utf8(surface);
  }
}

// The pattern is built from a folded core, so it has to undo the folding: е also matches ё, case
// is ignored, and one space matches a run of white space, even across a line break. A letter
// directly before or after the core spoils the match, as in "новелка" and "плюсы".
TEST(CorePattern, WholeWordsAnyCaseAndYo) {
  const auto re = _core_pattern(U"елка плюс");
  EXPECT_TRUE(re->search(U"от ЁЛКА\n  Плюс сегодня"));
  EXPECT_TRUE(re->search(U"елка плюс"));
  EXPECT_FALSE(re->search(U"елкаплюс"));
  EXPECT_FALSE(re->search(U"новелка плюс"));
  EXPECT_FALSE(re->search(U"елка плюсы"));
  // Signs in a core must be taken literally. Read as a regular expression, "a+b (c)" would match
  // "aab c", because a+ takes both letters and the parentheses become a group.
  const auto special = _core_pattern(U"a+b (c)");
  EXPECT_TRUE(special->search(U"x a+b (c) y"));
  EXPECT_FALSE(special->search(U"aab c"));
}

TEST(KnownMentions, Cases) {
  // Each entry pairs the folded core to search for with the normal form that a hit carries in
  // norm.
  const KnownCores cores = {{U"ромашка", U"ооо ромашка"}};
  const std::u32string text = U"оплата по счёту РОМАШКА, май";
  const auto hits = known_mentions(text, cores);
  // ASSERT stops the test here, because reading hits[0] from an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].surface, U"РОМАШКА");
  // "оплата", "по" and "счёту" with the space after each take 7 + 3 + 6 = 16 characters, so the
  // name starts at 16.
  EXPECT_EQ(hits[0].start, 16u);
  EXPECT_EQ(hits[0].entity_type, "ORG");
  EXPECT_EQ(hits[0].reason, "в свободном тексте уже найденный контрагент");
  EXPECT_EQ(hits[0].confidence, "high");
  EXPECT_EQ(hits[0].priority, 38);
  EXPECT_EQ(hits[0].norm, U"ооо ромашка");

  struct C {
    std::u32string text;
    KnownCores cores;
    std::vector<std::u32string> surfaces;
  };
  // A text that is nothing but the name gives no hit, even with white space around it, yet two
  // mentions in one text are both reported. "вега" has 4 characters and the minimum is 5. A hyphen
  // ends a word, so "Ромашка-2" gives a hit and "Ромашкам" does not.
  const std::vector<C> cases = {
      {U"Ромашка", cores, {}},
      {U"  ромашка \n", cores, {}},
      {U"", cores, {}},
      {U"Ромашка и ромашка", cores, {U"Ромашка", U"ромашка"}},
      {U"оплата Ромашка", {}, {}},
      {U"Ёлочка и Елочка", {{U"елочка", U"ооо елочка"}}, {U"Ёлочка", U"Елочка"}},
      // Short cores, stop words and empty normal forms are not searched.
      {U"оплата Вега", {{U"вега", U"вега"}}, {}},
      {U"оплата выручка", {{U"выручка", U"выручка"}}, {}},
      {U"оплата Ромашка", {{U"ромашка", U""}}, {}},
      {U"Ромашкам и Ромашка-2", cores, {U"Ромашка"}},
      {U"[[ORG_001]] ромашка", cores, {U"ромашка"}},
      // Two cores on overlapping words: resolution keeps the longer one.
      {U"счёт Ромашка Плюс",
       {{U"ромашка", U"ромашка"}, {U"ромашка плюс", U"ромашка плюс"}},
       {U"Ромашка Плюс"}},
  };
  for (const C& c : cases) {
    std::vector<std::u32string> got;
    for (const Hit& h : known_mentions(c.text, c.cores))
      got.push_back(h.surface);
    EXPECT_EQ(got, c.surfaces) << u32_to_utf8(c.text);
  }
}

TEST(KnownMentions, UsesGivenPatterns) {
  CorePatterns patterns;
  // The pattern is deliberately for another word. If known_mentions() rebuilt it from the core,
  // "ромашка" would be found and "лютик" would not.
  patterns.emplace(U"ромашка", _core_pattern(U"лютик"));
  const KnownCores cores = {{U"ромашка", U"ромашка"}, {U"василек", U"василек"}};
  std::vector<std::u32string> got;
  for (const Hit& h : known_mentions(U"лютик, ромашка, ВАСИЛЁК", cores, &patterns)) {
    got.push_back(h.surface);
  }
  // The given pattern stands for its core; a core without one gets its own.
  EXPECT_EQ(got, (std::vector<std::u32string>{U"лютик", U"ВАСИЛЁК"}));
}

// Every mention a full search of each core's pattern finds, resolved as known_mentions does.
std::vector<std::pair<size_t, size_t>> mentions_by_full_search(std::u32string_view text,
                                                               const KnownCores& cores) {
  const std::vector<Span> tokens = token_spans(text);
  // Computed once, to recognize a match that covers the entire text.
  const std::u32string whole = fold(text);
  std::vector<Candidate> found;
  for (const auto& [core, norm] : cores) {
    const bool stopword = std::find(STOPWORDS.begin(), STOPWORDS.end(), core) != STOPWORDS.end();
    // These conditions repeat those of known_mentions(): at least 5 characters, a normal form, no
    // stop word. If they change there and not here, the randomized comparison fails.
    if (core.size() < 5 || norm.empty() || stopword) continue;
    _core_pattern(core)->for_each(text, [&](const Match& m) {
      // Both sides are folded, so a difference in case or in outer white space does not turn a
      // bare name into a mention.
      if (fold(m.str()) != whole) {
        _add(found, tokens, m.start(), m.end(), "ORG", "", true);
      }
      return true;
    });
  }
  std::vector<std::pair<size_t, size_t>> out;
  // Overlapping matches are settled only after every core has been searched, since a longer name
  // may come from a later core. The vector is moved from and must not be read afterwards.
  for (const Candidate& c : _resolve(std::move(found)))
    out.emplace_back(c.start, c.end);
  return out;
}

TEST(KnownMentions, FindsWhatAFullSearchOfEveryCoreFinds) {
  // Many cores, some sharing first words, some opening with signs; texts that hold them in
  // other cases, with е and ё swapped, glued to punctuation or to other words.
  const std::vector<std::u32string> words = {U"ромашка", U"Ёлка",     U"елка-2",   U"альфа",
                                             U"строй",   U"«вектор»", U"7 ветров", U"_лес",
                                             U"Acme",    U"дом"};
  // The seed is fixed and the draws use plain remainders instead of library distributions, whose
  // output is left to the implementation, so a failing text comes back on every platform.
  std::mt19937 rng(9);
  // Captures the generator by reference, so each call advances the one shared sequence. Adding or
  // removing a draw anywhere changes all the texts that follow.
  auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
  KnownCores cores;
  for (int i = 0; i < 60; ++i) {
    std::u32string core = pick(words);
    // Zero to two more words, which makes cores of one to three. Short ones such as "дом" are kept
    // in the list so that the length limit is exercised as well.
    for (int w = static_cast<int>(rng() % 3); w > 0; --w)
      core += U" " + pick(words);
    // The same core can be drawn twice with different norms. That does no harm, because the
    // comparison below looks at offsets and not at norm.
    cores.emplace_back(fold(core), U"norm" + utf8_to_u32(std::to_string(i)));
  }
  const std::vector<std::u32string> glue = {U" ", U"  ", U", ",          U"«",      U"»", U"-",
                                            U"x", U"\n", U"[[ORG_001]]", U"\u00a0", U"ё", U"1"};
  size_t found = 0;
  for (int t = 0; t < 300; ++t) {
    std::u32string text;
    for (int w = 0; w < 12; ++w) {
      std::u32string word = pick(words);
      for (char32_t& c : word) {
        // About one letter in four is put in upper case. The е check comes after it and tests the
        // lower-case letter, so a letter that has just become Е stays as it is.
        if (rng() % 4 == 0) c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
        if (c == U'е' && rng() % 2) c = U'ё';
      }
      text += word + pick(glue);
    }
    // True for t = 0, 5, ..., 295, so 60 of the 300 texts are replaced by a single name.
    if (t % 5 == 0) {
      // A unit holding nothing but a name, maybe in quotes: not reported.
      text = U" «" + cores[rng() % cores.size()].first + U"» ";
    }
    std::vector<std::pair<size_t, size_t>> got;
    for (const Hit& h : known_mentions(text, cores))
      got.emplace_back(h.start, h.end);
    // Comparing vectors also fixes the order, so both sides must report the mentions in the same
    // sequence.
    EXPECT_EQ(got, mentions_by_full_search(text, cores)) << u32_to_utf8(text);
    found += got.size();
  }
  // Two empty results also agree. Requiring more than 500 mentions in total keeps the comparison
  // from passing without having tested much.
  EXPECT_GT(found, 500u);
}

// The result is folded and always has the initials first, so "И. И. Иванов" and "Иванов И.И." both
// give {"и.и.", "иванов"} and can be compared directly. The whole text must be the name: an
// additional word or a third initial gives nullopt, as does a first name in full.
TEST(PersonInitialParts, Cases) {
  using Parts = std::optional<std::pair<std::u32string, std::u32string>>;
  const std::vector<std::pair<std::u32string, Parts>> cases = {
      {U"И. И. Иванов", Parts({U"и.и.", U"иванов"})},
      {U"Иванов И.И.", Parts({U"и.и.", U"иванов"})},
      {U"  Иванов  И. ", Parts({U"и.", U"иванов"})},
      {U"А.Б. Петров-Водкин", Parts({U"а.б.", U"петров-водкин"})},
      {U"Иванов Иван", std::nullopt},
      {U"И.И. Иванов подписал", std::nullopt},
      {U"И.И.И. Иванов", std::nullopt},
      {U"", std::nullopt},
  };
  for (const auto& [surface, parts] : cases) {
    EXPECT_EQ(person_initial_parts(surface), parts) << u32_to_utf8(surface);
  }
}

// The text before the name must hold a role word, and what stands between that word and the name
// can cancel it: a line break, a semicolon, a sentence end, or a word such as "руководствуясь" or
// "согласно".
TEST(PersonContext, Cases) {
  struct C {
    std::u32string before;
    bool expected;
  };
  const std::vector<C> cases = {
      {U"в лице ", true},
      {U"ДИРЕКТОРОМ ", true},
      {U"представителя по доверенности ", true},
      {U"Г-Н ", true},
      {U"в лице\n", false},
      {U"в лице; ", false},
      {U"в лице директора. далее ", false},
      // Folding trims the window, so a full stop right before the name is no sentence end.
      {U"в лице директора. ", true},
      {U"директор А. ", true},  // a full stop after a capital initial is no sentence end
      {U"в лице, руководствуясь ", false},
      {U"директор по закону ", true},  // "закону" is not a blocking word
      {U"директор согласно закона ", false},
      {U"", false},
  };
  for (const C& c : cases) {
    // The name is appended directly, so before.size() is the offset of its first letter.
    const std::u32string text = c.before + U"Иванова Ивана";
    EXPECT_EQ(_person_context(text, c.before.size()), c.expected) << u32_to_utf8(c.before);
  }
  // Only the 100 characters before the offset count.
  const std::u32string far = U"в лице " + std::u32string(100, U'ж') + U" Иванова";
  // The text has 7 + 100 + 8 = 115 characters and the offset is 108. The window is [8, 108), which
  // begins just after "в лице" and its space.
  EXPECT_FALSE(_person_context(far, far.size() - 7));
  // An offset beyond the text is allowed. For 50 the window starts at 0 and still holds the
  // phrase; for 500 it would start at 400, past all 6 characters, and is empty.
  EXPECT_TRUE(_person_context(U"в лице", 50));
  EXPECT_FALSE(_person_context(U"в лице", 500));
}

TEST(ApplySpans, Cases) {
  struct C {
    std::u32string text;
    std::vector<SpanReplacement> spans;
    std::u32string expected;
  };
  // Offsets refer to the original text, whatever the order of the list. In the first row [3, 8)
  // starts inside [0, 5) and is dropped, leaving "A" and "56789". With equal starts the first one
  // listed wins. An empty span inserts, a reversed one is ignored, and ends past the text are cut
  // back, so the last span of "0123" only appends.
  const std::vector<C> cases = {
      {U"0123456789", {{0, 5, U"A"}, {3, 8, U"B"}}, U"A56789"},
      {U"0123456789", {{6, 8, U"B"}, {0, 2, U"A"}}, U"A2345B89"},
      {U"0123456789", {{4, 4, U"+"}}, U"0123+456789"},
      {U"0123456789", {{5, 3, U"X"}}, U"0123456789"},
      {U"0123456789", {{2, 4, U"A"}, {2, 6, U"B"}}, U"01A456789"},
      {U"0123", {{2, 9, U"X"}, {9, 12, U"Y"}}, U"01XY"},
      {U"", {}, U""},
  };
  for (const C& c : cases) {
    // The message shows the expected value because five rows share the same input and the text
    // would not tell them apart.
    EXPECT_EQ(apply_spans(c.text, c.spans), c.expected) << u32_to_utf8(c.expected);
  }
}

TEST(WordLists, PersonNonNamesAreFolded) {
  // A match needs a whole word after folding, so case and double spaces do not matter, while the
  // surname "Директоров" is not mistaken for the title it begins with.
  EXPECT_TRUE(has_person_non_name(U"Генеральный  ДИРЕКТОР"));
  EXPECT_FALSE(has_person_non_name(U"Иван Директоров"));
}

}  // namespace
}  // namespace anonymizer
