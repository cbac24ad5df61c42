#include "anonymizer/core/model/normalize.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace {

TEST(Normalize, Fold) {
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"  «Ромашка»  ", U"ромашка"},
      {U"Ёлка — Ель", U"елка - ель"},
      {U"ООО\u00A0Ромашка", U"ооо ромашка"},
      {U"“Альфа”\r\n„Бета“ 'x' ’y’", U"альфа бета x y"},
      {U"ЕЛЁНА – ёж", U"елена - еж"},
      {U"Straße 😀", U"strasse 😀"},
      {U"", U""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(fold(in), out) << u32_to_utf8(in);
}

TEST(Normalize, OrgLongFormsBecomeShort) {
  const std::u32string same = U"ооо ромашка";
  EXPECT_EQ(norm_org(U"Общество с ограниченной ответственностью «Ромашка»"), same);
  EXPECT_EQ(norm_org(U"Обществом с ограниченной  ответственностью «Ромашка»"), same);
  EXPECT_EQ(norm_org(U"ООО «Ромашка»"), same);
  EXPECT_EQ(norm_org(U"АО «Ромашка»"), U"ао ромашка");
  // Only at the very start, and only the limited-liability form.
  EXPECT_EQ(norm_org(U"Акционерное общество «Ромашка»"), U"акционерное общество ромашка");
  EXPECT_EQ(norm_org(U"«Х» Общество с ограниченной ответственностью"),
            U"х общество с ограниченной ответственностью");
}

TEST(Normalize, PersonInitialsCloseUp) {
  EXPECT_EQ(norm_person(U"Иванов И.И."), U"иванов и.и.");
  EXPECT_EQ(norm_person(U"Иванов  И. И."), U"иванов и.и.");
  EXPECT_EQ(norm_person(U"И. И. Иванов"), U"и.и.иванов");
  EXPECT_EQ(norm_person(U"J. Smith"), U"j.smith");
  // A letter inside a word is not an initial.
  EXPECT_EQ(norm_person(U"Ивановa. Б"), U"ивановa. б");
}

struct NormCase {
  const char* kind;
  std::u32string surface;
  std::u32string norm;
};

TEST(Normalize, NormForEveryRule) {
  const NormCase cases[] = {
      {"PHONE", U"+7 (999) 123-45-67", U"79991234567"},
      {"CONTRACT", U"Договор № 15/2024", U"15/2024"},
      {"CONTRACT", U"договора №15/2024 ", U"15/2024"},
      {"CONTRACT", U"Контракт 7-А", U"7-а"},
      {"CONTRACT", U"№ 12", U"12"},
      {"PROJECT", U"проекта Альфа", U"альфа"},
      {"PROJECT", U"Проект «Бета»", U"бета"},
      {"PROJECT", U"Проектор", U"проектор"},
      {"ACCOUNT", U"DE89 3704 0044 0532 0130 00", U"DE89370400440532013000"},
      {"ACCOUNT", U"de89 3704-0044", U"DE8937040044"},
      {"ACCOUNT", U"40702 810 9 0000 0000001", U"40702810900000000001"},
      {"BIK", U"sabrRUmm", U"SABRRUMM"},
      {"BIK", U"044525225", U"044525225"},
      {"KPP", U"77АБ01001", U"7701001"},
      {"INN", U"ИНН 7707083893", U"7707083893"},
      {"SNILS", U"112-233-445 95", U"11223344595"},
      {"CARD", U"٤٢٤٢ 4242", U"٤٢٤٢4242"},
      {"PASSPORT", U"45 06 123456", U"45 06 123456"},
      {"PASSPORT", U"4506 123456", U"4506 123456"},
      {"EMAIL", U" Ivan.Petrov@Mail.RU ", U"ivan.petrov@mail.ru"},
      {"EMAIL", U"«x»@y.ru", U"«x»@y.ru"},
      {"ORG", U"ООО «Ромашка»", U"ооо ромашка"},
      {"PERSON", U"Иванов И. И.", U"иванов и.и."},
      {"ADDRESS", U"г. Москва,\u00A0ул. Тверская", U"г. москва, ул. тверская"},
      {"DATE", U"12 Марта 2024", U"12 марта 2024"},
      {"OTHER", U"«X»", U"x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u32_to_utf8(norm_for(c.kind, c.surface)), u32_to_utf8(c.norm))
        << c.kind << " " << u32_to_utf8(c.surface);
  }
}

TEST(Kinds, TokenSyntax) {
  const Regex& re = token_regex();
  for (const char* ok : {"[[PERSON_001]]", "[[ORG_1000]]", "[[CUSTOM_123456]]"}) {
    EXPECT_TRUE(re.full_match(utf8_to_u32(ok))) << ok;
  }
  for (const char* bad : {"[[PERSON_01]]", "[[person_001]]", "[[NAME_001]]", "[PERSON_001]"}) {
    EXPECT_FALSE(re.search(utf8_to_u32(bad))) << bad;
  }
  const auto m = re.search(U"см. [[ORG_1000]].");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), U"ORG");
  EXPECT_EQ(m->str(2), U"1000");
  EXPECT_EQ(make_token("ORG", 7), "[[ORG_007]]");
  EXPECT_EQ(make_token("ORG", 1000), "[[ORG_1000]]");
}

TEST(Kinds, ModesAndLabels) {
  EXPECT_EQ(mode_kinds("quick").size(), 8u);
  EXPECT_EQ(mode_kinds("standard").size(), 17u);
  EXPECT_FALSE(mode_kinds("standard").contains("CUSTOM"));
  EXPECT_EQ(mode_kinds("full").size(), 18u);
  EXPECT_EQ(&mode_kinds("nonsense"), &mode_kinds("standard"));
  EXPECT_EQ(type_label("ACCOUNT"), "Счёт");
  EXPECT_EQ(TYPES.front(), "PERSON");
  EXPECT_EQ(TYPES.back(), "CUSTOM");
}

}  // namespace
}  // namespace anonymizer
