/*
 * Checks the conversion of recognised page items, given as JSON with text and position, into a CSV
 * table or a DOCX document. Items are first grouped into lines by height on the page and ordered
 * from left to right. A page then counts as a table or as prose: table lines become CSV rows,
 * while prose lines are joined into paragraphs and written as a small DOCX package. The tests
 * follow these stages in order, and the last one opens both results in LibreOffice. Lines hold
 * pointers to their items, so the item list must outlive them.
 */
#include "anonymizer/core/formats/scan/convert.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using json = Json;

// Positions are the top left corner, with y growing down the page, and the tests keep them between
// 0 and 1. The default height of 0.02 matters: two items at the same y share a centre unless a
// test gives another height.
json item(const std::string& text, double x, double y, double width = 0.1, double height = 0.02) {
  return {{"words", json::array()}, {"text", text},     {"x", x},           {"y", y},
          {"width", width},         {"height", height}, {"confidence", 0.9}};
}

json page(std::vector<json> items) {
  return {{"items", items}};
}

std::vector<std::u32string> texts(const ScanLine& line) {
  std::vector<std::u32string> out;
  for (const ScanItem* i : line)
    out.push_back(i->text);
  return out;
}

// Two columns: a name and an amount, three rows under a header.
json ledger(const std::string& extra = "") {
  // The amount at 0.61 is slightly out of line on purpose, so column detection has to tolerate
  // small shifts. The extra text goes into the last name cell, which lets a test add contract
  // wording without changing the layout.
  return page({item("ФИО", 0.1, 0.10), item("Сумма", 0.6, 0.10), item("Иванов И. И.", 0.1, 0.15),
               item("1 200,50", 0.6, 0.15), item("Петров П. П.", 0.1, 0.20),
               item("−300", 0.61, 0.20), item("Сидоров С. С." + extra, 0.1, 0.25),
               item("45%", 0.6, 0.25)});
}

TEST(ScanConvert, ItemsOnOneLevelMakeOneLineFromLeftToRight) {
  // Centres decide the line, not top edges. A at 0.104 with height 0.02 and the taller C at 0.099
  // with height 0.03 are both centred on 0.114, close to B at 0.110. Within a line only x sets the
  // order, so "row3 left" comes first although it sits slightly lower than "row3".
  const std::vector<ScanItem> items =
      scan_items(page({item("B", 0.5, 0.100), item("A", 0.1, 0.104), item("row2", 0.1, 0.2),
                       item("C", 0.8, 0.099, 0.1, 0.03),  // taller, centred on the first line
                       item("row3", 0.3, 0.3), item("row3 left", 0.1, 0.305)}));
  const std::vector<ScanLine> lines = grouped_lines(items);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(texts(lines[0]), (std::vector<std::u32string>{U"A", U"B", U"C"}));
  EXPECT_EQ(texts(lines[1]), (std::vector<std::u32string>{U"row2"}));
  EXPECT_EQ(texts(lines[2]), (std::vector<std::u32string>{U"row3 left", U"row3"}));
}

// The same columns stop being a table once one cell contains contract wording, and three lines in
// a single text column are not a table either. The amounts start at 0.6 and 0.61 but give one
// anchor, 0.6.
TEST(ScanConvert, TablesAreColumnsOfNumbersWithoutContractProse) {
  EXPECT_TRUE(is_table(scan_items(ledger())));
  EXPECT_FALSE(is_table(scan_items(ledger(" НАСТОЯЩИЙ ДОГОВОР"))));
  EXPECT_FALSE(is_table(scan_items(
      page({item("Один абзац", 0.1, 0.1), item("второй", 0.1, 0.2), item("третий", 0.1, 0.3)}))));
  EXPECT_EQ(table_anchors(grouped_lines(scan_items(ledger()))), (std::vector<double>{0.1, 0.6}));
}

TEST(ScanConvert, TableRowsBecomeCsvWithPageSeparators) {
  // The empty middle page adds neither rows nor a separator, yet it still counts, so the next
  // separator names page 3. The last row tests quoting: a field with a semicolon is wrapped in
  // quotes, and quotes already in a field are doubled inside the wrapping pair.
  const json pages = {ledger(), page({}),
                      page({item("Итог", 0.1, 0.1), item("1 500", 0.6, 0.1),
                            item("Всего; с НДС", 0.1, 0.15), item("\"1 800\"", 0.6, 0.15)})};
  const auto [bytes, kind] = convert_pages(pages, "table");
  EXPECT_EQ(kind, "csv");
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF"
            "ФИО;Сумма\nИванов И. И.;1 200,50\nПетров П. П.;−300\nСидоров С. С.;45%\n"
            "Страница 3\nИтог;1 500\n\"Всего; с НДС\";\"\"\"1 800\"\"\"\n");
  // Without a mode: every page a table.
  EXPECT_EQ(convert_pages(json::array({ledger(), ledger()})).second, "csv");
  // A single prose page turns the whole set into a document, and the wording is matched in lower
  // case here as in capitals above. An empty list also gives "docx", so having no pages does not
  // count as all pages being tables.
  EXPECT_EQ(convert_pages(json::array({ledger(), ledger(" настоящий договор")})).second, "docx");
  EXPECT_EQ(convert_pages(json::array()).second, "docx");
}

