/*
 * Checks how a user's decisions change the findings of a session: selecting, linking, retyping,
 * excluding, marking fragments or page regions by hand, and the summary that counts the result.
 * Most fixture tests add files, run analyze() and then act on findings by id, since the findings
 * they look up come from that analysis. The shared state is session.findings plus the vault, which
 * holds the exclusion rules between analyses. Refused calls are compared as "code: message" text,
 * and a textual snapshot of the findings taken before and after shows that nothing moved. The last
 * test goes through the command line and reads the printed JSON.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "anonymizer/core/session/session.hpp"
#include "docx_support.hpp"
#include "faulty_vault.hpp"
#include "session_fixture.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::code_of;
using test_support::Fault;
using test_support::FaultyVault;
using test_support::TempDir;
using test_support::write_file;
using testing::body;
using testing::para;

class ReviewTest : public test_support::SessionFixture<FaultyVault> {
 protected:
  // Returns the first match in session order, so a surface that occurs in several files needs
  // file_name to pick one. A missing finding throws instead of returning null, which fails the
  // test with the surface in the message. The result refers into session.findings: copy it if a
  // later call may change that list.
  const Finding& one(std::u32string_view surface, const std::string& file_name = "") const {
    for (const Finding& f : session.findings) {
      if (f.surface == surface && (file_name.empty() || f.file_name == file_name)) return f;
    }
    throw std::runtime_error("no finding " + u32_to_utf8(surface));
  }
  // Flattens the findings to one line each, so a single string comparison notices a changed field,
  // a new or lost finding and a different order. Positions, confidence and reserved_token are not
  // part of the text, so a change in those alone would go unnoticed.
  std::string findings_text() const {
    std::ostringstream out;
    for (const Finding& f : session.findings) {
      out << f.id << '|' << f.entity_type << '|' << u32_to_utf8(f.norm) << '|' << f.selected << '|'
          << f.group << '|' << f.token << '|' << f.reason << '|' << f.overridden << '\n';
    }
    return out.str();
  }
};

TEST_F(ReviewTest, SelectingActsOnTheValueInEveryFile) {
  add("a.txt", "Директор Иванов Иван Иванович подписал.");
  add("b.txt", "Директор Иванов Иван Иванович и директор Петров Пётр Петрович.");
  session.analyze();
  EXPECT_EQ(one(U"Иванов Иван Иванович", "b.txt").token, "[[PERSON_001]]");
  EXPECT_EQ(one(U"Петров Пётр Петрович").token, "[[PERSON_002]]");

  // The id belongs to the finding in a.txt, yet the one in b.txt must follow, because the choice
  // applies to the value. The token is cleared but kept as reserved_token, so [[PERSON_001]] is
  // not handed on and the other person stays [[PERSON_002]].
  session.set_selected(one(U"Иванов Иван Иванович", "a.txt").id, false);
  for (const char* file : {"a.txt", "b.txt"}) {
    EXPECT_FALSE(one(U"Иванов Иван Иванович", file).selected);
    EXPECT_EQ(one(U"Иванов Иван Иванович", file).token, "");
    EXPECT_EQ(one(U"Иванов Иван Иванович", file).reserved_token, "[[PERSON_001]]");
  }
  EXPECT_EQ(one(U"Петров Пётр Петрович").token, "[[PERSON_002]]");
  const std::string before = findings_text();
  // An unknown id is ignored without an error, unlike an unknown file id, which other calls
  // refuse.
  session.set_selected("f9999", true);
  EXPECT_EQ(findings_text(), before);
}

// Linking gives values of one type a common group and token; retyping takes a value out of its
// group again. The ids are copied into strings first, because the findings are looked up anew
// after each change.
TEST_F(ReviewTest, LinkingAndRetyping) {
  add("orgs.txt", "Поставщик ООО «Ромашка», он же АО «Ромашка». Директор Иванов Иван Иванович.");
  session.analyze();
  const std::string full = one(U"ООО «Ромашка»").id;
  const std::string short_form = one(U"АО «Ромашка»").id;
  const std::string person = one(U"Иванов Иван Иванович").id;
  EXPECT_NE(one(U"ООО «Ромашка»").token, one(U"АО «Ромашка»").token);

  const std::string before = findings_text();
  EXPECT_EQ(code_of([&] {
              session.link({full, person});
            }),
            "link: Связать можно только значения одного типа");
  EXPECT_EQ(findings_text(), before);
  session.link({full});  // fewer than two: nothing to do
  // The unknown id does not count, which leaves one value and therefore nothing to link.
  session.link({"f9999", full});
  EXPECT_EQ(findings_text(), before);

  // One of the two is deselected first, to show that linking it with a selected value selects it
  // again. The ids are then passed in reverse order, so the group name proves that the argument
  // order has no influence.
  session.set_selected(short_form, false);
  session.link({short_form, full});
  EXPECT_EQ(one(U"ООО «Ромашка»").group, "link-" + full);  // the first in the session's order
  EXPECT_EQ(one(U"АО «Ромашка»").group, "link-" + full);
  EXPECT_TRUE(one(U"АО «Ромашка»").selected);
  EXPECT_EQ(one(U"АО «Ромашка»").token, one(U"ООО «Ромашка»").token);
  // The equality above would also hold for two empty tokens, so this makes sure that a real one
  // was assigned.
  EXPECT_FALSE(one(U"АО «Ромашка»").token.empty());

  EXPECT_EQ(code_of([&] { session.set_type(full, "COMPANY"); }), "type: Неизвестный тип");
  // Deselected before the change of type, so that the check for selected below proves that
  // set_type itself turns the value on. The new token is [[PERSON_002]] because the director
  // already holds number 001.
  session.set_selected(full, false);
  session.set_type(full, "PERSON");
  const Finding& retyped = one(U"ООО «Ромашка»");
  EXPECT_EQ(retyped.entity_type, "PERSON");
  EXPECT_EQ(retyped.norm, U"ооо ромашка");
  EXPECT_EQ(retyped.group, "");
  EXPECT_TRUE(retyped.selected);
  EXPECT_EQ(retyped.token, "[[PERSON_002]]");
}

// Excluding takes the normalized values of the selected findings, merges them with the stored
// rules and writes the list back sorted. Here the digits come first, then "иванов…", then the
// older "яблоко". The phone was deselected beforehand, so it is not stored.
TEST_F(ReviewTest, ExcludingStoresSortedRulesAndDeselects) {
  add("a.txt", "ИНН 7707083893, директор Иванов Иван Иванович, тел. +7 999 123-45-67.");
  session.analyze();
  vault->put("suppressions", "[\"яблоко\"]");
  session.set_selected(one(U"+7 999 123-45-67").id, false);
  session.suppress_selected();
  EXPECT_EQ(vault->get("suppressions"), "[\"7707083893\", \"иванов иван иванович\", \"яблоко\"]");
  for (const Finding& f : session.findings) {
    EXPECT_FALSE(f.selected);
    EXPECT_EQ(f.token, "");
    // Compares two conditions, so it checks both directions: the excluded values carry the rule's
    // reason, and the phone, which was merely deselected, must not carry it.
    EXPECT_EQ(f.reason == "локальное правило исключения", f.entity_type != "PHONE");
  }
  // Nothing selected: nothing to store.
  vault->put("suppressions", "[]");
  session.suppress_selected();
  EXPECT_EQ(vault->get("suppressions"), "[]");

  // A store that cannot be written leaves the findings as they were.
  session.set_selected(one(U"+7 999 123-45-67").id, true);
  const std::string before = findings_text();
  // From here each put fails, which shows the order suppress_selected has to keep: the rules must
  // be stored before the findings are touched. Otherwise values would look excluded without a rule
  // to back them.
  vault->fail_every(FaultyVault::Call::put, Fault::error("vault-access", "Хранилище недоступно"));
  EXPECT_EQ(code_of([&] { session.suppress_selected(); }), "vault-access: Хранилище недоступно");
  EXPECT_EQ(findings_text(), before);
}

// A value chosen again after its exclusion stays chosen through a new analysis (a sheet choice,
// a clean-up switch); the other values the rules cover stay excluded, and excluding it again
// lets the rule win once more.
TEST_F(ReviewTest, AChoiceMadeAfterAnExclusionSurvivesReanalysis) {
  add("a.txt", "ИНН 7707083893, директор Иванов Иван Иванович, тел. +7 999 123-45-67.");
  session.analyze();
  session.suppress_selected();
  session.set_selected(one(U"Иванов Иван Иванович").id, true);
  // The rule for this person is still in the vault, so the new analysis meets both the rule and
  // the later choice. The choice has to win for this value only; the tax number stays excluded.
  session.analyze();
  EXPECT_TRUE(one(U"Иванов Иван Иванович").selected);
  EXPECT_FALSE(one(U"Иванов Иван Иванович").token.empty());
  EXPECT_FALSE(one(U"7707083893").selected);

  session.set_selected(one(U"7707083893").id, false);
  session.suppress_selected();
  session.analyze();
  EXPECT_FALSE(one(U"Иванов Иван Иванович").selected);
  EXPECT_EQ(one(U"Иванов Иван Иванович").token, "");
}

// A fragment is matched word by word: letter case and the kind or amount of white space between
// the words do not matter. The match may run over a line break inside a CSV cell or over the
// border between two DOCX paragraphs.
TEST_F(ReviewTest, ManualFragmentsFollowWordsOverLinesAndParagraphs) {
  const std::string csv =
      add("t.csv", "Примечание;Сумма\n\"Поставка от Ромашка\r\nПлюс\";100\n").file_id;
  const std::string docx =
      add("d.docx", testing::package(body(para({"Поставщик Ромашка"}) + para({"плюс и партнёры"}) +
                                          para({"Ромашка   Плюс"}))))
          .file_id;
  session.analyze();

  EXPECT_EQ(session.add_manual(csv, "", "", U" ромашка  плюс ", "ORG"), 1);
  // Copied by value, because the next add_manual changes session.findings and a reference might no
  // longer be valid. The start of 12 counts the characters of "Поставка от " inside the cell.
  const Finding in_cell = one(U"Ромашка\r\nПлюс");
  EXPECT_EQ(in_cell.cell, "A2");
  EXPECT_EQ(in_cell.start, 12u);
  EXPECT_TRUE(in_cell.manual);
  EXPECT_EQ(in_cell.reason, "указано вручную");
  EXPECT_EQ(in_cell.confidence, "high");
  EXPECT_EQ(in_cell.norm, U"ромашка плюс");

  EXPECT_EQ(session.add_manual(docx, "", "", U"Ромашка Плюс", "ORG"), 2);
  // Two matches give three findings: the one that crosses a paragraph border is split into a head
  // and a continuation. The head holds the whole surface and the token, while the continuation
  // covers "плюс" at 0 to 4 with an empty token, so the replacement is not written twice. The
  // pointers are used only before the next add_manual.
  std::vector<const Finding*> parts;
  for (const Finding& f : session.findings) {
    if (f.file_id == docx && f.manual) parts.push_back(&f);
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->surface, U"Ромашка\nплюс");
  EXPECT_EQ(parts[0]->cell, "p000001");
  EXPECT_EQ(parts[0]->start, 10u);
  EXPECT_FALSE(parts[0]->continuation);
  EXPECT_EQ(parts[1]->cell, "p000002");
  EXPECT_EQ(parts[1]->start, 0u);
  EXPECT_EQ(parts[1]->end, 4u);
  EXPECT_TRUE(parts[1]->continuation);
  EXPECT_EQ(parts[1]->token, "");
  EXPECT_EQ(parts[2]->cell, "p000003");
  // One value, one token, whatever white space the document used.
  EXPECT_EQ(parts[0]->token, in_cell.token);
  EXPECT_EQ(parts[2]->token, in_cell.token);

  // Limited to one paragraph, the words broken over two are not found.
  EXPECT_EQ(session.add_manual(docx, "word/document.xml", "p000003", U"ромашка плюс", "CUSTOM"), 1);
  EXPECT_EQ(code_of([&] {
              session.add_manual(docx, "word/document.xml", "p000001", U"ромашка плюс", "CUSTOM");
            }),
            "manual: Фрагмент не найден. Проверьте текст и область поиска.");
}

// The fragment overlaps only the tail of the detected phone number, and that is enough: the whole
// detected value is overridden, deselected and loses its token.
TEST_F(ReviewTest, ManualFragmentInATextOverridesADetectedValue) {
  const std::string file = add("a.txt", "Первая строка\nЗвонить +7 999 123-45-67 вечером").file_id;
  session.analyze();
  EXPECT_EQ(session.add_manual(file, "", "", U"123-45-67 вечером", "CUSTOM"), 1);
  const Finding& phone = one(U"+7 999 123-45-67");
  EXPECT_TRUE(phone.overridden);
  EXPECT_FALSE(phone.selected);
  EXPECT_EQ(phone.token, "");
  const Finding& manual = one(U"123-45-67 вечером");
  EXPECT_EQ(manual.cell, "");
  // Counted from the start of the text, as the empty cell implies: 13 characters and a line break
  // make 14, "Звонить " makes 22, and "+7 999 " makes 29.
  EXPECT_EQ(manual.start, 29u);
  EXPECT_EQ(manual.token, "[[CUSTOM_001]]");
}

TEST_F(ReviewTest, RefusedManualFragmentsChangeNothing) {
  const std::string file = add("a.txt", "ИНН 7707083893").file_id;
  session.analyze();
  const std::string before = findings_text();
  struct Case {
    std::string file;
    std::u32string fragment;
    std::string kind;
    std::string expected;
  };
  // The second row has a fragment that does occur, but an unknown kind, and gets the same message
  // as blank text. The last row shows that an unknown file is reported under its own code.
  const Case cases[] = {
      {file, U"  \n ", "CUSTOM", "manual: Укажите текст фрагмента"},
      {file, U"ИНН", "COMPANY", "manual: Укажите текст фрагмента"},
      {file, U"КПП", "CUSTOM", "manual: Фрагмент не найден. Проверьте текст и область поиска."},
      {file, U"7707083893", "CUSTOM",
       "manual: Фрагмент не найден. Проверьте текст и область поиска."},
      {"file-99", U"ИНН", "CUSTOM", "file: Файл не найден"},
  };
  for (const Case& c : cases) {
    // The number does occur in the file, but the text has a single line, so limiting the search to
    // line-9 is what makes this case fail.
    const std::string cell = c.fragment == U"7707083893" ? "line-9" : "";
    EXPECT_EQ(code_of([&] { session.add_manual(c.file, "", cell, c.fragment, c.kind); }),
              c.expected);
    EXPECT_EQ(findings_text(), before);
  }
  // Pattern characters in the fragment are taken literally.
  EXPECT_EQ(code_of([&] { session.add_manual(file, "", "", U"ИНН.*", "CUSTOM"); }),
            "manual: Фрагмент не найден. Проверьте текст и область поиска.");
}

// An empty answer means that the rectangle is accepted. The far edge may pass 1 by a rounding
// error: 0.5 + 0.500005 = 1.000005 is accepted, 0.2 + 0.80002 = 1.00002 is not. A zero width or a
// negative origin counts as outside the page, while a missing or non-numeric side is a malformed
// region.
TEST(RegionRefusal, RectanglesMustLieWithinThePage) {
  struct Case {
    const char* region;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"x": 0.5, "y": 0, "width": 0.500005, "height": 1})", ""},
      {R"({"x": 0.5, "y": 0, "width": 0.51, "height": 0.2})",
       "Область должна находиться внутри страницы"},
      {R"({"x": 0, "y": 0.2, "width": 0.3, "height": 0.80002})",
       "Область должна находиться внутри страницы"},
      {R"({"x": -0.1, "y": 0, "width": 0.3, "height": 0.3})",
       "Область должна находиться внутри страницы"},
      {R"({"x": 0.1, "y": 0, "width": 0, "height": 0.3})",
       "Область должна находиться внутри страницы"},
      {R"({"x": 0.1, "y": 0, "width": "0.2", "height": 0.3})", "Неверная область"},
      {R"({"x": 0.1, "y": 0, "height": 0.3})", "Неверная область"},
      {R"([0.1, 0, 0.2, 0.3])", "Неверная область"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_region_refusal(Json::parse(c.region)), c.refusal) << c.region;
}

TEST_F(ReviewTest, RegionsNeedAScannedPage) {
  const std::string file = add("a.txt", "текст").file_id;
  EXPECT_EQ(code_of([&] {
              session.add_region(file, 0, Json::parse(R"({"x":0,"y":0,"width":1,"height":1})"));
            }),
            "visual-region: Выберите страницу PDF или изображения");
  // The region is an empty object, yet the answer is about the file, so the file is looked up
  // before the region is judged.
  EXPECT_EQ(code_of([&] { session.add_region("file-99", 0, Json::object()); }),
            "file: Файл не найден");
}

TEST_F(ReviewTest, SummaryAndFinancialCounts) {
  const std::string file =
      add("t.csv", "ФИО;Сумма;Комментарий\nИванов Иван Иванович;100;Петров\nСидоров;;x\n").file_id;
  session.analyze();
  // The loop walks session.findings while set_selected runs, so it relies on that call leaving the
  // list in place. Starting with nothing selected makes the counts below depend only on the
  // choices made here.
  for (const Finding& f : session.findings)
    session.set_selected(f.id, false);
  EXPECT_EQ(session.summary(),
            "Будет заменено:\n0\nФинансовые ячейки: 1\nЧисел с коэффициентом: 0\n"
            "Выбрано для замены финансовых ячеек: 0\nНизкая уверенность, без замены: 1");

  session.set_selected(one(U"Иванов Иван Иванович").id, true);
  session.set_selected(one(U"Сидоров").id, true);
  // The key is file id, sheet and column counted from zero, so 1 means "Сумма". The column has one
  // number, 100, and an empty cell, which is why the summary counts one scaled number and one
  // financial cell.
  session.numeric_factors[{file, "", 1}] = "2";
  EXPECT_EQ(session.summary(),
            "Будет заменено:\nФИО: 2\nФинансовые ячейки: 1\nЧисел с коэффициентом: 1\n"
            "Выбрано для замены финансовых ячеек: 0\nНизкая уверенность, без замены: 1");

  // A selected fragment in the money cell: it is counted, and its number is no longer scaled.
  session.add_manual(file, "", "B2", U"100", "CUSTOM");
  EXPECT_EQ(session.financial_selected_count(), 1);
  const std::string summary = session.summary();
  EXPECT_NE(summary.find("\nПользовательский тип: 1\nФинансовые ячейки: 1\n"
                         "Чисел с коэффициентом: 0\nВыбрано для замены финансовых ячеек: 1\n"),
            std::string::npos)
      << summary;
}

// One readable and one unsupported file go in together. The errors must go to stderr, since stdout
// is parsed as a whole and has to stay valid JSON even when the status is 1.
TEST(FindingsCommand, PrintsSourcesFindingsAndSummary) {
  TempDir dir;
  const auto a = write_file(dir / "a.txt", "Директор Иванов Иван Иванович, ИНН 7707083893.");
  const auto bad = write_file(dir / "b.odt", "x");
  const auto r = test_support::run_cli("--memory-vault --data-dir '" + (dir / "data").string() +
                                       "' findings '" + a.string() + "' '" + bad.string() + "'");
  // The findings of the readable file are printed; the status says that one file failed.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Поддерживаются XLS, XLSX, CSV, DOCX и TXT"), std::string::npos);
  const Json out = Json::parse(r.out);
  ASSERT_EQ(out.at("sources").size(), 1u);
  EXPECT_EQ(out.at("sources")[0].at("name"), "a.txt");
  const Json& findings = out.at("findings");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].at("entity_type"), "PERSON");
  EXPECT_EQ(findings[0].at("surface"), "Иванов Иван Иванович");
  EXPECT_EQ(findings[0].at("token"), "[[PERSON_001]]");
  EXPECT_EQ(findings[0].at("cell"), "line-1");
  EXPECT_EQ(findings[1].at("norm"), "7707083893");
  std::vector<std::string> keys;
  // The keys are compared as a list, so their printed order is checked as well as their names.
  // Adding, renaming or moving a field in the output breaks this test.
  for (const auto& [key, value] : findings[0].items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "entity_type", "surface", "norm", "file_name", "sheet",
                                      "cell", "start", "end", "reason", "confidence", "selected",
                                      "token", "origin", "manual", "continuation", "overridden"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the lines after the type counts are left open.
  EXPECT_EQ(out.at("summary").get<std::string>().rfind("Будет заменено:\nФИО: 1\nИНН: 1\n", 0), 0u);
}

}  // namespace
}  // namespace anonymizer
