#include "anonymizer/core/detect/candidates.hpp"
#include "anonymizer/core/detect/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace {

// A hit as the tests write it: what and why, with the offsets checked against the surface.
struct H {
  std::u32string surface;
  std::string kind;
  std::string reason;
  std::string confidence;
  int priority;
  bool operator==(const H&) const = default;
};

std::ostream& operator<<(std::ostream& os, const H& h) {
  return os << "{" << u32_to_utf8(h.surface) << ", " << h.kind << ", " << h.reason << ", "
            << h.confidence << ", " << h.priority << "}";
}

KindSet kinds_of(const std::string& given) {
  if (given.empty()) return mode_kinds("standard");
  if (is_mode(given)) return mode_kinds(given);
  KindSet out;
  size_t from = 0;
  while (from <= given.size()) {
    const size_t comma = std::min(given.find(',', from), given.size());
    out.insert(given.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

std::vector<H> detect(std::u32string_view text, const std::string& role = "unknown",
                      const std::string& kinds = "", std::u32string_view left = {}) {
  std::vector<H> out;
  size_t last_start = 0;
  for (const Hit& h : detect_text(text, role, kinds_of(kinds), left)) {
    EXPECT_EQ(h.surface, text.substr(h.start, h.end - h.start));
    EXPECT_LE(last_start, h.start) << "hits are sorted by start";
    last_start = h.start;
    out.push_back({h.surface, h.entity_type, h.reason, h.confidence, h.priority});
  }
  return out;
}

struct Case {
  std::u32string text;
  std::string role;
  std::vector<H> expected;
  std::string kinds = "";  // a mode key or comma-separated kinds; empty: standard
  std::u32string left = U"";
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(detect(c.text, c.role, c.kinds, c.left), c.expected)
        << "text: " << u32_to_utf8(c.text) << " [role " << c.role << ", kinds " << c.kinds << "]";
  }
}

const std::string kRequisite = "явная подпись реквизита";
const std::string kPassportField = "личные сведения в паспортных реквизитах";

TEST(Detect, EmptyAndBlankTextsYieldNothing) {
  for (std::u32string_view text : {U"", U" ", U"\t\r\n", U"\u00a0\u2003"}) {
    EXPECT_TRUE(detect_text(text, "unknown", mode_kinds("full")).empty());
  }
}

// Labelled requisites cover the value only, whatever its check digits.
TEST(Detect, LabelledRequisites) {
  expect_cases({
      {U"ИНН: 1234567890", "unknown", {{U"1234567890", "INN", kRequisite, "high", 92}}},
      {U"ИНН 7707083893", "unknown", {{U"7707083893", "INN", kRequisite, "high", 92}}},
      {U"инн:500123456750", "unknown", {{U"500123456750", "INN", kRequisite, "high", 92}}},
      {U"КПП: 770701001", "unknown", {{U"770701001", "KPP", kRequisite, "high", 88}}},
      {U"ОГРН 1027700132195", "unknown", {{U"1027700132195", "OGRN", kRequisite, "high", 90}}},
      {U"ОГРНИП: 304500116000157",
       "unknown",
       {{U"304500116000157", "OGRN", kRequisite, "high", 90}}},
      {U"БИК 044525225", "unknown", {{U"044525225", "BIK", kRequisite, "high", 86}}},
      // Lengths that do not fit the label; a word character before the label.
      {U"ИНН 123456789", "unknown", {}},
      {U"КПП 7707010010", "unknown", {}},
      // The ИНН pattern still sees "инн" inside the word in its label window.
      {U"XИНН 1234567890",
       "unknown",
       {{U"1234567890", "INN", "колонка или подпись ИНН, контрольное число не сошлось", "low",
         80}}},
      // The numeric block refuses even labelled requisites; the mode must hold the kind.
      {U"ИНН: 1234567890", "financial", {}},
      {U"ИНН: 1234567890", "accounting", {}},
      {U"КПП 770701001", "unknown", {}, "quick"},
      // Only the mode and the numeric block matter here: a PHONE column keeps its ИНН.
      {U"ИНН 7707083893", "id:PHONE", {{U"7707083893", "INN", kRequisite, "high", 92}}},
  });
}

// Passport fields after their labels.
TEST(Detect, PassportFields) {
  expect_cases({
      {U"Паспорт 4506 123456 выдан Отделом УФМС России по г. Москве, дата выдачи 01.02.2010, "
       U"код подразделения 770-001",
       "unknown",
       {{U"4506 123456", "PASSPORT", "паспорт", "high", 88},
        {U"Отделом УФМС России по г. Москве", "PASSPORT", kPassportField, "high", 88},
        {U"01.02.2010", "PASSPORT", kPassportField, "high", 88},
        {U"770-001", "PASSPORT", kPassportField, "high", 88}}},
      {U"дата рождения: 01.02.1980",
       "unknown",
       {{U"01.02.1980", "PASSPORT", kPassportField, "high", 88}}},
      // Without a date the value runs to the stop and loses trailing punctuation.
      {U"Дата рождения: первое мая; адрес неизвестен",
       "unknown",
       {{U"первое мая", "PASSPORT", kPassportField, "high", 88}}},
      {U"место рождения: г. Тула.",
       "unknown",
       {{U"г. Тула", "PASSPORT", kPassportField, "high", 88}}},
      // The value stops before a following field word.
      {U"место рождения: город Тула паспорт",
       "unknown",
       {{U"город Тула", "PASSPORT", kPassportField, "high", 88}}},
      // "выдан" with a colon but no issuing body is skipped; without a colon and without a
      // passport before it, it is not a passport field at all.
      {U"выдан: Иванову лично", "unknown", {}},
      {U"Товар выдан отделом продаж", "unknown", {}},
      {U"выдан: ОМВД района",
       "unknown",
       {{U"ОМВД района", "PASSPORT", kPassportField, "high", 88}}},
      {U"выдан ОМВД района",
       "id:PASSPORT",
       {{U"ОМВД района", "PASSPORT", kPassportField, "high", 88}}},
      {U"серия 45 выдан ОМВД района",
       "unknown",
       {{U"ОМВД района", "PASSPORT", kPassportField, "high", 88}}},
      // A subdivision code must follow its label at once; short values are dropped.
      {U"код подразделения: 77", "unknown", {}},
      {U"место рождения: Ур", "unknown", {}},
      // Without the passport kind, the birth-date rule reports the date as personal data.
      {U"дата рождения: 01.02.1980",
       "unknown",
       {{U"01.02.1980", "DATE", "дата рождения после подписи", "high", 54}},
       "INN,DATE"},
  });
}

// Contract and document numbers: after a contract word, and after "№" with a document
// word shortly before it.
TEST(Detect, NumbersAfterNumberSign) {
  const std::string contract = "номер договора, включая N и No";
  const std::string near = "номер рядом с названием документа";
  expect_cases({
      {U"Договор № 15/2024", "unknown", {{U"№ 15/2024", "CONTRACT", contract, "high", 98}}},
      {U"по договору N 7-П", "unknown", {{U"N 7-П", "CONTRACT", contract, "high", 98}}},
      {U"contract no. 12A", "unknown", {{U"no. 12A", "CONTRACT", contract, "high", 98}}},
      // The last document word decides: here it is "акт", so only the document rule fires, as DOC.
      {U"Договор и акт № 5", "unknown", {{U"№ 5", "DOC", near, "high", 97}}},
      {U"Счёт № 15/2024", "unknown", {{U"№ 15/2024", "DOC", near, "high", 97}}},
      {U"накладная №123", "unknown", {{U"№123", "DOC", near, "high", 97}}},
      {U"Акт No 15", "unknown", {}},
      {U"№ 15", "unknown", {}},
      {U"Счёт № 15", "unknown", {}, "quick"},
      // The document rule looks back 40 characters only; the contract rule looks back 100.
      {U"Договор поставки оборудования для нужд основного производства № 7",
       "unknown",
       {{U"№ 7", "CONTRACT", contract, "high", 98}}},
      {U"Счёт выставлен поставщиком оборудования для нужд производства № 7", "unknown", {}},
  });
}

// English candidates, the financial prefix and the tie with later rules.
TEST(Detect, EnglishRules) {
  expect_cases({
      // The English and the Russian phone patterns propose the same span with the same priority:
      // the English one, tried first, wins.
      {U"+7 999 123-45-67",
       "unknown",
       {{U"+7 999 123-45-67", "PHONE", "международный телефон", "high", 74}}},
      {U"Acme Trading Limited",
       "unknown",
       {{U"Acme Trading Limited", "ORG", "английская организационно-правовая форма", "high", 38}}},
      {U"Revenue: +44 20 7946 0958", "unknown", {}},
      {U"Tel: +44 20 7946 0958",
       "unknown",
       {{U"+44 20 7946 0958", "PHONE", "международный телефон", "high", 74}}},
      {U"Tel: +44 20 7946 0958", "unknown", {}, "EMAIL"},
  });
}

// Whole values of typed columns.
TEST(Detect, HeaderTypedValues) {
  const std::string header = "тип данных указан в заголовке";
  expect_cases({
      {U"  Москва, Тверская 1  ",
       "id:ADDRESS",
       {{U"Москва, Тверская 1", "ADDRESS", header, "high", 44}}},
      {U"Москва", "id:ADDRESS", {}},
      {U"Петров Пётр", "id:PERSON", {{U"Петров Пётр", "PERSON", header, "high", 40}}},
      {U"O'Brien Sean", "id:PERSON", {{U"O'Brien Sean", "PERSON", header, "high", 40}}},
      {U"Директор Петров", "id:PERSON", {}},
      {U"Петров 2", "id:PERSON", {}},
      // An organization span keeps the person rule away.
      {U"ИП Петров",
       "id:PERSON",
       {{U"ИП Петров", "ORG", "организационно-правовая форма", "high", 38}}},
      {U"Yandex",
       "id:ORG",
       {{U"Yandex", "ORG", "организация по английскому заголовку", "high", 38}}},
      // A Cyrillic name in an organization column is taken whole by the column rule.
      {U"Ромашка", "id:ORG", {{U"Ромашка", "ORG", "организация по заголовку колонки", "high", 38}}},
      {U"N/A", "id:ORG", {{U"N/A", "ORG", "организация по английскому заголовку", "high", 38}}},
      {U"nan", "id:ORG", {}},
      {U" № 15-П ",
       "id:CONTRACT",
       {{U"№ 15-П", "CONTRACT", "номер по заголовку колонки", "high", 98}}},
      {U"А-17", "id:DOC", {{U"А-17", "DOC", "номер по заголовку колонки", "high", 97}}},
      {U"15 от 01.02.2024",
       "id:DOC",
       {{U"01.02.2024", "DATE", "дата, по умолчанию без замены", "low", 50}}},
  });
}

// Identifiers, contacts and their labels.
TEST(Detect, IdentifierRules) {
  expect_cases({
      {U"почта: ivan.petrov@example.ru",
       "unknown",
       {{U"ivan.petrov@example.ru", "EMAIL", "адрес электронной почты", "high", 104}}},
      {U"ivan@localhost", "unknown", {}},
      {U"Тел.: 8 (999) 123-45-67",
       "unknown",
       {{U"8 (999) 123-45-67", "PHONE", "телефон", "high", 74}}},
      {U"(495) 123-45-67", "unknown", {{U"(495) 123-45-67", "PHONE", "телефон", "high", 74}}},
      // A phone-shaped number inside a money amount or after a money word is no phone.
      {U"89991234567 руб.", "unknown", {}},
      {U"Выручка: 8 999 123 45 67", "unknown", {}},
      {U"4111 1111 1111 1111",
       "unknown",
       {{U"4111 1111 1111 1111", "CARD", "похоже на номер карты, без подписи колонки", "low", 90}}},
      {U"карта 4111-1111-1111-1111",
       "unknown",
       {{U"4111-1111-1111-1111", "CARD", "номер карты и контрольное число", "high", 94}}},
      {U"4111111111111111",
       "id:CARD",
       {{U"4111111111111111", "CARD", "номер карты и контрольное число", "high", 94}}},
      {U"4111111111111112", "unknown", {}},
      {U"р/с 40702810900000012345",
       "unknown",
       {{U"40702810900000012345", "ACCOUNT", "расчётный счёт по заголовку или подписи", "high",
         92}}},
      {U"Расчётный счёт 40702810900000012345",
       "unknown",
       {{U"40702810900000012345", "ACCOUNT", "расчётный счёт по заголовку или подписи", "high",
         92}}},
      // Twenty digits of no bank account's shape (no balance account, no currency code).
      {U"12345678901234567890",
       "unknown",
       {{U"12345678901234567890", "ACCOUNT", "20 цифр без подписи колонки", "low", 88}}},
      // The label window keeps only what follows the last comma.
      {U"р/с, 12345678901234567890",
       "unknown",
       {{U"12345678901234567890", "ACCOUNT", "20 цифр без подписи колонки", "low", 88}}},
      {U"СНИЛС 112-233-445 95",
       "unknown",
       {{U"112-233-445 95", "SNILS", "СНИЛС и контрольное число", "high", 89}}},
      {U"11223344595",
       "unknown",
       {{U"11223344595", "SNILS", "похоже на СНИЛС, без подписи колонки", "low", 85}}},
      {U"12345678901", "unknown", {}},
      {U"серия 4506 123456", "unknown", {{U"4506 123456", "PASSPORT", "паспорт", "high", 88}}},
      {U"паспорт 45 06 № 123456",
       "unknown",
       {{U"45 06 № 123456", "PASSPORT", "паспорт", "high", 88}}},
      {U"4506 123456", "id:PASSPORT", {{U"4506 123456", "PASSPORT", "паспорт", "high", 88}}},
      {U"4506 123456", "unknown", {}},
      {U"ИНН получателя 7707083893",
       "unknown",
       {{U"7707083893", "INN", "контрольное число ИНН и подпись", "high", 84}}},
      {U"ИНН получателя 1234567890",
       "unknown",
       {{U"1234567890", "INN", "колонка или подпись ИНН, контрольное число не сошлось", "low",
         80}}},
      {U"7707083893",
       "unknown",
       {{U"7707083893", "INN", "контрольное число ИНН, без подписи колонки", "low", 80}}},
      {U"1234567890", "unknown", {}},
      {U"7707083893",
       "unknown",
       {{U"7707083893", "INN", "контрольное число ИНН и подпись", "high", 84}},
       "",
       U"ИНН клиента"},
      {U"ОГРН организации 1027700132195",
       "unknown",
       {{U"1027700132195", "OGRN", "ОГРН и контрольное число", "high", 82}}},
      {U"1027700132195",
       "unknown",
       {{U"1027700132195", "OGRN", "ОГРН без подписи колонки", "low", 78}}},
      {U"1027700132194", "unknown", {}},
      {U"КПП получателя 7707AB001",
       "unknown",
       {{U"7707AB001", "KPP", "КПП по подписи", "high", 80}}},
      {U"7707ab001", "id:KPP", {}},
      {U"770701001", "id:KPP", {{U"770701001", "KPP", "КПП по подписи", "high", 80}}},
      {U"бик банка 044525225", "unknown", {{U"044525225", "BIK", "БИК по подписи", "high", 78}}},
      {U"044525225", "id:BIK", {{U"044525225", "BIK", "БИК по подписи", "high", 78}}},
      {U"044525225", "unknown", {}},
      {U"01.02.2024",
       "unknown",
       {{U"01.02.2024", "DATE", "дата, по умолчанию без замены", "low", 50}}},
      {U"1.2.2024", "unknown", {}},
  });
}

// The effective role and the allow rule.
TEST(Detect, EffectiveRoleAndAllowRule) {
  const H phone{U"89991234567", "PHONE", "телефон", "high", 74};
  expect_cases({
      // A whole "ИНН <digits>" text turns an unknown or purpose unit into an ИНН column,
      // which refuses every other numeric kind.
      {U"ИНН 89991234567", "unknown", {}},
      {U"ИНН 89991234567", "purpose", {}},
      {U"ИНН 89991234567", "some-other-role", {phone}},
      {U"89991234567", "unknown", {}, "", U"ИНН"},
      {U"89991234567", "unknown", {phone}, "", U"Телефон"},
      // In an ИНН column a phone is refused and eleven digits are not tested as СНИЛС.
      {U"8 999 123-45-67", "id:INN", {}},
      {U"11223344595", "id:INN", {}},
      // ORG is not numeric and stays allowed.
      {U"ООО «Ромашка»",
       "id:INN",
       {{U"ООО «Ромашка»", "ORG", "организационно-правовая форма", "high", 38}}},
      {U"8 999 123-45-67", "financial", {}},
      {U"8 999 123-45-67", "unknown", {{U"8 999 123-45-67", "PHONE", "телефон", "high", 74}}},
      {U"8 999 123-45-67", "unknown", {}, "INN,EMAIL"},
  });
}

// Purpose units drop numeric hits lying inside money amounts, after resolution.
TEST(Detect, PurposeFilter) {
  const H inn{U"7707083893", "INN", "контрольное число ИНН, без подписи колонки", "low", 80};
  expect_cases({
      {U"Оплата 7707083893 руб.", "purpose", {}},
      {U"Оплата 7707083893 руб.", "unknown", {inn}},
      {U"Оплата 7707083893", "purpose", {inn}},
      // The address that the ИНН displaced stays dropped when the filter removes the ИНН.
      {U"Адрес: 7707083893 руб.", "purpose", {}},
      {U"Адрес: 7707083893 руб.", "unknown", {inn}},
  });
}

TEST(Detect, NeverOverlapsTokens) {
  expect_cases({
      {U"[[PERSON_001]]", "unknown", {}},
      {U"ООО «[[ORG_001]]»", "unknown", {}},
      {U"[[PERSON_001]], ИНН 7707083893",
       "id:PERSON",
       {{U"7707083893", "INN", kRequisite, "high", 92}}},
  });
  const std::u32string text = U"Иванов [[PERSON_001]] И.И. тел. 8 999 123-45-67 [[PHONE_002]]";
  for (const Hit& h : detect_text(text, "unknown", mode_kinds("full"))) {
    for (const auto& m : token_regex().find_all(text)) {
      EXPECT_FALSE(h.start < m.end() && m.start() < h.end) << u32_to_utf8(h.surface);
    }
  }
}

// Code points that are no characters (a lone surrogate) match nothing, fail nothing, and keep
// every offset in place.
TEST(Detect, InvalidCodePointsNeverThrow) {
  std::u32string text = U"ИНН 7707083893 ";
  text += static_cast<char32_t>(0xD800);
  text += U" Иванов И.И. ";
  text += static_cast<char32_t>(0x110000);
  std::vector<Hit> hits;
  ASSERT_NO_THROW(hits = detect_text(text, "unknown", mode_kinds("full")));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].surface, U"7707083893");
  EXPECT_EQ(hits[1].surface, U"Иванов И.И.");  // U+FFFD is no word character
  EXPECT_EQ(hits[1].start, 17u);
  EXPECT_NO_THROW(address_spans(text));
  EXPECT_NO_THROW(known_mentions(text, {{text.substr(15, 3), U"x"}}));
}

