// The recall rules beside the floor: persons in every case and order with their nominative,
// typed addresses, more legal forms, organization columns, accounts and birth dates, the
// precision fixes, and tables without a header row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/detect/names_ru.hpp"
#include "anonymizer/core/detect/requisites_ru.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace {

struct H {
  std::u32string surface;
  std::string kind;
  std::string confidence;
  bool operator==(const H&) const = default;
};

std::ostream& operator<<(std::ostream& os, const H& h) {
  return os << "{" << u32_to_utf8(h.surface) << ", " << h.kind << ", " << h.confidence << "}";
}

struct Case {
  std::u32string text;
  std::string role;
  std::vector<H> expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<H> got;
    for (const Hit& h : detect_text(c.text, c.role, mode_kinds("standard")))
      got.push_back({h.surface, h.entity_type, h.confidence});
    EXPECT_EQ(got, c.expected) << "text: " << u32_to_utf8(c.text) << " [role " << c.role << "]";
  }
}

// The normal form of the one PERSON hit of the text.
std::u32string person_norm(std::u32string_view text) {
  for (const Hit& h : detect_text(text, "unknown", mode_kinds("standard"))) {
    if (h.entity_type == "PERSON") return h.norm.value_or(U"<surface " + h.surface + U">");
  }
  return U"<none>";
}

// Class 1: persons in any case and order, one token per person: the nominative.
TEST(RecallPersons, CasesAndOrders) {
  struct Row {
    std::u32string text;
    std::u32string surface;
    std::u32string norm;
  };
  const std::vector<Row> rows = {
      {U"Договор подписан Кирилловой Людмилой Ниловной", U"Кирилловой Людмилой Ниловной",
       U"кириллова людмила ниловна"},
      {U"Руководителю Радиму Вячеславовичу Борисову", U"Радиму Вячеславовичу Борисову",
       U"борисов радим вячеславович"},
      {U"От: Михаил Августович Смирнов <m.smirnov@example.ru>", U"Михаил Августович Смирнов",
       U"смирнов михаил августович"},
      {U"встреча с Медведевой Юлией Михайловной", U"Медведевой Юлией Михайловной",
       U"медведева юлия михайловна"},
      {U"в лице Генерального директора\nСавина Виктора Николаевича", U"Савина Виктора Николаевича",
       U"савин виктор николаевич"},
      {U"вопрос о Покровском Игнате Ильиче", U"Покровском Игнате Ильиче",
       U"покровский игнат ильич"},
      {U"согласовано с Шевчуком Олегом Богдановичем", U"Шевчуком Олегом Богдановичем",
       U"шевчук олег богданович"},
      {U"передано Толстой Анне Сергеевне", U"Толстой Анне Сергеевне", U"толстая анна сергеевна"},
      {U"выдано Черных Марии Ивановне", U"Черных Марии Ивановне", U"черных мария ивановна"},
      {U"поручено Илье Никитичу Толстому", U"Илье Никитичу Толстому", U"толстой илья никитич"},
      {U"подписал Иван Петров", U"Иван Петров", U"петров иван"},
      // A given name the lexicon lacks, known by the patronymic after it (kept as written).
      {U"Договор подписан Кудиновым Вилором Эрнестовичем", U"Кудиновым Вилором Эрнестовичем",
       U"кудинов вилором эрнестович"},
      {U"копия: Петровой Анне", U"Петровой Анне", U"петрова анна"},
      // Short patronymics (Ильич, Фомич) in every order, also in the nominative as written.
      {U"Договор подписан Борис Ильич Лыков.", U"Борис Ильич Лыков", U"лыков борис ильич"},
      {U"Мухин Даниил Никитич, водитель", U"Мухин Даниил Никитич", U"мухин даниил никитич"},
      {U"Ответственный: Фомич", U"", U""},
      // A verb opening the sentence is no surname.
      {U"Направляется Маргарите Эдуардовне для ознакомления.", U"Маргарите Эдуардовне",
       U"маргарита эдуардовна"},
      // -ой in the prepositional.
      {U"вопрос о Толстом Денисе Макаровиче", U"Толстом Денисе Макаровиче",
       U"толстой денис макарович"},
      // A company's plain name ends with its line; the director on the next line is found.
      {U"Генеральному директору ГУП Нордлайн\nНикифорову Богдану Марковичу",
       U"Никифорову Богдану Марковичу", U"никифоров богдан маркович"},
  };
  for (const Row& r : rows) {
    std::vector<H> persons;
    for (const Hit& h : detect_text(r.text, "unknown", mode_kinds("standard"))) {
      if (h.entity_type == "PERSON") persons.push_back({h.surface, h.entity_type, h.confidence});
    }
    if (r.surface.empty()) {
      EXPECT_TRUE(persons.empty()) << u32_to_utf8(r.text);
      continue;
    }
    EXPECT_EQ(persons, (std::vector<H>{{r.surface, "PERSON", "high"}})) << u32_to_utf8(r.text);
    EXPECT_EQ(person_norm(r.text), r.norm) << u32_to_utf8(r.text);
  }
  // The same person written in four ways gets one normal form, so one token.
  for (std::u32string_view text :
       {U"Иванов Иван Петрович", U"Ивану Петровичу Иванову", U"Ивановым Иваном Петровичем"}) {
    const auto n = person_nominative(text);
    ASSERT_TRUE(n) << u32_to_utf8(text);
    EXPECT_EQ(*n, U"Иванов Иван Петрович");
  }
  // Words that are no names, or cases that do not agree, make no person.
  for (std::u32string_view text :
       {U"Большое Мурашкино", U"Итого Иван", U"Ивану Петровна Иванова", U"Ивановы Коллеги",
        U"Директору Ивану Петровичу", U"Руководителя Анны Сергеевны"}) {
    EXPECT_FALSE(person_nominative(text)) << u32_to_utf8(text);
  }
}

