/*
 * Runs the analysis over text, tables, workbooks and documents and checks the findings it leaves
 * in the session: their places, confidence, norms, links and tokens. Each test adds sources, calls
 * analyze and looks findings up by surface; many then change a choice or add a file and analyze
 * again, because choices and tokens have to outlast a new run. Exclusion rules come from the
 * vault, which here can be told to fail. Since analyze may replace the findings, ids and tokens
 * are copied out before a second run and findings are looked up anew.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/session/session.hpp"
#include "docx_support.hpp"
#include "faulty_vault.hpp"
#include "session_fixture.hpp"
#include "session_internals.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using test_support::Fault;
using test_support::FaultyVault;
using testing::body;
using testing::para;
using testing::row;

const std::string kManyKinds =
    "Директор Иванов Иван Иванович, тел. +7 999 123-45-67, e-mail ivanov@example.ru.\n"
    "ООО «Ромашка», ИНН 7707083893, КПП 773601001, ОГРН 1027700132195.\n"
    "Р/с 40702810900000000001 в банке, БИК 044525225.\n"
    "Карта 4111 1111 1111 1111. Паспорт 45 06 123456. СНИЛС 112-233-445 95.\n"
    "Договор № 15/2024 от 01.02.2024, счёт-фактура № 123.\n"
    "В рамках проекта «Альфа Центр» работы.\n"
    "Адрес: г. Москва, ул. Ленина, д. 1.\n";

// The fixture runs on a vault that can fail on request, so that analysis can be tried with a store
// that does not answer.
class AnalysisTest : public test_support::SessionFixture<FaultyVault> {
 protected:
  // The pointers lead into session.findings and hold until that list changes, so they must not be
  // kept across analyze.
  std::vector<const Finding*> with_surface(std::u32string_view surface) const {
    std::vector<const Finding*> out;
    for (const Finding& f : session.findings) {
      if (f.surface == surface) out.push_back(&f);
    }
    return out;
  }
  // Gives the first match in the order of the findings; a kind narrows the search when several
  // kinds share a surface. With no match it throws, so a missing finding ends the test with its
  // surface named.
  const Finding& one(std::u32string_view surface, std::string_view kind = {}) const {
    for (const Finding& f : session.findings) {
      if (f.surface == surface && (kind.empty() || f.entity_type == kind)) return f;
    }
    throw std::runtime_error("no finding " + u32_to_utf8(surface));
  }

  // Everything analysis may change, as text: findings, token registry, selection memory.
  std::string state() const {
    // The failure and cancellation tests compare this text before and after, so a field left out
    // here could change without being noticed.
    std::ostringstream out;
    for (const Finding& f : session.findings) {
      out << f.id << '|' << f.entity_type << '|' << u32_to_utf8(f.surface) << '|'
          << u32_to_utf8(f.norm) << '|' << f.file_id << '|' << f.sheet << '|' << f.cell << '|'
          << f.start << '|' << f.end << '|' << f.reason << '|' << f.confidence << '|' << f.selected
          << '|' << f.group << '|' << f.token << '|' << f.origin << '|' << f.reserved_token << '|'
          << f.reserved_key << '|' << f.manual << f.continuation << f.overridden << '\n';
    }
    for (const auto& [key, token] : session.token_registry())
      out << key << '=' << token << '\n';
    for (const auto& [key, flag] : session.selection_registry())
      out << key.first << '|' << u32_to_utf8(key.second) << '=' << flag << '\n';
    return out.str();
  }
};

TEST_F(AnalysisTest, ReanalysisKeepsTheUsersChoicesAndEveryToken) {
  // Петров alone under a remarks heading is a weak match: low confidence and not selected. The
  // full name, the phone and the organization serve as strong ones.
  add("people.csv",
      "Примечание;Телефон\nПетров;+7 999 123-45-67\nИванов Иван Иванович;\n"
      "ООО «Ромашка»;\n");
  session.analyze();
  const Finding& low = one(U"Петров");
  ASSERT_EQ(low.confidence, "low");
  EXPECT_FALSE(low.selected);
  session.set_selected(low.id, true);
  session.set_selected(one(U"+7 999 123-45-67").id, false);
  // Tokens are copied as strings, as the next analysis may rebuild the findings they come from.
  const std::string person_token = one(U"Иванов Иван Иванович").token;
  const std::string org_token = one(U"ООО «Ромашка»").token;
  const std::string low_token = one(U"Петров").token;
  EXPECT_FALSE(low_token.empty());

  // The phone now also appears in another file, and the organization moves to it too.
  add("note.txt", "Перезвонить по номеру +7 999 123-45-67, ООО «Ромашка».");
  session.analyze();
  // The choice belongs to the value and not to one place: the phone in note.txt is new, yet it
  // comes up deselected like the one in the table.
  for (const Finding* f : with_surface(U"+7 999 123-45-67")) {
    EXPECT_FALSE(f->selected) << f->file_name;
    EXPECT_EQ(f->token, "");
  }
  EXPECT_EQ(with_surface(U"+7 999 123-45-67").size(), 2u);
  EXPECT_TRUE(one(U"Петров").selected);
  EXPECT_EQ(one(U"Петров").confidence, "low");
  EXPECT_EQ(one(U"Петров").token, low_token);
  EXPECT_EQ(one(U"Иванов Иван Иванович").token, person_token);
  for (const Finding* f : with_surface(U"ООО «Ромашка»"))
    EXPECT_EQ(f->token, org_token);

  // Selecting the phone again brings back the number it had before it was deselected.
  session.set_selected(one(U"+7 999 123-45-67").id, true);
  session.analyze();
  // The registry keeps the number of a value that is switched off, so the phone gets 001 back and
  // not the next free number.
  EXPECT_EQ(one(U"+7 999 123-45-67").token, "[[PHONE_001]]");
  EXPECT_EQ(one(U"Иванов Иван Иванович").token, person_token);
}

TEST_F(AnalysisTest, ExclusionRulesApplyToEveryKindByNormAlone) {
  add("many.txt", kManyKinds);
  session.mode = "full";
  session.analyze();
  std::set<std::string> kinds;
  Json rules = Json::array();
  for (const Finding& f : session.findings) {
    kinds.insert(f.entity_type);
    // A rule is the bare norm without a kind. Here each value found becomes a rule, so the next
    // analysis must leave nothing selected.
    rules.push_back(u32_to_utf8(f.norm));
  }
  EXPECT_GE(kinds.size(), 16u);
  // The stored rule "альфа" also excludes a project of that name in a table.
  rules.push_back("альфа");
  vault->put("suppressions", dumps(rules));
  add("projects.csv", "Проект;Сумма\nАльфа;1\n");

  // The rules are read during the analysis, so storing them changes nothing until this run. It
  // must also deselect values that were selected the first time.
  session.analyze();
  ASSERT_FALSE(session.findings.empty());
  for (const Finding& f : session.findings) {
    EXPECT_FALSE(f.selected) << f.entity_type;
    EXPECT_EQ(f.reason, "локальное правило исключения") << f.entity_type;
    EXPECT_EQ(f.token, "");
  }
  EXPECT_EQ(one(U"Альфа").entity_type, "PROJECT");
}

TEST_F(AnalysisTest, AnUnreadableStoreMeansNoRules) {
  add("many.txt", kManyKinds);
  // The rule is written as the bare digits of the phone in the text. As the read fails, it is not
  // applied and the phone stays selected; the analysis itself still goes through.
  vault->put("suppressions", "[\"79991234567\"]");
  // Every read fails, as a locked keyring's do.
  vault->fail_every(FaultyVault::Call::get, Fault::error("vault-access", "Хранилище недоступно"));
  session.analyze();
  const Finding& phone = one(U"+7 999 123-45-67");
  EXPECT_TRUE(phone.selected);
  EXPECT_NE(phone.reason, "локальное правило исключения");
}

TEST_F(AnalysisTest, StoredRulesThatAreNotAJsonListFailTheAnalysisLeavingFindings) {
  add("many.txt", kManyKinds);
  session.analyze();
  // One choice is made by hand first, so that the comparison would also notice a lost selection.
  session.set_selected(one(U"+7 999 123-45-67").id, false);
  const std::string before = state();
  // In turn: no JSON at all, a list cut short, an object, a list holding a number, and a string
  // with a byte that is not UTF-8. Each must throw and leave the state as it was.
  for (const char* stored : {"не json", "[\"a\", ", "{\"a\": 1}", "[1]", "\"\xFF\""}) {
    vault->put("suppressions", stored);
    EXPECT_ANY_THROW(session.analyze()) << stored;
    EXPECT_EQ(state(), before) << stored;
  }
  // With a proper empty list the analysis works again and the deselected phone has stayed
  // deselected.
  vault->put("suppressions", "[]");
  session.analyze();
  EXPECT_FALSE(one(U"+7 999 123-45-67").selected);
}

// A sheet with the cases that matter for formulas. A2 joins a quoted name with B2 through an
// ampersand, which XML writes as &amp;; A3 is a formula with the name alone; both carry a stored
// result. A4 is plain text that mentions Вектор without its legal form.
Bytes small_workbook() {
  using namespace testing;
  const std::string sheet = worksheet(
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Контрагент</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>Сумма</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"str\"><f>\"ООО «Ромашка»\"&amp;B2</f>"
      "<v>ООО «Ромашка»100</v></c><c r=\"B2\"><v>100</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"str\"><f>\"ООО «Вектор»\"</f><v>ООО «Вектор»</v></c>"
      "<c r=\"B3\"><v>250</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>Оплата Вектор, май</t></is></c></row>");
  // Only the first sheet is replaced; the other parts of the sample book stay and supply the
  // remaining sheets.
  return make_package(with_part(book_parts(), "xl/worksheets/sheet1.xml", sheet));
}

TEST_F(AnalysisTest, WorkbookPassReadsValuesAndFormulas) {
  const std::string file = add("book.xlsx", small_workbook()).file_id;
  const Source& source = session.sources.back();
  EXPECT_EQ(kind_name(source.kind), "xlsx");
  ASSERT_TRUE(source.book && source.prepared_raw);
  EXPECT_EQ(session.sheet_names(file),
            (std::vector<std::string>{"Клиенты", "Скрытый", "Префикс", "Без части"}));
  session.analyze();

  // Each finding becomes one line of sheet, cell, origin, kind, surface and confidence, so one
  // cell can show up twice: A3 is found both in its formula and in its stored value.
  std::vector<std::string> found;
  for (const Finding& f : session.findings) {
    found.push_back(f.sheet.str() + "!" + f.cell + " " + f.origin.str() + " " +
                    f.entity_type.str() + " " + u32_to_utf8(f.surface) + " " + f.confidence.str());
  }
  auto has = [&](const std::string& line) {
    return std::find(found.begin(), found.end(), line) != found.end();
  };
  EXPECT_TRUE(has("Клиенты!A2 formula ORG ООО «Ромашка» low")) << ::testing::PrintToString(found);
  EXPECT_TRUE(has("Клиенты!A3 formula ORG ООО «Вектор» high"));
  EXPECT_TRUE(has("Клиенты!A3 value ORG ООО «Вектор» high"));
  // The prefixed sheet was normalized before loading.
  EXPECT_TRUE(has("Префикс!A2 value ORG ООО Альфа high"));
  // A known organization in a sentence of a plain cell.
  EXPECT_TRUE(has("Клиенты!A4 value ORG Вектор high"));
  for (const Finding& f : session.findings) {
    // The name in this formula is seen but not offered for replacement, because the formula text
    // holds an XML entity; the reason says so. A3 has no entity and keeps high confidence.
    if (f.cell == "A2" && f.origin == "formula") {
      EXPECT_FALSE(f.selected);
      EXPECT_NE(
          f.reason.str().find("; формула содержит XML-кодирование, безопасная замена недоступна"),
          std::string::npos);
    }
    EXPECT_NE(f.cell, "A1");  // the header row is not analyzed
  }
  EXPECT_EQ(session.financial_count(), 2);
  // A text file has no sheets, so the list is empty and not an error.
  EXPECT_EQ(session.sheet_names(add("a.txt", "x").file_id), std::vector<std::string>{});
}

TEST_F(AnalysisTest, TextFindingsCarryTheirLine) {
  add("lines.txt", "Строка без данных\r\n\r\nИНН 7707083893 и тел. +7 999 123-45-67\nконец");
  session.analyze();
  EXPECT_EQ(one(U"7707083893").cell, "line-3");
  // Offsets count characters from the start of the whole text, not of the line: 17 letters and
  // spaces plus \r\n make 19, the blank line brings 21, and «ИНН » takes four more, which gives
  // 25. Lines count from 1, blank ones included.
  EXPECT_EQ(one(U"7707083893").start, 25u);
  EXPECT_EQ(one(U"+7 999 123-45-67").cell, "line-3");
  EXPECT_EQ(one(U"7707083893").sheet, "");
}

// Neighbouring paragraphs are joined into one text so that a value running over their border can
// be found, with a record of where each came from.
TEST(JoinedPlaces, SeparatorsFollowAddressesAndFieldLabels) {
  struct Case {
    std::vector<std::u32string> texts;
    std::u32string joined;
  };
  // A line break is the normal separator and a space stands in for it while an address goes on. A
  // field label such as ИНН or Тел. ends the address, and so does an empty paragraph; a street
  // after that is not joined again. Texts go in untouched: two spaces at the end of «ООО,  » and
  // the separator give three.
  const Case cases[] = {
      {{U"Адрес: г. Москва,", U"ул. Ленина, д. 1", U"ИНН 7707083893"},
       U"Адрес: г. Москва, ул. Ленина, д. 1\nИНН 7707083893"},
      {{U"Адрес: Москва", U"Ленина, 5", U"Тел. 123"}, U"Адрес: Москва Ленина, 5\nТел. 123"},
      {{U"Адрес: Москва", U"", U"ул. Ленина"}, U"Адрес: Москва\n\nул. Ленина"},
      {{U"Адрес: Москва", U"ИНН 1", U"ул. Ленина"}, U"Адрес: Москва\nИНН 1\nул. Ленина"},
      {{U"Получатель: ООО,  ", U"Москва"}, U"Получатель: ООО,   Москва"},
      {{U"Строка", U"ул. Ленина"}, U"Строка\nул. Ленина"},
      {{U"  по адресу : Тверь", U" д. 5 "}, U"  по адресу : Тверь  д. 5 "},
  };
  for (const Case& c : cases) {
    std::vector<Place> places;
    for (const auto& t : c.texts)
      places.push_back({"word/document.xml", "p", t, "value"});
    const JoinedPlaces joined = SessionInternals::_joined_places(places);
    EXPECT_EQ(u32_to_utf8(joined.text), u32_to_utf8(c.joined));
    ASSERT_EQ(joined.ranges.size(), c.texts.size());
    // Each range must cut its own paragraph out of the joined text, without the separator. For
    // «Строка» and «ул. Ленина» the ranges start at 0 and 7, as the line break takes position 6.
    for (size_t i = 0; i < c.texts.size(); ++i) {
      const auto [a, b] = joined.ranges[i];
      EXPECT_EQ(joined.text.substr(a, b - a), c.texts[i]);
    }
  }
}

// Paragraphs are numbered through the whole body, table cells included: the address is p000003 and
// p000004, the project p000006, its repeat p000007, the two cells p000008 and p000009, the
// signature p000010. A paragraph added or moved shifts the cells expected below.
Bytes contract_docx() {
  return testing::package(body(
      para({"Договор поставки"}) +
      para({"ООО «Ромашка», в лице директора Петрова П.П., действующего на основании устава,"}) +
      para({"Адрес: г. Москва,"}) + para({"ул. Ленина, д. 1"}) + para({"ИНН 7707083893"}) +
      para({"Работы ведутся в рамках проекта «Альфа Центр» по графику."}) +
      para({"Сдача этапа Альфа Центр в срок."}) + "<w:tbl>" +
      row({"Поставщик Альфа Центр", "Сумма"}) + "</w:tbl>" + para({"/ Петров П.П. /"})));
}

TEST_F(AnalysisTest, DocumentPassJoinsLinksAndRepeats) {
  add("contract.docx", contract_docx());
  ASSERT_EQ(kind_name(session.sources.back().kind), "docx");
  session.analyze();

  // The address runs over two paragraphs: two findings, the second a continuation.
  std::vector<const Finding*> address;
  for (const Finding& f : session.findings) {
    if (f.entity_type == "ADDRESS" && !f.overridden) address.push_back(&f);
  }
  // Both parts carry the whole address as their surface, while cell, start and end tell which
  // piece lies in which paragraph.
  ASSERT_EQ(address.size(), 2u);
  EXPECT_EQ(address[0]->surface, U"г. Москва, ул. Ленина, д. 1");
  EXPECT_EQ(address[0]->cell, "p000003");
  // «Адрес: » takes seven characters and «г. Москва,» ten, so the first part is 7 to 17 with its
  // comma. The second paragraph belongs to the address in full, 0 to 16.
  EXPECT_EQ(address[0]->start, 7u);
  EXPECT_EQ(address[0]->end, 17u);
  EXPECT_EQ(address[0]->reason, "сущность на нескольких строках");
  EXPECT_FALSE(address[0]->continuation);
  EXPECT_EQ(address[0]->token, "[[ADDRESS_001]]");
  EXPECT_EQ(address[1]->cell, "p000004");
  EXPECT_EQ(address[1]->start, 0u);
  EXPECT_EQ(address[1]->end, 16u);
  EXPECT_TRUE(address[1]->continuation);
  // The token stands once, at the first part; a second one here would put the address into the
  // copy twice.
  EXPECT_EQ(address[1]->token, "");
  EXPECT_EQ(address[1]->surface, address[0]->surface);

  // The declined name in the body takes the norm of the signature, and so its token.
  const Finding& body_name = one(U"Петрова П.П.");
  const Finding* signature = nullptr;
  for (const Finding& f : session.findings) {
    // The signature is looked up by its paragraph, as the surname also occurs in the body in
    // another form.
    if (f.cell == "p000010" && f.entity_type == "PERSON") signature = &f;
  }
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(signature->norm, U"петров п.п.");
  EXPECT_EQ(body_name.norm, U"петров п.п.");
  EXPECT_EQ(body_name.token, signature->token);
  EXPECT_FALSE(body_name.token.empty());

  // The project named once with its label is found again in a later paragraph.
  const Finding& labelled = one(U"Альфа Центр");
  EXPECT_EQ(labelled.cell, "p000006");
  std::vector<std::string> repeats;
  for (const Finding& f : session.findings) {
    // Repeats are recognised by the reason the analysis gives them; the labelled mention has
    // another reason and is left out.
    if (f.reason != "повтор уже найденного проекта") continue;
    repeats.push_back(f.cell);
    EXPECT_EQ(f.token, labelled.token);
  }
  // The table's only row is its header row, which is not searched.
  EXPECT_TRUE(session.sources.back().docx->paragraphs.at(7).header_row);
  EXPECT_EQ(repeats, (std::vector<std::string>{"p000007"}));
}

TEST_F(AnalysisTest, TwoSignaturesWithTheSameInitialsLinkNothing) {
  add("two.docx", testing::package(body(para({"в лице директора Петрова П.П., действующего"}) +
                                        para({"Петров П.П."}) + para({"Петрова П.П."}))));
  session.analyze();
  // The last two paragraphs hold Петров П.П. and Петрова П.П., either of which could be the person
  // named in the first. With two candidates no norm is carried over, so both norms remain.
  std::set<std::u32string> norms;
  for (const Finding& f : session.findings) {
    if (f.entity_type == "PERSON") norms.insert(f.norm);
  }
  EXPECT_EQ(norms, (std::set<std::u32string>{U"петров п.п.", U"петрова п.п."}));
  EXPECT_EQ(one(U"Петрова П.П.").norm, U"петрова п.п.");
}

TEST_F(AnalysisTest, KnownOrganizationIsFoundAgainInOtherFiles) {
  add("clients.csv", "Контрагент;Сумма\nООО «Ромашка»;100\nРомашка;200\n");
  add("letter.txt", "Счёт\nоплачен компанией РОМАШКА в мае; ООО «Ромашка» довольна.");
  add("memo.docx", testing::package(body(para({"Переговоры с Ромашка завершены"}))));
  session.analyze();
  const Finding& origin = one(U"ООО «Ромашка»");
  std::vector<std::string> mentions;
  for (const Finding& f : session.findings) {
    // The name is matched without regard to case, and the finding keeps the spelling of its place.
    // Norm and token come from the full name in the table, so РОМАШКА in the letter is replaced by
    // the same token.
    if (f.reason != "в свободном тексте уже найденный контрагент") continue;
    mentions.push_back(f.file_name.str() + " " + f.cell + " " + u32_to_utf8(f.surface));
    EXPECT_EQ(f.norm, origin.norm);
    EXPECT_EQ(f.token, origin.token);
  }
  // The cell holding only the name and the mention inside the full name are not added again.
  EXPECT_EQ(mentions,
            (std::vector<std::string>{"letter.txt line-2 РОМАШКА", "memo.docx p000001 Ромашка"}));
}

// The forms of one person take the full name's token; which forms share a token does not depend
// on the order of the files, and namesakes' initials join nobody.
TEST_F(AnalysisTest, PersonFormsJoinTheFullNameWhateverTheFileOrder) {
  // The first file has the short forms and the second the full names, so in one of the two orders
  // the initials are read before the name they belong to.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "Исп. Иванов И.И.\nКопия: Петровой А.С.\nКопия: Сидоров С.С.\n"},
      {"b.txt",
       "Договор подписан Ивановым Иваном Ивановичем и Петровой Анной Сергеевной.\n"
       "Сидоров Семён Семёнович и Сидоров Сергей Сергеевич согласны.\n"}};
  // Groups the surfaces that share a token and drops the token itself: numbers may differ with the
  // file order, while the grouping must not.
  auto partition = [&] {
    std::map<std::string, std::set<std::u32string>> by_token;
    for (const Finding& f : session.findings) {
      if (f.entity_type == "PERSON") by_token[f.token].insert(f.surface);
    }
    std::set<std::set<std::u32string>> out;
    for (auto& [token, surfaces] : by_token)
      out.insert(surfaces);
    return out;
  };
  for (const auto& [name, text] : files)
    add(name, text);
  session.analyze();
  const auto forward = partition();
  EXPECT_TRUE(forward.contains({U"Иванов И.И.", U"Ивановым Иваном Ивановичем"}));
  EXPECT_TRUE(forward.contains({U"Петровой А.С.", U"Петровой Анной Сергеевной"}));
  // С.С. fits both Семён Семёнович and Сергей Сергеевич, so this form stays in a group of its own.
  EXPECT_TRUE(forward.contains({U"Сидоров С.С."}));

  session.clear();
  // The same files in reverse order must give the same groups.
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    add(it->first, it->second);
  session.analyze();
  EXPECT_EQ(partition(), forward);
}

// Two companies of one name: a short mention could be either, so it joins neither.
TEST_F(AnalysisTest, ShortMentionOfTwoCompaniesKeepsItsOwnToken) {
  add("letter.txt",
      "Договор с ООО «Техносфера».\nТехносфера готова платить.\nАО «Техносфера» "
      "тоже.\n");
  session.analyze();
  // The surface is compared as a whole, so this is the mention without a legal form and not the
  // name inside either company.
  const Finding& short_mention = one(U"Техносфера");
  EXPECT_NE(short_mention.token, one(U"ООО «Техносфера»").token);
  EXPECT_NE(short_mention.token, one(U"АО «Техносфера»").token);
  EXPECT_NE(one(U"ООО «Техносфера»").token, one(U"АО «Техносфера»").token);
}

TEST_F(AnalysisTest, ManualFragmentSurvivesReanalysisAndOverridesWhatItCovers) {
  // The same name in two rows, A2 and A3, shows that a fragment marked in one cell leaves the
  // other alone.
  const std::string file = add("orgs.csv", "Контрагент\nООО «Ромашка»\nООО «Ромашка»\n").file_id;
  session.analyze();
  EXPECT_EQ(session.add_manual(file, "", "A2", U"«Ромашка»", "CUSTOM"), 1);
  // The fragment lies inside the organization found in A2, so that finding gives way: it is
  // overridden and deselected, while A3 stays selected. Returns the manual finding, or null if it
  // is gone.
  auto check = [&] {
    const Finding* manual = nullptr;
    for (const Finding& f : session.findings) {
      if (f.manual) manual = &f;
      if (f.entity_type != "ORG") continue;
      EXPECT_EQ(f.overridden, f.cell == "A2");
      EXPECT_EQ(f.selected, f.cell != "A2");
    }
    return manual;
  };
  const Finding* manual = check();
  ASSERT_NE(manual, nullptr);
  const std::string id = manual->id;
  EXPECT_EQ(manual->token, "[[CUSTOM_001]]");
  session.analyze();
  // The fragment is looked up again, as the old pointer may not survive the analysis; its id and
  // token must be the same as before.
  manual = check();
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->id, id);
  EXPECT_EQ(manual->token, "[[CUSTOM_001]]");
  // Removing the file drops its fragments at the next analysis.
  session.remove_sources({file});
  session.analyze();
  EXPECT_TRUE(session.findings.empty());
}

TEST_F(AnalysisTest, CancellationAtAnyPointRestoresEverything) {
  // One source of each kind, so that cancelling reaches the text, table, document and workbook
  // passes.
  add("many.txt", kManyKinds);
  add("clients.csv", "Контрагент;Сумма\nООО «Ромашка»;100\nИП Сидоров;200\n");
  add("contract.docx", contract_docx());
  add("book.xlsx", small_workbook());
  session.analyze();
  // A value switched off, one switched on and a manual fragment give the session choices that a
  // cancelled run could lose.
  session.set_selected(one(U"7707083893").id, false);
  session.set_selected(one(U"01.02.2024").id, true);
  const std::string file = session.sources.front().file_id;
  session.add_manual(file, "", "", U"в банке", "CUSTOM");
  const std::string before = state();

  std::vector<std::string> labels;
  int n = 1;
  // Run n is cancelled at its n-th poll, so the point of cancellation moves on by one each time.
  // The loop ends with the first run that finishes in fewer than n polls.
  for (;; ++n) {
    int polls = 0;
    labels.clear();
    try {
      session.analyze(
          [&](int done, int total, const std::string& label) {
            labels.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + label);
          },
          [&] { return ++polls >= n; });
      break;
    } catch (const AnonymizerError& e) {
      ASSERT_EQ(e.code(), "cancelled");
      EXPECT_EQ(e.message(), "Операция отменена");
      // A cancelled run must leave nothing behind. The comparison runs after each cancellation,
      // and the poll number in the message points to the step that failed to undo its work.
      ASSERT_EQ(state(), before) << "cancelled at poll " << n;
    }
  }
  // Sources, cells, paragraphs, units, mention places and the end of linking are all polled.
  EXPECT_GT(n, 40);
  // The list is cleared before each run, so it holds the labels of the one that finished: the
  // count of files done before each file, then the closing line.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"0/4 many.txt", "1/4 clients.csv", "2/4 contract.docx",
                                      "3/4 book.xlsx", "4/4 Анализ завершён"}));
  // The finished run still follows the choices made before all the cancelled ones.
  EXPECT_FALSE(one(U"7707083893").selected);
  EXPECT_TRUE(one(U"01.02.2024").selected);
}

TEST_F(AnalysisTest, OneAuditLineWithoutValues) {
  add("many.txt", kManyKinds);
  session.analyze();
  session.analyze();
  // The log is written into the session's data folder, so it holds the lines of this test's
  // session.
  const std::string log = test_support::read_file(dir / "data" / "app.log");
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // All before the time stamp is compared in full. The fields for file, sheet, cell, kind and
    // confidence hold a dash, so a value or place that slipped into them would fail the test.
    EXPECT_EQ(line.substr(0, line.find(" timestamp=")),
              "operation_id=- file_id=- sheet=- cell=- entity_type=- action=analyze confidence=-");
  }
  // Two analyses leave two lines, one for each run, however many values were found.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace anonymizer
