#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using testing::book_parts;
using testing::make_package;
using testing::with_part;

Json counts(std::initializer_list<std::pair<const char*, int>> items) {
  Json j = Json::object();
  for (const auto& [k, v] : items)
    j[k] = v;
  return j;
}

TEST(Integrity, CountTokensInOrderOfFirstAppearance) {
  const Json c = count_tokens({U"[[ORG_002]] и [[PERSON_001]]", U"", U"[[ORG_002]] [[org_003]]"});
  EXPECT_EQ(c.dump(), R"({"[[ORG_002]]":2,"[[PERSON_001]]":1})");
}

TEST(Integrity, UnchangedCopyReportsFourLines) {
  const Json expected = counts({{"[[PERSON_001]]", 2}});
  const Diff d = token_diff(expected, expected);
  EXPECT_FALSE(critical(d));
  EXPECT_EQ(report_text(d),
            "Токенов в снимке: 2\nНайдено: 2\nОтсутствует: 0\nРасхождений со снимком нет.");
}

TEST(Integrity, MissingAndExtraTokens) {
  const Diff d =
      token_diff(counts({{"[[ORG_001]]", 2}, {"[[PERSON_001]]", 1}}),
                 counts({{"[[PERSON_001]]", 3}, {"[[ORG_999]]", 1}, {"[[ORG_001]]", 1}}));
  EXPECT_TRUE(critical(d));
  EXPECT_EQ(d.tokens_expected, 3);
  EXPECT_EQ(d.tokens_found, 5);
  EXPECT_EQ(d.tokens_missing, std::vector<std::string>{"[[ORG_001]]"});
  EXPECT_EQ(d.tokens_extra,
            (std::vector<std::string>{"[[PERSON_001]]", "[[PERSON_001]]", "[[ORG_999]]"}));
  EXPECT_EQ(report_text(d),
            "Токенов в снимке: 3\nНайдено: 5\nОтсутствует: 1\nНет токенов: [[ORG_001]]\n"
            "Дополнительные или неизвестные токены: 3 — [[PERSON_001]], [[PERSON_001]], "
            "[[ORG_999]]\n"
            "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.");
}

TEST(Integrity, ReportListsEveryKindOfChange) {
  Diff d;
  d.financial_changes = {{"Лист", "C2", "Сумма", "1000", "1001"}, {"Лист", "C3", "", "5", ""}};
  d.formula_changes = {"Лист!E2"};
  d.sheet_changed = d.structure_changed = d.document_structure_changed = true;
  d.layout_changed = {"A", "B"};
  d.part_changes = {"xl/styles.xml"};
  d.text_changed = {"Лист!A2", "B7"};
  EXPECT_EQ(report_text(d),
            "Токенов в снимке: 0\nНайдено: 0\nОтсутствует: 0\n"
            "Финансовые значения изменены:\nСумма: 1000 → 1001\nC3: 5 → \n"
            "Изменены формулы: Лист!E2\nИзменён состав или порядок листов.\n"
            "Изменён состав ячеек.\nИзменена структура документа.\n"
            "Изменены параметры листов: A, B\nИзменены части книги: xl/styles.xml\n"
            "Текст с токенами изменён: Лист!A2, B7\n"
            "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.");
}

class XlsxCompare : public ::testing::Test {
 protected:
  Bytes copy = make_package(book_parts());
  Json financial =
      Json::array({{{"sheet", "Клиенты"}, {"cell", "C2"}, {"header", "Сумма"}, {"value", "1000"}}});
  Json snapshot;
  std::vector<Occurrence> records = {
      {"book.xlsx", "Клиенты", "A2", "Иванов Иван", "Иванов Иван", "", "", "text"},
      {"book.xlsx", "Клиенты", "E2", "C2*2", "C2*2", "formula", "", "text"}};

  void SetUp() override {
    snapshot = integrity::loads(integrity::dumps(
        snapshot_xlsx(copy, financial, capture_xlsx_view(copy).snapshot["tokens"])));
  }
  Diff compare(const testing::Parts& parts) {
    return compare_xlsx(snapshot, make_package(parts), records);
  }
};

TEST_F(XlsxCompare, StoredSnapshotEqualsAFreshCaptureOfTheSameCopy) {
  const Diff d = compare_xlsx(snapshot, copy, records);
  EXPECT_FALSE(critical(d)) << report_text(d);
  EXPECT_EQ(snapshot["sheets"], Json({"Клиенты", "Скрытый", "Префикс", "Без части"}));
  EXPECT_EQ(snapshot["formulas"]["Клиенты!E2"], "C2*2");
  EXPECT_TRUE(snapshot["parts"].contains("xl/theme/theme1.xml"));
  EXPECT_EQ(snapshot["cells"]["Без части"], Json::array());
}