// Class 5: what a person's value never holds.
TEST(RecallPrecision, PersonsKeepTheirBounds) {
  expect_cases({
      {U"Уважаемый Селиверст Терентьевич!",
       "unknown",
       {{U"Селиверст Терентьевич", "PERSON", "high"}}},
      {U"Исп. Рябинин С.В.\nТел. 8 (901) 194-10-67",
       "unknown",
       {{U"Рябинин С.В.", "PERSON", "high"}, {U"8 (901) 194-10-67", "PHONE", "high"}}},
      // A company on one line and its director on the next are two values, not one name.
      {U"Генеральному директору КФХ Гранит\nПетру Васильевичу Сорокину",
       "unknown",
       {{U"КФХ Гранит", "ORG", "high"}, {U"Петру Васильевичу Сорокину", "PERSON", "high"}}},
      {U"ПАО Сбербанк\nкорр. счёт", "unknown", {{U"ПАО Сбербанк", "ORG", "high"}}},
      {U"Итого", "id:PERSON", {}},
      {U"  Петров  ", "id:PERSON", {{U"Петров", "PERSON", "high"}}},
  });
  // The name's normal form leaves the form of address out too.
  const auto hits =
      detect_text(U"Уважаемый Селиверст Терентьевич!", "unknown", mode_kinds("standard"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].norm.value_or(U""), U"селиверст терентьевич");
  // Positions and departments are ordinary words: their columns are no columns of names.
  const SheetRows rows =
      SheetRows::of({{0, {{0, U"ФИО"}, {1, U"Должность"}, {2, U"Подразделение"}}},
                     {1, {{0, U"Петров П.П."}, {1, U"Инженер КИПиА"}, {2, U"Отдел снабжения"}}}});
  const SheetRoles roles = roles_for_sheet(rows);
  EXPECT_EQ(roles.roles.at(1), "unknown");
  EXPECT_EQ(roles.roles.at(2), "unknown");
}

// Class 2: addresses as people write them.
TEST(RecallAddresses, SettlementAndStreetTypes) {
  expect_cases({
      {U"Адрес: п. Ершов, наб. Депутатская, д. 49 стр. 30, 670103",
       "unknown",
       {{U"п. Ершов, наб. Депутатская, д. 49 стр. 30, 670103", "ADDRESS", "high"}}},
      {U"Адрес: д. Лабинск, пер. Победы, д. 29",
       "unknown",
       {{U"д. Лабинск, пер. Победы, д. 29", "ADDRESS", "high"}}},
      {U"доставка: 353730, ст-ца Каневская, ул. Мира, д. 5",
       "unknown",
       {{U"353730, ст-ца Каневская, ул. Мира, д. 5", "ADDRESS", "high"}}},
      {U"рп Куйтун, алл. Липовая, д. 97, кв. 3",
       "unknown",
       {{U"рп Куйтун, алл. Липовая, д. 97, кв. 3", "ADDRESS", "high"}}},
      {U"пгт Сосьва, б-р Цветной, д. 18",
       "unknown",
       {{U"пгт Сосьва, б-р Цветной, д. 18", "ADDRESS", "high"}}},
      {U"с. Вельмо, д. 12", "unknown", {{U"с. Вельмо, д. 12", "ADDRESS", "high"}}},
      // A house number alone is no address.
      {U"см. д. 12 и п. 5", "unknown", {}},
  });
}

