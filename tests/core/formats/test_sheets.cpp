// A workbook reduced to some of its sheets: refusals, formulas that read dropped sheets, the
// workbook's own lists, the parts left out, and the session's sheet choice.
#include "anonymizer/core/formats/xlsx/sheets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "session_fixture.hpp"
#include "sheets_support.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;

using namespace anonymizer::testing;
using test_support::code_of;

const std::string kNeedsSheet =
    "sheet-dependency: Формула выбранного листа использует исключённую вкладку. Включите "
    "связанный лист или сохраните текущие значения ссылок.";
const std::string kNoCachedValue =
    "sheet-dependency: У связанной формулы нет сохранённого результата. Откройте исходный файл в "
    "Excel, пересчитайте и сохраните его.";
const std::string kPivot =
    "sheet-dependency: Выбор части листов со сводными таблицами пока недоступен. Выберите все "
    "листы.";
const std::string kNoSheet = "sheet-selection: Выберите хотя бы один существующий лист";

std::string member(const Bytes& package, const std::string& name) {
  Bytes out;
  if (!read_zip_member(package, name, out)) return "<absent>";
  return out;
}

std::vector<std::string> member_names(const Bytes& package) {
  std::vector<std::string> names;
  for (const auto& [name, content] : read_zip(package))
    names.push_back(name);
  return names;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Elements with the local name, anywhere in the tree.
void collect(const XmlElement& e, const std::string& local, std::vector<const XmlElement*>& out) {
  const size_t brace = e.tag.rfind('}');
  if ((brace == std::string::npos ? e.tag : e.tag.substr(brace + 1)) == local) out.push_back(&e);
  for (const XmlElement& c : e.children)
    collect(c, local, out);
}

std::vector<XmlElement> elements(const Bytes& package, const std::string& part,
                                 const std::string& local) {
  std::vector<const XmlElement*> found;
  const XmlElement root = parse_xml_tree(member(package, part));
  collect(root, local, found);
  std::vector<XmlElement> out;
  for (const XmlElement* e : found)
    out.push_back(*e);
  return out;
}

std::string attr(const XmlElement& e, const std::string& name) {
  for (const auto& [key, value] : e.attrs) {
    if (key == name) return value;
  }
  return "<none>";
}

const Cell* find_cell(const Book& book, const std::string& sheet, const std::string& ref) {
  for (const Cell& c : book.cells) {
    if (c.sheet == sheet && c.ref == ref) return &c;
  }
  return nullptr;
}

// Five sheets; the summary's A1 holds the formula under test.
Bytes months_book(const std::string& formula) {
  return make_package(sheets_book({
      {"Сводка", "<row r=\"1\"><c r=\"A1\"><f>" + formula + "</f><v>1</v></c></row>"},
      {"Янв", "<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>"},
      {"Фев", "<row r=\"2\"><c r=\"B2\"><v>2</v></c></row>"},
      {"Мар", "<row r=\"2\"><c r=\"B2\"><v>3</v></c></row>"},
      {"Прочее", ""},
  }));
}

TEST(SheetSelection, FormulasThatReadADroppedSheet) {
  const struct {
    const char* formula;  // as stored, escaped
    std::vector<std::string> kept;
    bool refused;
  } cases[] = {
      {"Фев!B2*2", {"Сводка", "Янв"}, true},
      {"'Фев'!B2", {"Сводка", "Янв"}, true},
      // Another letter case names the same sheet.
      {"фев!B2", {"Сводка", "Янв"}, true},
      {"'ФЕВ'!B2", {"Сводка", "Янв"}, true},
      {"IF(A2&gt;0, Фев!B2, 0)", {"Сводка", "Янв"}, true},
      {"Фев&#33;B2", {"Сводка", "Янв"}, true},
      // A range of sheets reads every sheet between its ends, in workbook order.
      {"SUM('Янв:Мар'!B2)", {"Сводка", "Янв", "Мар"}, true},
      {"SUM(Янв:Мар!B2)", {"Сводка", "Янв", "Мар"}, true},
      {"SUM('Мар:Янв'!B2)", {"Сводка", "Янв", "Мар"}, true},
      {"SUM('Янв:Мар'!B2)", {"Сводка", "Янв", "Фев", "Мар"}, false},
      {"Янв!B2+Мар!B2", {"Сводка", "Янв", "Мар"}, false},
      {"SUM(B1:B9)", {"Сводка"}, false},
      // A doubled apostrophe is one apostrophe of the name.
      {"'Фев''s'!B2", {"Сводка", "Янв"}, false},
  };
  for (const auto& c : cases) {
    const Bytes book = months_book(c.formula);
    EXPECT_EQ(code_of([&] { select_xlsx(book, c.kept); }), c.refused ? kNeedsSheet : "ok")
        << c.formula;
  }
}

TEST(SheetSelection, RefusalsOfTheChoice) {
  const Bytes book = months_book("Фев!B2");
  const Bytes pivot = make_package(sheets_book({
      {"Данные", "", "",
       "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
           "pivotTable\" Target=\"../pivotTables/pivotTable1.xml\"/>"},
      {"Прочее", ""},
  }));
  const Bytes uncached = make_package(sheets_book({
      {"Сводка", "<row r=\"1\"><c r=\"A1\"><f>Фев!B2</f></c></row>"},
      {"Фев", ""},
  }));
  const Bytes not_zip = "нет";
  // A member whose compressed data is damaged.
  Bytes damaged = book;
  for (const ZipEntry& e : read_zip_entries(book)) {
    if (e.name == "docProps/app.xml") damaged[e.data_offset + e.comp_size / 2] ^= 0x55;
  }
  const struct {
    const char* what;
    const Bytes& package;
    std::vector<std::string> names;
    bool freeze;
    std::string expected;
  } cases[] = {
      {"no sheet", book, {}, false, kNoSheet},
      {"unknown sheet", book, {"Сводка", "Апр"}, false, kNoSheet},
      {"names compare exactly", book, {"сводка"}, false, kNoSheet},
      {"empty name", book, {""}, false, kNoSheet},
      {"formula, no freezing", book, {"Сводка"}, false, kNeedsSheet},
      {"formula without a cached value", uncached, {"Сводка"}, true, kNoCachedValue},
      {"pivot table on a kept sheet", pivot, {"Данные"}, true, kPivot},
      {"damaged member", damaged, {"Сводка"}, true, "xlsx-zip: Файл не является книгой XLSX"},
      {"not a package",
       not_zip,
       {"Сводка"},
       true,
       "xlsx-zip: Файл не является пакетом документа (ZIP)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of([&] { select_xlsx(c.package, c.names, c.freeze); }), c.expected) << c.what;
  }
}

TEST(SheetSelection, FreezingKeepsTheLastValues) {
  const Bytes book = make_package(sheets_book({
      {"Сводка",
       "<row r=\"1\"><c r=\"A1\" s=\"4\"><f>Фев!B2*2</f><v>10</v></c>"
       "<c r=\"B1\" t=\"str\"><f>Фев!A1</f><v>Иванов &amp; сын</v></c>"
       "<c r=\"C1\"><f>Янв!B2</f><v>7</v></c></row>"
       "<row r=\"2\"><c r=\"A2\" t=\"str\"><f t=\"shared\" ref=\"A2:A3\" si=\"0\">Фев!A2</f>"
       "<v> Петров</v></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>Сидоров</v></c></row>"},
      {"Янв", "<row r=\"2\"><c r=\"B2\"><v>7</v></c></row>"},
      {"Фев", "<row r=\"1\">" + inline_cell("A1", "Иванов &amp; сын") + "</row>"},
  }));
  EXPECT_EQ(code_of([&] { select_xlsx(book, {"Сводка", "Янв"}); }), kNeedsSheet);
  const Bytes out = select_xlsx(book, {"Сводка", "Янв"}, true);
  const Book loaded = load_book(out);
  ASSERT_EQ(loaded.sheet_names, (std::vector<std::string>{"Сводка", "Янв"}));

  const Cell* number = find_cell(loaded, "Сводка", "A1");
  ASSERT_TRUE(number);
  EXPECT_FALSE(number->formula);
  EXPECT_EQ(number->text, U"10");
  EXPECT_EQ(number->style, "4");
  // String results become inline strings; the cells of a shared formula go with it.
  for (const auto& [ref, text] : std::vector<std::pair<std::string, std::u32string>>{
           {"B1", U"Иванов & сын"}, {"A2", U" Петров"}, {"A3", U"Сидоров"}}) {
    const Cell* cell = find_cell(loaded, "Сводка", ref);
    ASSERT_TRUE(cell) << ref;
    EXPECT_FALSE(cell->formula) << ref;
    EXPECT_EQ(cell->kind, "inline") << ref;
    EXPECT_EQ(cell->text, text) << ref;
  }
  const Cell* kept = find_cell(loaded, "Сводка", "C1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->formula, U"Янв!B2");
  const std::string sheet = member(out, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(has(sheet, "<c r=\"B1\" t=\"inlineStr\"><is><t>Иванов &amp; сын</t></is></c>"))
      << sheet;
  EXPECT_TRUE(has(sheet, "<t xml:space=\"preserve\"> Петров</t>")) << sheet;
}

TEST(SheetSelection, WorkbookListsFollowTheKeptSheets) {
  BookExtras extras;
  extras.workbook_tail =
      "<definedNames>"
      "<definedName name=\"Итог\" localSheetId=\"2\">Третий!$A$1</definedName>"
      "<definedName name=\"Второй\" localSheetId=\"1\">Третий!$B$1</definedName>"
      "<definedName name=\"Ссылка\">Второй!$A$1</definedName>"
      "<definedName name=\"Далеко\" localSheetId=\"7\">Первый!$A$1</definedName>"
      "<definedName name=\"Общий\">Первый!$A$1:$B$2</definedName>"
      "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">Первый!$A$1</definedName>"
      "</definedNames><calcPr calcId=\"191029\"/>"
      "<pivotCaches><pivotCache cacheId=\"1\" r:id=\"rIdP\"/></pivotCaches>";
  extras.workbook_rels = "<Relationship Id=\"rIdP\" Type=\"" + kDocRelType +
                         "pivotCacheDefinition\" Target=\"pivotCache/pivotCacheDefinition1.xml\"/>";
  const Bytes book =
      make_package(sheets_book({{"Первый", ""}, {"Второй", ""}, {"Третий", ""}}, extras));
  const Bytes out = select_xlsx(book, {"Первый", "Третий"});

  std::vector<std::string> names;
  for (const XmlElement& e : elements(out, "xl/workbook.xml", "definedName"))
    names.push_back(attr(e, "name") + "@" + attr(e, "localSheetId"));
  EXPECT_EQ(names, (std::vector<std::string>{"Итог@1", "Общий@<none>", "_xlnm.Print_Area@0"}));
  for (const XmlElement& view : elements(out, "xl/workbook.xml", "workbookView")) {
    EXPECT_EQ(attr(view, "activeTab"), "0");
    EXPECT_EQ(attr(view, "firstSheet"), "0");
  }
  EXPECT_TRUE(elements(out, "xl/workbook.xml", "pivotCaches").empty());
  EXPECT_EQ(elements(out, "xl/workbook.xml", "calcPr").size(), 1u);
  const std::string workbook = member(out, "xl/workbook.xml");
  EXPECT_TRUE(workbook.starts_with("<?xml")) << workbook;
  EXPECT_TRUE(has(workbook, "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">"))
      << workbook;
  EXPECT_TRUE(has(workbook, "r:id=\"rId3\"")) << workbook;
}

TEST(SheetSelection, FirstKeptSheetIsShownWhenAllKeptAreHidden) {
  const Bytes book = make_package(sheets_book(
      {{"Видимый", ""}, {"Скрытый", "", "hidden"}, {"Очень скрытый", "", "veryHidden"}}));
  const Bytes out = select_xlsx(book, {"Скрытый", "Очень скрытый"});
  std::vector<std::string> states;
  for (const XmlElement& s : elements(out, "xl/workbook.xml", "sheet"))
    states.push_back(attr(s, "name") + ":" + attr(s, "state"));
  EXPECT_EQ(states, (std::vector<std::string>{"Скрытый:<none>", "Очень скрытый:veryHidden"}));
  EXPECT_TRUE(load_book(out).hidden_sheets == std::set<std::string>{"Очень скрытый"});
}

TEST(SheetSelection, PartsOfDroppedSheetsAreLeftOut) {
  BookExtras extras;
  extras.workbook_tail = "<pivotCaches><pivotCache cacheId=\"1\" r:id=\"rIdP\"/></pivotCaches>";
  extras.workbook_rels =
      "<Relationship Id=\"rIdC\" Type=\"" + kDocRelType +
      "calcChain\" Target=\"calcChain.xml\"/><Relationship Id=\"rIdP\" Type=\"" + kDocRelType +
      "pivotCacheDefinition\" Target=\"pivotCache/pivotCacheDefinition1.xml\"/>"
      "<Relationship Id=\"rIdL\" Type=\"" +
      kDocRelType + "hyperlink\" Target=\"https://example.invalid/\" TargetMode=\"External\"/>";
  const std::string type = "application/xml";
  for (const char* part :
       {"/xl/calcChain.xml", "/xl/pivotCache/pivotCacheDefinition1.xml",
        "/xl/pivotCache/pivotCacheRecords1.xml", "/xl/drawings/drawing1.xml",
        "/xl/drawings/drawing2.xml", "/xl/pivotTables/pivotTable1.xml", "/xl/media/image1.png"}) {
    extras.overrides +=
        "<Override PartName=\"" + std::string(part) + "\" ContentType=\"" + type + "\"/>";
  }
  const std::string rels_decl = "<Relationships xmlns=\"" + kPackageRelNs + "\">";
  extras.parts = {
      {"xl/calcChain.xml",
       "<calcChain xmlns=\"" + kMainNs + "\"><c r=\"A1\" i=\"2\"/></calcChain>"},
      {"xl/pivotCache/pivotCacheDefinition1.xml", "<pivotCacheDefinition/>"},
      {"xl/pivotCache/_rels/pivotCacheDefinition1.xml.rels",
       rels_decl + "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
           "pivotCacheRecords\" Target=\"pivotCacheRecords1.xml\"/></Relationships>"},
      {"xl/pivotCache/pivotCacheRecords1.xml", "<pivotCacheRecords/>"},
      {"xl/pivotTables/pivotTable1.xml", "<pivotTableDefinition/>"},
      {"xl/pivotTables/_rels/pivotTable1.xml.rels",
       rels_decl + "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
           "pivotCacheDefinition\" Target=\"../pivotCache/pivotCacheDefinition1.xml\"/>"
           "</Relationships>"},
      {"xl/drawings/drawing1.xml", "<wsDr/>"},
      {"xl/drawings/drawing2.xml", "<wsDr/>"},
      {"xl/drawings/_rels/drawing2.xml.rels",
       rels_decl + "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
           "image\" Target=\"/xl/media/image1.png\"/></Relationships>"},
      {"xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"customXml/orphan.xml", "<orphan/>"},
  };
  const Bytes book = make_package(sheets_book(
      {{"Итоги", "", "",
        "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
            "drawing\" Target=\"../drawings/drawing1.xml\"/>"},
       {"Сводная", "", "",
        "<Relationship Id=\"rId1\" Type=\"" + kDocRelType +
            "pivotTable\" Target=\"../pivotTables/pivotTable1.xml\"/><Relationship Id=\"rId2\" "
            "Type=\"" +
            kDocRelType + "drawing\" Target=\"../drawings/./drawing2.xml\"/>"}},
      extras));
  const Bytes out = select_xlsx(book, {"Итоги"});

  EXPECT_EQ(member_names(out),
            (std::vector<std::string>{
                "[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "xl/workbook.xml",
                "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                "xl/worksheets/_rels/sheet1.xml.rels", "xl/drawings/drawing1.xml"}));
  // Every member left is deflated; the kept sheet is as it was.
  for (const ZipEntry& e : read_zip_entries(out))
    EXPECT_EQ(e.method, 8) << e.name;
  EXPECT_EQ(member(out, "xl/worksheets/sheet1.xml"), member(book, "xl/worksheets/sheet1.xml"));

  std::vector<std::string> overrides;
  for (const XmlElement& e : elements(out, "[Content_Types].xml", "Override"))
    overrides.push_back(attr(e, "PartName"));
  EXPECT_EQ(overrides,
            (std::vector<std::string>{"/xl/workbook.xml", "/xl/styles.xml", "/docProps/app.xml",
                                      "/xl/worksheets/sheet1.xml", "/xl/drawings/drawing1.xml"}));
  EXPECT_EQ(elements(out, "[Content_Types].xml", "Default").size(), 2u);
  std::vector<std::string> rels;
  for (const XmlElement& e : elements(out, "xl/_rels/workbook.xml.rels", "Relationship"))
    rels.push_back(attr(e, "Id"));
  EXPECT_EQ(rels, (std::vector<std::string>{"rId1", "rIdS", "rIdL"}));
  EXPECT_TRUE(
      member(out, "xl/_rels/workbook.xml.rels").find("<Relationships xmlns=\"" + kPackageRelNs) !=
      std::string::npos);

  // The application properties name the kept sheet alone.
  const std::string app = member(out, "docProps/app.xml");
  EXPECT_TRUE(
      has(app,
          "<TitlesOfParts><vt:vector size=\"1\" baseType=\"lpstr\"><vt:lpstr>Итоги</vt:lpstr>"
          "</vt:vector></TitlesOfParts>"))
      << app;
  EXPECT_TRUE(has(app, "<vt:i4>1</vt:i4>")) << app;
  EXPECT_NO_THROW(load_book(out));
}

TEST(SheetSelection, EverySheetGivesTheNormalizedInput) {
  // The fixture's third sheet is written with a prefix, which normalization removes.
  const Bytes book = make_package(book_parts());
  const Bytes normalized = normalize_xlsx(book);
  ASSERT_NE(normalized, book);
  EXPECT_EQ(select_xlsx(book, {"Без части", "Префикс", "Скрытый", "Клиенты", "Клиенты"}),
            normalized);
}

TEST(SheetSelection, PrefixesOfOtherNamespacesStay) {
  const Bytes book = make_package(with_part(
      sheets_book(
          {{"Один", "<row r=\"1\"><c r=\"A1\"><f>Два!A1</f><v>5</v></c></row>"}, {"Два", ""}}),
      "xl/worksheets/sheet1.xml",
      "<worksheet xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
          "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
          "xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\" "
          "mc:Ignorable=\"x14ac\"><sheetData><row r=\"1\" x14ac:dyDescent=\"0.25\"><c r=\"A1\">"
          "<f>Два!A1</f><v>5</v></c></row></sheetData></worksheet>"));
  const std::string sheet = member(select_xlsx(book, {"Один"}, true), "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(has(sheet, "mc:Ignorable=\"x14ac\"")) << sheet;
  EXPECT_TRUE(has(sheet, "<row r=\"1\" x14ac:dyDescent=\"0.25\"><c r=\"A1\"><v>5</v></c></row>"))
      << sheet;
}

TEST(SheetSelection, RewrittenPartsUseTheUsualPrefixes) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  Parts parts = sheets_book({{"Один", ""}, {"Два", ""}});
  parts = with_part(parts, "xl/workbook.xml",
                    decl + "<workbook xmlns=\"" + kMainNs + "\" xmlns:rel=\"" + kRelNs +
                        "\"><sheets><sheet name=\"Один\" sheetId=\"1\" rel:id=\"rId1\"/>"
                        "<sheet name=\"Два\" sheetId=\"2\" rel:id=\"rId2\"/></sheets></workbook>");
  parts = with_part(parts, "xl/_rels/workbook.xml.rels",
                    decl + "<p:Relationships xmlns:p=\"" + kPackageRelNs +
                        "\"><p:Relationship Id=\"rId1\" Type=\"" + kDocRelType +
                        "worksheet\" Target=\"worksheets/sheet1.xml\"/><p:Relationship "
                        "Id=\"rId2\" Type=\"" +
                        kDocRelType +
                        "worksheet\" Target=\"worksheets/sheet2.xml\"/></p:Relationships>");
  const Bytes out = select_xlsx(make_package(parts), {"Один"});
  EXPECT_TRUE(has(member(out, "xl/workbook.xml"),
                  "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
                      "\"><sheets><sheet name=\"Один\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"))
      << member(out, "xl/workbook.xml");
  EXPECT_TRUE(has(member(out, "xl/_rels/workbook.xml.rels"),
                  "<Relationships xmlns=\"" + kPackageRelNs + "\"><Relationship Id=\"rId1\""))
      << member(out, "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(load_book(out).sheet_names, std::vector<std::string>{"Один"});
}

// A copy that an office program reads: the reduced, frozen workbook converts, and its first
// sheet shows the kept values.
TEST(SheetSelection, OfficeProgramOpensTheFrozenWorkbook) {
  if (!test_support::has_soffice()) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  const Bytes book = make_package(sheets_book({
      {"Сводка",
       "<row r=\"1\"><c r=\"A1\"><f>Фев!A1*2</f><v>84</v></c>"
       "<c r=\"B1\" t=\"str\"><f>Фев!B1</f><v>Иванов</v></c></row>"},
      {"Фев", "<row r=\"1\"><c r=\"A1\"><v>42</v></c>" + inline_cell("B1", "Иванов") + "</row>"},
      {"Мар", "<row r=\"1\">" + inline_cell("A1", "Март") + "</row>"},
  }));
  test_support::TempDir dir;
  const fs::path in =
      test_support::write_file(dir / "reduced.xlsx", select_xlsx(book, {"Сводка", "Мар"}, true));
  const std::string cmd =
      "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir '" +
      (dir / "out").string() + "' '" + in.string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string csv = test_support::read_file(dir / "out" / "reduced.csv");
  EXPECT_TRUE(csv.starts_with("84,Иванов")) << csv;
}

// ---- the session's sheet choice ----

using SheetChoice = test_support::SessionFixture<>;

Bytes three_sheet_book() {
  return make_package(sheets_book({
      {"Лист1", inn_rows("7707083893")},
      {"Лист2", inn_rows("7736207543", "<c r=\"B2\"><f>Лист3!A2</f><v>1</v></c>")},
      {"Лист3", inn_rows("500100732259")},
  }));
}

std::set<std::string> finding_sheets(const Session& session) {
  std::set<std::string> sheets;
  for (const Finding& f : session.findings)
    sheets.insert(f.sheet);
  return sheets;
}

TEST_F(SheetChoice, FindingsOfOtherSheetsAreDropped) {
  Source& source = add("книга.xlsx", three_sheet_book());
  const std::string id = source.file_id;
  session.analyze();
  ASSERT_EQ(finding_sheets(session), (std::set<std::string>{"Лист1", "Лист2", "Лист3"}));

  session.set_sheets(id, {"Лист1", "Лист3"});
  EXPECT_EQ(finding_sheets(session), (std::set<std::string>{"Лист1", "Лист3"}));
  EXPECT_EQ(session.sheet_names(id), (std::vector<std::string>{"Лист1", "Лист2", "Лист3"}));
  const Source& reduced = session.sources.front();
  EXPECT_EQ(reduced.selected_sheets, (std::set<std::string>{"Лист1", "Лист3"}));
  ASSERT_TRUE(reduced.book);
  EXPECT_EQ(reduced.book->sheet_names, (std::vector<std::string>{"Лист1", "Лист3"}));
  ASSERT_TRUE(reduced.sheet_raw);
  EXPECT_EQ(load_book(*reduced.sheet_raw).sheet_names, reduced.book->sheet_names);

  session.analyze();
  EXPECT_EQ(finding_sheets(session), (std::set<std::string>{"Лист1", "Лист3"}));
}

TEST_F(SheetChoice, RefusedChoiceLeavesTheSourceAsItWas) {
  Source& source = add("книга.xlsx", three_sheet_book());
  const std::string id = source.file_id;
  session.set_sheets(id, {"Лист1", "Лист2", "Лист3"});
  session.analyze();
  const Source before = session.sources.front();
  const size_t findings = session.findings.size();

  EXPECT_EQ(code_of([&] { session.set_sheets(id, {"Лист2"}); }), kNeedsSheet);
  EXPECT_EQ(code_of([&] { session.set_sheets(id, {"Лист4"}); }), kNoSheet);
  const Source& after = session.sources.front();
  EXPECT_EQ(after.sheet_raw, before.sheet_raw);
  EXPECT_EQ(after.prepared_raw, before.prepared_raw);
  EXPECT_EQ(after.selected_sheets, before.selected_sheets);
  EXPECT_EQ(after.book, before.book);
  EXPECT_EQ(session.findings.size(), findings);

  // Freezing lets the sheet go without the one it reads.
  session.set_sheets(id, {"Лист2"}, true);
  EXPECT_EQ(finding_sheets(session), (std::set<std::string>{"Лист2"}));

  Source& text = add("письмо.txt", "ИНН: 7707083893");
  EXPECT_EQ(code_of([&] { session.set_sheets(text.file_id, {"Лист1"}); }),
            "sheet-selection: Выбор листов доступен для Excel");
}

}  // namespace
}  // namespace anonymizer