TEST_F(XlsxCompare, WorkbookChanges) {
  std::string sheet1 = testing::kSheet1;
  // A value change is not a layout change; a style change is.
  std::string value = sheet1;
  value.replace(value.find("<v>1000</v>"), 11, "<v>1001</v>");
  Diff d = compare(with_part(book_parts(), "xl/worksheets/sheet1.xml", value));
  EXPECT_TRUE(d.layout_changed.empty());
  ASSERT_EQ(d.financial_changes.size(), 1u);
  EXPECT_EQ(d.financial_changes[0].after, "1001");

  std::string style = sheet1;
  style.replace(style.find("<c r=\"C5\">"), 10, "<c r=\"C5\" s=\"2\">");
  EXPECT_EQ(compare(with_part(book_parts(), "xl/worksheets/sheet1.xml", style)).layout_changed,
            std::vector<std::string>{"Клиенты"});

  std::string workbook = testing::kWorkbookXml;
  const std::string first = "<sheet name=\"Клиенты\" sheetId=\"1\" r:id=\"rId1\"/>";
  workbook.erase(workbook.find(first), first.size());
  workbook.insert(workbook.find("</sheets>"), first);
  d = compare(with_part(book_parts(), "xl/workbook.xml", workbook));
  EXPECT_TRUE(d.sheet_changed);
  EXPECT_EQ(d.part_changes, std::vector<std::string>{"xl/workbook.xml"});

  d = compare(
      with_part(book_parts(), "xl/theme/theme1.xml", "<a:theme xmlns:a=\"urn:a\" name=\"X\"/>"));
  EXPECT_EQ(d.part_changes, std::vector<std::string>{"xl/theme/theme1.xml"});

  std::string formula = sheet1;
  formula.replace(formula.find("<f>C2*2</f>"), 11, "<f>C2*3</f>");
  d = compare(with_part(book_parts(), "xl/worksheets/sheet1.xml", formula));
  EXPECT_EQ(d.formula_changes, std::vector<std::string>{"Клиенты!E2"});
  EXPECT_TRUE(d.text_changed.empty());  // records of formulas are compared as formulas
}

TEST_F(XlsxCompare, DeletedRowChangesTheCellSetAndMovesTexts) {
  std::string sheet1 = testing::kSheet1;
  const size_t a = sheet1.find("<row r=\"2\">");
  const size_t b = sheet1.find("<row r=\"3\"");
  std::string deleted = sheet1.substr(0, a) + sheet1.substr(b);
  const Diff d = compare(with_part(book_parts(), "xl/worksheets/sheet1.xml", deleted));
  EXPECT_TRUE(d.structure_changed);
  EXPECT_EQ(d.text_changed, std::vector<std::string>{"Клиенты!A2"});
  EXPECT_EQ(d.formula_changes, std::vector<std::string>{"Клиенты!E2"});
  ASSERT_EQ(d.financial_changes.size(), 1u);
  EXPECT_EQ(d.financial_changes[0].after, "");
}

TEST(Integrity, DocxParagraphAddedChangesTheStructure) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  auto docx = [&](const std::string& body) {
    return make_package({{"[Content_Types].xml", "<Types/>"},
                         {"word/document.xml",
                          "<w:document " + w + "><w:body>" + body + "</w:body></w:document>"}});
  };
  const std::string p1 = "<w:p><w:r><w:t>Подписал [[PERSON_001]]</w:t></w:r></w:p>";
  const Bytes written = docx(p1);
  const DocxFile doc = load_docx(written);
  Json structure = Json::object();
  for (const auto& [part, hash] : doc.structure)
    structure[part] = hash;
  const Json snapshot = integrity::loads(integrity::dumps({{"kind", "docx"},
                                                           {"cleanup", false},
                                                           {"structure_version", 2},
                                                           {"structure", structure},
                                                           {"paragraphs", 1},
                                                           {"tokens", {{"[[PERSON_001]]", 1}}}}));
  const std::vector<Occurrence> records = {{"a.docx", "word/document.xml", "p000001",
                                            "Подписал Иванов", "Подписал [[PERSON_001]]", "", "[]",
                                            "docx-nodes"}};
  EXPECT_FALSE(critical(compare_docx(snapshot, written, records)));
  const Diff added =
      compare_docx(snapshot, docx(p1 + "<w:p><w:r><w:t>новый</w:t></w:r></w:p>"), records);
  EXPECT_TRUE(added.document_structure_changed);
  EXPECT_TRUE(added.text_changed.empty());
  const Diff edited = compare_docx(
      snapshot, docx("<w:p><w:r><w:t>Подписала [[PERSON_001]]</w:t></w:r></w:p>"), records);
  EXPECT_FALSE(edited.document_structure_changed);
  EXPECT_EQ(edited.text_changed, std::vector<std::string>{"абзац 1"});
}

TEST(Integrity, StoredFormIsSortedWithTextAsIs) {
  const Json snap = {{"tokens", Json::object()}, {"kind", "txt"}, {"lines", 2}, {"имя", "ё"}};
  EXPECT_EQ(integrity::dumps(snap), R"({"kind": "txt", "lines": 2, "tokens": {}, "имя": "ё"})");
  EXPECT_EQ(integrity::loads(integrity::dumps(snap))["имя"], "ё");
}

}  // namespace
}  // namespace anonymizer