// Class 3: organizations beyond the common four and whole values of organization columns.
TEST(RecallOrganizations, FormsAndColumns) {
  expect_cases({
      {U"ФГБУ «Центр оценки»", "unknown", {{U"ФГБУ «Центр оценки»", "ORG", "high"}}},
      {U"членские взносы СНТ Рассвет", "unknown", {{U"СНТ Рассвет", "ORG", "high"}}},
      {U"РАО «Север»", "unknown", {{U"РАО «Север»", "ORG", "high"}}},
      {U"ТСЖ Берёзка", "unknown", {{U"ТСЖ Берёзка", "ORG", "high"}}},
      {U"ПК «Лесовик»", "unknown", {{U"ПК «Лесовик»", "ORG", "high"}}},
      // Two letters before a plain capital are too often no company.
      {U"ПК Ромашка", "unknown", {}},
      {U"Новороссийский морской торговый порт",
       "id:ORG",
       {{U"Новороссийский морской торговый порт", "ORG", "high"}}},
      {U"Абрамова и партнеры", "id:ORG", {{U"Абрамова и партнеры", "ORG", "high"}}},
      // A phrase in the column is no name; the name in it is left to the other rules.
      {U"Оплата Вектор, май", "id:ORG", {}},
      // A label beside its value is no organization.
      {U"ИНН", "id:ORG", {}},
      {U"Расчётный счёт", "id:ORG", {}},
  });
}

// Class 4: accounts, correspondent accounts and birth dates.
TEST(RecallRequisites, AccountsAndBirthDates) {
  EXPECT_TRUE(account_matches_bik(U"30101810600000000999", U"044525999", true));
  EXPECT_FALSE(account_matches_bik(U"30101810500000000999", U"044525999", true));
  EXPECT_TRUE(account_matches_bik(U"40702810600000012345", U"044525999", false));
  EXPECT_FALSE(account_matches_bik(U"40702810600000012345", U"04452599", false));
  expect_cases({
      {U"к/с 12345678901234567890", "unknown", {{U"12345678901234567890", "ACCOUNT", "high"}}},
      // After "№" next to "счёт" the number is a document's (an earlier rule): masked either way.
      {U"корр. счёт № 12345678901234567890",
       "unknown",
       {{U"№ 12345678901234567890", "DOC", "high"}}},
      {U"корр. счёт: 12345678901234567890",
       "unknown",
       {{U"12345678901234567890", "ACCOUNT", "high"}}},
      {U"Сч. № 12345678901234567890", "unknown", {{U"12345678901234567890", "ACCOUNT", "high"}}},
      {U"Счёт получателя 12345678901234567890",
       "unknown",
       {{U"12345678901234567890", "ACCOUNT", "high"}}},
      // Without a label: the control key against the BIK of the same text, or the shape.
      {U"БИК 044525999, 30101810600000000999",
       "unknown",
       {{U"044525999", "BIK", "high"}, {U"30101810600000000999", "ACCOUNT", "high"}}},
      {U"40817810300000012345", "unknown", {{U"40817810300000012345", "ACCOUNT", "high"}}},
      {U"12345678901234567890", "unknown", {{U"12345678901234567890", "ACCOUNT", "low"}}},
      {U"родилась 01.02.1980 в Твери", "unknown", {{U"01.02.1980", "DATE", "high"}}},
      {U"д.р. 1.2.1980", "unknown", {{U"1.2.1980", "DATE", "high"}}},
      {U"01.02.1980", "birth", {{U"01.02.1980", "DATE", "high"}}},
      // Other dates stay low, as before.
      {U"подписан 01.02.2024", "unknown", {{U"01.02.2024", "DATE", "low"}}},
  });
  EXPECT_EQ(column_role(U"Дата рождения"), "birth");
  EXPECT_EQ(column_role(U"Счёт получателя"), "id:ACCOUNT");
  EXPECT_EQ(column_role(U"Корр. счёт"), "id:ACCOUNT");
  EXPECT_EQ(column_role(U"Счёт"), "accounting");
}