TEST(Detect, OffsetsCountCodePoints) {
  const auto hits = detect_text(U"😀 ИНН: 7707083893", "unknown", mode_kinds("standard"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start, 7u);
  EXPECT_EQ(hits[0].end, 17u);
}

// Resolution: priority, then start, then length, then the order of production.
TEST(Resolve, TieBreaks) {
  auto hit = [](size_t s, size_t e, int p, std::string reason) {
    Hit h;
    h.start = s;
    h.end = e;
    h.priority = p;
    h.reason = std::move(reason);
    return h;
  };
  struct ResolveCase {
    std::vector<Hit> in;
    std::vector<std::string> kept;  // reasons, in output order
  };
  const std::vector<ResolveCase> cases = {
      {{hit(0, 5, 40, "low"), hit(2, 4, 90, "high")}, {"high"}},
      {{hit(3, 8, 50, "later"), hit(0, 5, 50, "earlier")}, {"earlier"}},
      {{hit(0, 3, 50, "short"), hit(0, 6, 50, "long")}, {"long"}},
      {{hit(0, 5, 50, "first"), hit(0, 5, 50, "second")}, {"first"}},
      // Touching ranges do not overlap; the output is sorted by start.
      {{hit(5, 9, 80, "right"), hit(0, 5, 10, "left")}, {"left", "right"}},
      {{hit(0, 10, 10, "wide"), hit(2, 4, 20, "a"), hit(6, 8, 20, "b")}, {"a", "b"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const Hit& h : _resolve(c.in))
      kept.push_back(h.reason);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(Resolve, ManyCandidatesStayDisjoint) {
  std::vector<Hit> in;
  for (size_t i = 0; i < 2000; ++i) {
    Hit h;
    h.start = (i * 7919) % 5000;
    h.end = h.start + 1 + i % 13;
    h.priority = static_cast<int>(i % 5);
    in.push_back(h);
  }
  const auto out = _resolve(in);
  for (size_t i = 1; i < out.size(); ++i)
    EXPECT_LE(out[i - 1].end, out[i].start);
  // Every dropped candidate overlaps an accepted one of at least its priority.
  for (const Hit& h : in) {
    bool explained = false;
    for (const Hit& a : out) {
      if (h.start < a.end && a.start < h.end && a.priority >= h.priority) explained = true;
    }
    EXPECT_TRUE(explained);
  }
}

TEST(Helpers, LabelNear) {
  struct C {
    std::u32string text;
    size_t pos;
    std::u32string word;
    bool expected;
  };
  const std::vector<C> cases = {
      {U"р/с 123", 4, U"р/с", true},
      {U"Расчётный счёт 1", 15, U"расчетный", true},
      {U"р/с; 123", 5, U"р/с", false},
      {U"карта, 1", 7, U"карта", false},
      // Only 24 characters are looked at.
      {U"карта                        1", 29, U"карта", false},
      {U"ИНН", 0, U"инн", false},
  };
  for (const C& c : cases) {
    EXPECT_EQ(_label_near(c.text, c.pos, {c.word}), c.expected) << u32_to_utf8(c.text);
  }
}

TEST(Helpers, NameCell) {
  const std::vector<std::pair<std::u32string, bool>> cases = {
      {U"Ромашка", true},       {U"A", false},         {U"н/д", false},
      {U"Н/Д", false},          {U"NaN", false},       {U"Итого", false},
      {U"ВСЕГО", false},        {U"12 345,67", false}, {U"+7-999", false},
      {U"10 % — 20/30", false}, {U"12a", true},        {U"№ 5", true},
      {U"12\u00a0345", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(_name_cell(value), expected) << u32_to_utf8(value);
  }
}

TEST(Helpers, Covered) {
  const std::vector<Span> spans = {{2, 5}, {10, 12}};
  EXPECT_TRUE(_covered(4, 6, spans));
  EXPECT_TRUE(_covered(0, 20, spans));
  EXPECT_FALSE(_covered(5, 10, spans));
  EXPECT_FALSE(_covered(0, 2, spans));
  EXPECT_FALSE(_covered(0, 1, {}));
}

TEST(Helpers, AmountAndFinancialPrefix) {
  const std::vector<std::pair<std::u32string, std::u32string>> amounts = {
      {U"итого 1 234 567,89 за май", U"1 234 567,89"},
      {U"12\u00a0345", U"12\u00a0345"},
      {U"цена 99.90", U"99.90"},
      {U"500 руб.", U"500 руб."},
      {U"500₽", U"500₽"},
      {U"1500 РУБЛЕЙ", U"1500 РУБЛЕЙ"},
  };
  for (const auto& [text, amount] : amounts) {
    const auto m = AMOUNT_RE().search(text);
    ASSERT_TRUE(m) << u32_to_utf8(text);
    EXPECT_EQ(m->str(), amount);
  }
  for (std::u32string_view yes : {U"Выручка: ", U"сумма = ", U"НДС составляет ", U"Total "}) {
    EXPECT_TRUE(FINANCIAL_PREFIX_RE().search(yes)) << u32_to_utf8(yes);
  }
  for (std::u32string_view no : {U"Телефон: ", U"выручка за май ", U"Итого: "}) {
    EXPECT_FALSE(FINANCIAL_PREFIX_RE().search(no)) << u32_to_utf8(no);
  }
}

TEST(Helpers, Priorities) {
  EXPECT_EQ(hit_priority("EMAIL", true), 104);
  EXPECT_EQ(hit_priority("INN", true, true), 92);
  EXPECT_EQ(hit_priority("ORG", false), 34);
  for (std::string_view k : {"BIK", "INN", "KPP", "CARD", "OGRN", "PHONE", "SNILS", "ACCOUNT"}) {
    EXPECT_TRUE(is_numeric_kind(k));
  }
  EXPECT_FALSE(is_numeric_kind("PASSPORT"));
  EXPECT_FALSE(is_numeric_kind("DATE"));
}

// Same input, same output; nothing throws on hostile shapes.
TEST(Detect, RobustAndDeterministic) {
  const std::vector<std::u32string> inputs = {
      std::u32string(1 << 20, U'7'),
      std::u32string(1 << 20, U'ж'),
      std::u32string(200000, U'«') + U"ООО «" + std::u32string(100000, U'"'),
      [] {
        std::u32string s;
        for (int i = 0; i < 50000; ++i)
          s += U"ООО «Ромашка ИНН 7707083893 8 999 123-45-67,";
        return s;
      }(),
      U"ИНН: ИНН: ИНН: «»«»№№№ ул. д. г. , , ,",
  };
  for (const auto& text : inputs) {
    std::vector<Hit> first;
    EXPECT_NO_THROW(first = detect_text(text, "purpose", mode_kinds("full")));
    const auto second = detect_text(text, "purpose", mode_kinds("full"));
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(first[i].start, second[i].start);
      EXPECT_EQ(first[i].end, second[i].end);
      EXPECT_EQ(first[i].reason, second[i].reason);
    }
  }
}

}  // namespace
}  // namespace anonymizer