// Seven items become five paragraphs. The second line continues the first in lower case, and the
// line after a trailing comma is joined as well. A numbered heading, the text after a colon and
// the item far down at 0.60 each start a new paragraph.
TEST(ScanConvert, LinesJoinIntoParagraphsUntilAFreshStart) {
  const std::vector<ScanItem> items = scan_items(page({
      item("Поставщик обязуется передать Покупателю товар в количестве и", 0.1, 0.10),
      item("сроки, указанные в спецификации", 0.1, 0.12),
      item("1. Предмет договора", 0.1, 0.14),
      item("Покупатель:", 0.1, 0.16),
      item("ООО «Лютик»,", 0.1, 0.18),
      item("ИНН 7736207543", 0.1, 0.20),
      item("Далеко внизу", 0.1, 0.60),
  }));
  EXPECT_EQ(document_lines(items),
            (std::vector<std::u32string>{
                U"Поставщик обязуется передать Покупателю товар в количестве и сроки, указанные в "
                U"спецификации",
                U"1. Предмет договора", U"Покупатель:", U"ООО «Лютик», ИНН 7736207543",
                U"Далеко внизу"}));
}

TEST(ScanConvert, DocumentHoldsParagraphsTitlesAndPageBreaks) {
  // The outer list holds pages and each inner list the paragraphs of one page. The texts include
  // an ampersand, angle brackets and apostrophes because they go into XML and must be escaped
  // there.
  const Bytes docx = make_document(
      {{U"Договор поставки", U"Предмет договора & <цена>"}, {U"Реквизиты сторон", U"'кавычки'"}});
  const auto members = read_zip(docx);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "[Content_Types].xml");
  EXPECT_EQ(members[1].first, "_rels/.rels");
  EXPECT_EQ(members[2].first, "word/document.xml");
  const std::string& document = members[2].second;
  EXPECT_NE(document.find("<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Договор "
                          "поставки</w:t>"),
            std::string::npos);
  EXPECT_NE(document.find("<w:r><w:t xml:space=\"preserve\">Предмет договора &amp; "
                          "&lt;цена&gt;</w:t>"),
            std::string::npos);
  EXPECT_NE(document.find("&#x27;кавычки&#x27;"), std::string::npos);
  // The break sits in a paragraph of its own between the two pages. The reader below still reports
  // four paragraphs, so this one is not counted as text.
  EXPECT_NE(document.find("</w:p><w:p><w:r><w:br w:type=\"page\"/></w:r></w:p><w:p>"),
            std::string::npos);
  EXPECT_TRUE(
      document.ends_with("<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" "
                         "w:left=\"1134\"/></w:sectPr></w:body></w:document>"));
  // The program's own reader takes it as a document.
  const DocxFile doc = load_docx(docx);
  ASSERT_EQ(doc.paragraphs.size(), 4u);
  EXPECT_EQ(doc.paragraphs[1].text, U"Предмет договора & <цена>");
  // Dated now, not at the start of the ZIP epoch.
  EXPECT_GT(read_zip_entries(docx)[0].date >> 9, 40);
}

// A table and a page of contract prose converted, then opened by LibreOffice as a recipient
// would: the CSV with its separator and encoding, the DOCX as a text document.
TEST(ScanConvert, ConvertedPagesOpenInLibreOffice) {
  const json table = json::array({ledger()});
  const json prose = json::array(
      {page({item("ДОГОВОР ПОСТАВКИ № 17", 0.1, 0.05, 0.4), item("г. Москва", 0.1, 0.08),
             item("Общество с ограниченной ответственностью «Ромашка», именуемое в дальнейшем", 0.1,
                  0.11, 0.8),
             item("Поставщик, заключили настоящий договор о нижеследующем.", 0.1, 0.13, 0.7),
             item("1. Предмет договора", 0.1, 0.17, 0.3)})});
  // Both conversions and their kinds are checked before the skip below, so this part also runs on
  // machines without LibreOffice. No mode is passed, which leaves the choice between table and
  // prose to the converter.
  const auto [csv, csv_kind] = convert_pages(table);
  const auto [docx, docx_kind] = convert_pages(prose);
  ASSERT_EQ(csv_kind, "csv");
  ASSERT_EQ(docx_kind, "docx");

  if (!test_support::has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  test_support::TempDir dir;
  test_support::write_file(dir / "table.csv", csv);
  test_support::write_file(dir / "prose.docx", docx);
  // A profile inside the temporary directory keeps the run apart from the user's own LibreOffice
  // settings and from an instance that is already open. The cd lets the commands below use
  // relative names for input and output.
  const std::string open = "cd '" + dir.path().string() +
                           "' && soffice -env:UserInstallation=file://" +
                           (dir / "profile").string() + " --headless ";
  // ";" separated, quoted with '"', UTF-8; written back with commas.
  ASSERT_EQ(std::system((open + "--infilter=CSV:59,34,76 --convert-to csv:\"Text - txt - "
                                "csv (StarCalc)\":44,34,76 --outdir out table.csv > /dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(
                (open + "--convert-to txt:Text --outdir out prose.docx > /dev/null 2>&1").c_str()),
            0);
  const std::string cells = test_support::read_file(dir / "out" / "table.csv");
  // The amount is quoted now because its decimal comma clashes with the new separator. Finding it
  // whole shows that the semicolon file was split into the right fields and that "1 200,50" kept
  // its written form.
  EXPECT_NE(cells.find("Иванов И. И.,\"1 200,50\""), std::string::npos) << cells;
  EXPECT_NE(cells.find("Петров П. П.,−300"), std::string::npos) << cells;
  const std::string text = test_support::read_file(dir / "out" / "prose.txt");
  EXPECT_NE(text.find("ДОГОВОР ПОСТАВКИ № 17"), std::string::npos) << text;
  // These words come from two separate items, so finding them on one line with a space between
  // shows that they were joined into one paragraph. The line break required before the heading
  // below shows the opposite: it was not joined to the text above it.
  EXPECT_NE(text.find("именуемое в дальнейшем Поставщик, заключили"), std::string::npos) << text;
  EXPECT_NE(text.find("\n1. Предмет договора"), std::string::npos) << text;
}

}  // namespace
}  // namespace anonymizer