// Class 4: tables without a header row and labels in the first column.
TEST(RecallTables, HeaderlessAndLabelled) {
  // A register without a header: its first row is data and is analysed like the others.
  const SheetRows register_rows = SheetRows::of({
      {0, {{0, U"1"}, {1, U"Петров Пётр Петрович"}, {2, U"Экономист"}, {3, U"+7 (901) 111-22-33"}}},
      {1, {{0, U"2"}, {1, U"Сидорова А.В."}, {2, U"Кладовщик"}, {3, U"+7 (902) 111-22-33"}}},
  });
  EXPECT_FALSE(header_row(register_rows));
  const SheetRows labels =
      SheetRows::of({{0, {{0, U"Наименование"}, {1, U"ТСЖ «Берёзка»"}}},
                     {1, {{0, U"Руководитель"}, {1, U"Петров Пётр Петрович"}}}});
  EXPECT_FALSE(header_row(labels));
  // A sheet of labels whose first value the detector does not know is still no table.
  const SheetRows label_sheet =
      SheetRows::of({{0, {{0, U"Наименование"}, {1, U"ПК Медтехника"}}},
                     {1, {{0, U"ИНН"}, {1, U"7707083893"}}},
                     {2, {{0, U"БИК"}, {1, U"044525999"}}},
                     {3, {{0, U"Руководитель"}, {1, U"Петров Пётр Петрович"}}}});
  EXPECT_FALSE(header_row(label_sheet));
  // A header row of titles is still one.
  const SheetRows titled =
      SheetRows::of({{0, {{0, U"ФИО"}, {1, U"Телефон"}}},
                     {1, {{0, U"Петров Пётр Петрович"}, {1, U"+7 (901) 111-22-33"}}}});
  EXPECT_EQ(header_row(titled), 0);

  // Birth dates nobody titled: whole dates beside persons, years spread as ages are. Dates of
  // business (recent, or close together) and dates beside no person stay ordinary.
  auto date_role = [](std::vector<std::u32string> dates, bool persons, bool titled) {
    const std::u32string names[] = {U"Петров Пётр Петрович", U"Сидорова А.В.", U"Иванов И. И.",
                                    U"Кузьмина Ольга Игоревна"};
    std::map<int, std::map<int, std::u32string>> rows;
    if (titled) rows[0] = {{0, U"ФИО"}, {1, U"Отметка"}};
    for (size_t i = 0; i < dates.size(); ++i) {
      rows[static_cast<int>(i) + 1] = {{0, persons ? names[i % 4] : U"Склад № 2"}, {1, dates[i]}};
    }
    rows[static_cast<int>(dates.size()) + 1] = {{0, U"Итого"}, {1, U" "}};
    const SheetRoles roles = roles_for_sheet(SheetRows::of(rows));
    const auto role = roles.roles.find(1);
    return role == roles.roles.end() ? std::string("none") : role->second;
  };
  EXPECT_EQ(date_role({U"01.02.1961", U"15.07.1984", U"3/9/1990"}, true, false), "birth");
  EXPECT_EQ(date_role({U"01.02.1961", U"15.07.1984", U"03.09.1990"}, true, true), "birth");
  EXPECT_EQ(date_role({U"01.02.2024", U"15.07.2025", U"03.09.2023"}, true, false), "none");
  EXPECT_EQ(date_role({U"01.02.1981", U"15.07.1983", U"03.09.1985"}, true, false), "none");
  EXPECT_EQ(date_role({U"01.02.1961", U"15.07.1984", U"03.09.1990"}, false, false), "none");
  EXPECT_EQ(date_role({U"01.02.1961", U"15.07.1984"}, true, false), "none");
  EXPECT_EQ(date_role({U"01.02.1961", U"15.07.1984", U"нет", U"03.09.1990"}, true, false), "none");
  EXPECT_EQ(date_role({U"31.13.1961", U"15.07.1984", U"03.09.1990"}, true, false), "none");

  // CSV (and XLS, through the same units): a label to the left types the value.
  const TableFile csv = load_csv("ИНН;7707083893\nБИК;044525999\nПримечание;текст\n");
  ASSERT_EQ(csv.units.size(), 6u);
  EXPECT_EQ(csv.units[1].role, "id:INN");
  EXPECT_EQ(csv.units[3].role, "id:BIK");
  EXPECT_EQ(csv.units[5].role, "unknown");
  // A name is no label, though "Инна" holds the key "инн".
  EXPECT_EQ(label_role(U"ИНН"), "id:INN");
  EXPECT_EQ(label_role(U"Бондаренко Инна Ефимовна"), "unknown");
  EXPECT_EQ(load_csv("Бондаренко Инна Ефимовна;Слесарь\n").units[1].role, "unknown");
}

}  // namespace
}  // namespace anonymizer
