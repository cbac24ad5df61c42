// Rendering and building DOCX and XLSX copies: only the selected places change, the document's
// structure and every untouched member stay, metadata is removed, and what the text analysis
// does not cover reaches the review.
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/dictionary.hpp"
#include "session_fixture.hpp"
#include "session_internals.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using testing::Parts;

using test_support::code_of;

// Packs small DOCX and XLSX packages in memory, marks findings in a session by hand and checks the
// resulting copies at three depths: the text the loaders read back, the raw member bytes, and the
// records and snapshot kept for restoration. The order is add, then mark, then _render or
// build_copy. Tests that need only the rendered file call _render through internals; those that
// look at the review, the dictionary or the log go through build_copy, whose callback receives the
// items that remain. Aliases and copy names are checked at the end on plain values, without a
// session.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
// Title and creator both contain the stem of the same surname, so one search for that stem finds a
// leftover of either property.
const std::string kCore =
    kDecl +
    "<cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<dc:title>Договор с Ивановым</dc:title><dc:creator>Иванов Иван</dc:creator>"
    "</cp:coreProperties>";
const std::string kApp =
    kDecl +
    "<Properties "
    "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Microsoft Office Word</Application><Company>ООО «Ромашка»</Company>"
    "</Properties>";
const std::string kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The body is inserted as it is, so callers pass well-formed markup. Both prefixes the tests use,
// w and wp, are bound here, since a namespace-aware parser rejects an unbound one.
std::string document(const std::string& body) {
  return kDecl + "<w:document xmlns:w=\"" + kW +
         "\" xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
         "<w:body>" +
         body + "<w:sectPr/></w:body></w:document>";
}

// Gives each string a run of its own, bold at even indexes and italic at odd ones, so the
// formatting shows which run a text ended up in. xml:space keeps leading spaces such as the one
// before a first name. The strings are not escaped.
std::string para(const std::vector<std::string>& runs) {
  std::string out = "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr>";
  for (size_t i = 0; i < runs.size(); ++i) {
    out += "<w:r><w:rPr>" + std::string(i % 2 ? "<w:i/>" : "<w:b/>") +
           "</w:rPr><w:t xml:space=\"preserve\">" + runs[i] + "</w:t></w:r>";
  }
  return out + "</w:p>";
}

// Without metadata both docProps members are absent, which leaves a test about warnings with just
// the ones its own body and file name cause.
Bytes docx(const std::string& body, bool metadata = true) {
  Parts parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", "<Relationships/>"},
      {"word/document.xml", document(body)},
      {"word/styles.xml", "<w:styles xmlns:w=\"" + kW + "\"/>"},
      {"word/_rels/document.xml.rels", "<Relationships/>"},
  };
  if (metadata) {
    parts.push_back({"docProps/core.xml", kCore});
    parts.push_back({"docProps/app.xml", kApp});
  }
  return testing::make_package(parts);
}

// The result of the read is dropped, so a caller cannot tell an absent member from an empty one.
Bytes member(const Bytes& package, const std::string& name) {
  Bytes out;
  read_zip_member(package, name, out);
  return out;
}

// Names of the members whose local records differ between two packages.
std::vector<std::string> changed_members(const Bytes& a, const Bytes& b) {
  // Looks only at the names in a: one that b lacks counts as changed, while one that only b has is
  // not listed. Whole local records are compared, so a member that was packed again into other
  // bytes counts as changed even if its content is equal.
  const auto before = local_slices(a);
  const auto after = local_slices(b);
  std::vector<std::string> names;
  for (const auto& [name, slice] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != slice) names.push_back(name);
  }
  return names;
}

struct RenderTest : test_support::SessionFixture<> {
  fs::path out = dir / "Копии";

  // start and end count code points in the text of the place, with end exclusive. In the first
  // test the name follows a word of 8 letters and a space and is 20 characters long, so it runs
  // from 9 to 29.
  void mark(const Source& s, const std::string& sheet, const std::string& cell, size_t start,
            size_t end, const std::string& kind, std::u32string surface,
            const std::string& origin = "value") {
    Finding f;
    // Adding the current number of findings gives each new one its own id as long as findings are
    // only appended.
    f.id = "f" + std::to_string(9000 + session.findings.size());
    f.entity_type = kind;
    // norm has to be copied before the next line moves surface away; in the other order it would
    // be taken from a moved-from string.
    f.norm = surface;
    f.surface = std::move(surface);
    f.file_id = s.file_id;
    f.file_name = s.name;
    f.sheet = sheet;
    f.cell = cell;
    f.start = start;
    f.end = end;
    f.origin = origin;
    session.findings.push_back(std::move(f));
    // Findings of one type and norm share a token: the XLSX test marks the same person in A2 and
    // E3 and gets [[PERSON_001]] in both.
    session.assign_tokens();
  }
  // Accepts whatever the review lists, for tests that are about the written copy or an error and
  // not about the review.
  static bool yes(const std::vector<RemainingItem>&) { return true; }
};

TEST_F(RenderTest, DocxNameSplitOverRunsIsReplacedWithTheStructureAndMetadataGone) {
  const Bytes source =
      docx(para({"Директор ", "Иванов", " Иван Иванович", " подписал договор"}) + para({"Итог"}));
  const Source& s = add("Договор.docx", source);
  mark(s, "word/document.xml", "p000001", 9, 29, "PERSON", U"Иванов Иван Иванович");

  const BuildResult result = session.build_copy(out, yes);
  const Bytes copy = read_file(result.outputs.at(0));
  const DocxFile written = load_docx(copy);
  EXPECT_EQ(written.paragraphs.at(0).text, U"Директор [[PERSON_001]] подписал договор");
  // The structure must come out equal although the paragraph now reads differently: it describes
  // the build-up of the document and not its text, and returned files are matched by it.
  EXPECT_EQ(written.structure, s.docx->structure);
  // The token lands in the first run of the name; the following run is emptied, the runs stay.
  const std::string xml = member(copy, "word/document.xml");
  // para made run 1 italic and run 2 bold, so the formatting in front of each text element proves
  // where the token went and which run was emptied.
  EXPECT_NE(xml.find("<w:i/></w:rPr><w:t xml:space=\"preserve\">[[PERSON_001]]</w:t>"),
            std::string::npos);
  EXPECT_NE(xml.find("<w:b/></w:rPr><w:t xml:space=\"preserve\"></w:t>"), std::string::npos);
  EXPECT_EQ(
      changed_members(source, copy),
      (std::vector<std::string>{"docProps/app.xml", "docProps/core.xml", "word/document.xml"}));
  for (const char* part : {"docProps/core.xml", "docProps/app.xml"}) {
    const std::string text = member(copy, part);
    for (const char* value : {"Иванов", "Договор с", "Ромашка"})
      EXPECT_EQ(text.find(value), std::string::npos) << part << " " << value;
  }

  Database db = load_db(SealedDictionaries(vault, session.root).get(result.operation_id));
  // The text of all four runs is kept as a JSON list. The paragraph text alone would no longer
  // tell where one run ended and the next began.
  const auto nodes =
      db.query("SELECT sheet, cell, original_raw FROM occurrences WHERE value_type = 'docx-nodes'");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0],
            (Database::Row{"word/document.xml", "p000001",
                           R"(["Директор ", "Иванов", " Иван Иванович", " подписал договор"])"}));
  const auto packages =
      db.query("SELECT file_name, sheet FROM occurrences WHERE token = 'package' ORDER BY sheet");
  EXPECT_EQ(packages, (std::vector<Database::Row>{{"Договор.docx", "docProps/app.xml"},
                                                  {"Договор.docx", "docProps/core.xml"}}));
  const Json snapshot = session.operation_details(result.operation_id).at("files")[0];
  EXPECT_EQ(snapshot.at("kind"), "docx");
  EXPECT_EQ(snapshot.at("structure_version"), 2);
  EXPECT_EQ(snapshot.at("paragraphs"), 2);
  EXPECT_EQ(snapshot.at("cleanup"), false);
  EXPECT_EQ(snapshot.at("tokens").dump(), R"({"[[PERSON_001]]":1})");
  EXPECT_NE(read_file(dir / "data" / "app.log")
                .find("operation_id=- file_id=- sheet=- cell=p000001 entity_type=PERSON "
                      "action=mask confidence=high"),
            std::string::npos);
}

TEST_F(RenderTest, DocxParagraphThatIsGoneIsRefused) {
  const Source& s = add("Договор.docx", docx(para({"Текст"})));
  // The document has a single paragraph, p000001, so this finding points at nothing. Rendering
  // must stop, because going on would leave a chosen value unreplaced without notice.
  mark(s, "word/document.xml", "p000009", 0, 5, "CUSTOM", U"Текст");
  EXPECT_EQ(code_of([&] { internals(session)._render(s, dir.path()); }),
            "docx-paragraph: Абзац DOCX больше не найден");
}

TEST_F(RenderTest, WarningsReachTheReviewAndStopABuildWithoutOne) {
  const std::string picture =
      "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Рисунок 1\" "
      "descr=\"Фото паспорта\"/></wp:inline></w:drawing></w:r></w:p>";
  // Two warnings are expected and each has its own cause: the surname in the file name and the
  // descr text of the drawing. The package has no metadata that could add to them.
  add("Иванов_договор.docx", docx(para({"Обычный текст"}) + picture, false));
  EXPECT_EQ(code_of([&] { session.build_copy(out); }),
            "package-review: В документе есть непроверенные вложения, ссылки или скрытые данные. "
            "Откройте проверку в приложении перед сохранением копии.");
  // The refused build must not leave an operation behind.
  EXPECT_EQ(session.operations().size(), 0u);

  std::vector<RemainingItem> seen;
  const BuildResult result = session.build_copy(out, [&](const auto& items) {
    seen = items;
    return true;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].entity_type, "PACKAGE");
  EXPECT_EQ(seen[0].surface,
            U"Имя файла или листа содержит потенциально чувствительные данные. Переименуйте их "
            U"перед передачей.");
  EXPECT_EQ(seen[0].cell, "Имена");
  EXPECT_EQ(seen[1].surface, U"Описание или альтернативный текст объекта не обезличен");
  EXPECT_EQ(seen[1].cell, "word/document.xml");
  for (const RemainingItem& item : seen) {
    EXPECT_TRUE(item.package_warning);
    EXPECT_FALSE(item.excluded);
    EXPECT_EQ(item.confidence, "low");
    EXPECT_EQ(item.file_name, "Иванов_договор.docx");
  }
  EXPECT_NE(result.summary.find("Непроверенные части документа — 2."), std::string::npos);
}

TEST_F(RenderTest, PlainFileNamesGiveNoNameWarning) {
  const Source& s = add("Отчёт_за_май.docx", docx(para({"Текст"}), false));
  // The source bytes are scanned as if they were the finished copy. With a neutral name, no
  // metadata and no drawing there is nothing to report.
  EXPECT_EQ(internals(session)._scan_copy(s, s.raw).size(), 0u);
}

TEST_F(RenderTest, XlsxChangesOnlyTheSelectedCellsAndKeepsSharedFormulaCells) {
  const Parts parts = testing::with_part(testing::book_parts(), "docProps/app.xml", kApp);
  const Bytes source = testing::make_package(parts);
  const Source& s = add("Отчёт.XLSX", source);
  // Both findings cover characters 0 to 11, the whole name with its space. That is all of A2, but
  // E3 goes on with a company name, which has to stay after the token.
  mark(s, "Клиенты", "A2", 0, 11, "PERSON", U"Иванов Иван");
  mark(s, "Клиенты", "E3", 0, 11, "PERSON", U"Иванов Иван");

  const RenderedCopy copy = internals(session)._render(s, dir.path());
  // The name keeps the upper-case extension of the source, and at this stage the file still ends
  // in .partial.
  EXPECT_EQ(copy.path.filename(), "Отчёт__обезличено.XLSX.partial");
  const Bytes written = read_file(copy.path);
  // Compared with the package the workbook was read from (its namespaces normalized).
  EXPECT_EQ(changed_members(*s.prepared_raw, written),
            (std::vector<std::string>{"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}));
  const Book before = load_book(s.prepared_raw.value_or(s.raw));
  const Book after = load_book(written);
  const auto index = cell_index(after);
  // Each source cell is looked up in the copy by sheet and reference, so the test covers the
  // untouched cells as well as the two marked ones.
  for (const Cell& c : before.cells) {
    const std::u32string& now = after.cells.at(index.at({c.sheet, c.ref})).text;
    if (c.sheet == "Клиенты" && c.ref == "A2") {
      EXPECT_EQ(now, U"[[PERSON_001]]");
    } else if (c.sheet == "Клиенты" && c.ref == "E3") {
      EXPECT_EQ(now, U"[[PERSON_001]] ООО \"Вектор\"");
    } else {
      EXPECT_EQ(now, c.text) << c.sheet.str() << "!"
                             << c.ref;  // A3 shares A2's string and keeps it
    }
  }

  std::map<std::string, Occurrence> records;
  for (const Occurrence& r : copy.payload.records)
    records[r.cell] = r;
  // Two findings give three records. E3 defines the formula that E4 shares, so once E3 is replaced
  // by text E4 has to be rewritten too, and its old element must be stored to be put back later.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.at("A2").value_type, "text");
  EXPECT_EQ(records.at("E3").value_type, "xlsx-formula-cell");
  EXPECT_NE(records.at("E3").original_raw.find("<f t=\"shared\" ref=\"E3:E4\" si=\"0\">"),
            std::string::npos);
  // The other cell of the shared formula is written out with its own text.
  EXPECT_EQ(records.at("E4").value_type, "xlsx-formula-cell");
  EXPECT_EQ(records.at("E4").original, records.at("E4").anonymized);
  EXPECT_EQ(records.at("E4").original, "ООО Ромашка Иванов");
  EXPECT_EQ(records.at("E4").original_raw.rfind("<c r=\"E4\"", 0), 0u);
  EXPECT_EQ(copy.payload.snapshot.at("kind"), "xlsx");
  // The token is counted once for A2 and once for E3.
  EXPECT_EQ(copy.payload.snapshot.at("tokens").dump(), R"({"[[PERSON_001]]":2})");
  EXPECT_EQ(copy.payload.snapshot.at("financial")[0].dump(),
            R"({"sheet":"Клиенты","cell":"C2","header":"Сумма","value":"1000"})");

  // What the render read back is what the second scan would read in the written file.
  ASSERT_TRUE(copy.scan);
  const CopyView read_back = format_of(SourceKind::xlsx).scan_view(s, written, {});
  EXPECT_EQ(copy.scan->sheet_names, read_back.sheet_names);
  // The tuple holds references into the two places and copies nothing, so both must outlive the
  // comparison. Only these four fields are compared.
  const auto fields = [](const ScanPlace& p) { return std::tie(p.sheet, p.cell, p.text, p.role); };
  ASSERT_EQ(copy.scan->places.size(), read_back.places.size());
  for (size_t i = 0; i < read_back.places.size(); ++i)
    EXPECT_TRUE(fields(copy.scan->places[i]) == fields(read_back.places[i])) << i;
}

TEST_F(RenderTest, XlsxCopyLosesMetadataAndScalesChosenNumbers) {
  Parts parts = testing::with_part(testing::book_parts(), "docProps/app.xml", kApp);
  parts.push_back({"docProps/core.xml", kCore});
  const Source& s = add("Отчёт.xlsx", testing::make_package(parts));
  // Columns count from 0, so 2 is column C, and the factor is typed with a decimal comma. 1000
  // becomes 1500, 12.50 becomes 18.75 and 3 becomes 4.5.
  session.set_numeric_factor(s.file_id, {{"Клиенты", 2}}, U"1,5");

  std::vector<RemainingItem> seen;
  const BuildResult result = session.build_copy(out, [&](const auto& items) {
    seen = items;
    return true;
  });
  const Bytes copy = read_file(result.outputs.at(0));
  const Book book = load_book(copy);
  const auto index = cell_index(book);
  EXPECT_EQ(book.cells.at(index.at({"Клиенты", "C2"})).text, U"1500");
  EXPECT_EQ(book.cells.at(index.at({"Клиенты", "C3"})).text, U"18.75");
  // The style index must survive the rewrite, or the scaled amount would lose its cell format.
  EXPECT_EQ(book.cells.at(index.at({"Клиенты", "C2"})).style, std::optional<std::string>("4"));
  EXPECT_EQ(member(copy, "docProps/core.xml").find("Иванов"), std::string::npos);
  EXPECT_EQ(member(copy, "docProps/app.xml").find("Company"), std::string::npos);

  // A set with membership checks makes the order of the warnings irrelevant and lets the book
  // cause further ones.
  std::set<std::pair<std::string, std::string>> warnings;
  for (const RemainingItem& item : seen) {
    if (item.package_warning) warnings.insert({item.cell, u32_to_utf8(item.surface)});
  }
  EXPECT_TRUE(warnings.contains({"xl/media/image1.png",
                                 "Изображение может содержать исходные данные; требуется ручная "
                                 "проверка"}));
  EXPECT_TRUE(warnings.contains(
      {"xl/workbook.xml", "Комментарий, имя диапазона или колонтитул не обезличен"}));

  Database db = load_db(SealedDictionaries(vault, session.root).get(result.operation_id));
  // Each scaled cell has a record with the number before and after, so the original can be put
  // back as it was written, 12.50 with its trailing zero.
  EXPECT_EQ(db.query("SELECT original, anonymized FROM occurrences WHERE token = 'coefficient' "
                     "ORDER BY cell"),
            (std::vector<Database::Row>{{"1000", "1500"}, {"12.50", "18.75"}, {"3", "4.5"}}));
}

TEST_F(RenderTest, FormulasThatCannotBeEditedSafelyAreNamedFiveAtMost) {
  std::string rows;
  for (int i = 1; i <= 6; ++i) {
    const std::string r = std::to_string(i);
    // The escaped ampersand is the joining operator of the formula: column A joins two string
    // literals, and column B merely refers to A.
    rows += "<row r=\"" + r + "\"><c r=\"A" + r +
            "\" t=\"str\"><f>\"ООО \"&amp;\"Ромашка\"</f><v>ООО Ромашка</v></c>"
            "<c r=\"B" +
            r + "\"><f>A" + r + "</f><v>0</v></c></row>";
  }
  const Parts parts = testing::with_part(testing::book_parts(), "xl/worksheets/sheet1.xml",
                                         testing::worksheet(rows));
  const Source& s = add("Формулы.xlsx", testing::make_package(parts));
  // A finding in B1, whose formula is a bare reference, passes the check, so the refusal further
  // down comes from the formulas in column A.
  EXPECT_TRUE(internals(session)._formula_is_editable([&] {
    Finding f;
    f.file_id = s.file_id;
    f.sheet = "Клиенты";
    f.cell = "B1";
    return f;
  }()));
  // Marking from A6 down to A1 shows that the message names cells in the order of the findings
  // without sorting them. A1 comes sixth and falls to the limit of five.
  for (int i = 6; i >= 1; --i) {
    // The offsets count in the formula text, where character 0 is the opening quote, so 1 to 4
    // covers the three letters inside the first literal.
    mark(s, "Клиенты", "A" + std::to_string(i), 1, 4, "ORG", U"ООО", "formula");
  }
  EXPECT_EQ(code_of([&] { session.build_copy(out, yes); }),
            "formula-encoding: Выбраны чувствительные данные внутри формул, которые нельзя "
            "безопасно изменить автоматически (Клиенты!A6, Клиенты!A5, Клиенты!A4, Клиенты!A3, "
            "Клиенты!A2). Удалите их из формулы или снимите отметку.");
  // The refusal has to come before the output folder is created.
  EXPECT_FALSE(fs::exists(out));
}

TEST(Aliases, FirstFindingByIdTextGivesTheSurface) {
  const struct {
    const char* id;
    std::u32string surface;
    const char* token;
  } rows[] = {{"f0010", U"Иванов И.И.", "[[PERSON_001]]"},
              {"f0002", U"Иванов Иван", "[[PERSON_001]]"},
              {"f0001", U"Петров", ""}};
  // Ids are compared as text and not by position: f0002 gives the surface although f0010 stands
  // first in the list. f0001 is lower still, but without a token it yields no alias.
  std::vector<Finding> findings;
  for (const auto& r : rows) {
    Finding f;
    f.id = r.id;
    f.surface = r.surface;
    f.token = r.token;
    findings.push_back(f);
  }
  EXPECT_EQ(_aliases(findings),
            (std::vector<std::pair<std::string, std::string>>{{"[[PERSON_001]]", "Иванов Иван"}}));
}

TEST(CopyName, KindDecidesTheExtension) {
  const struct {
    std::string name, kind, path, expected;
  } cases[] = {
      {"Договор.TXT", "txt", "Договор.TXT", "Договор__обезличено.txt"},
      {"Отчёт.XLSX", "xlsx", "Отчёт.XLSX", "Отчёт__обезличено.XLSX"},
      {"Скан.JPG", "image", "/in/Скан.JPG", "Скан__обезличено.jpg"},
      {"a.b.csv", "csv", "a.b.csv", "a.b__обезличено.csv"},
  };
  // Only the last dot splits a name, so a.b.csv keeps a.b. TXT and JPG come out in lower case,
  // while the XLSX extension is kept as written.
  for (const auto& c : cases) {
    Source s;
    s.name = c.name;
    // The result is dereferenced unchecked, so a new case has to use a kind name that kind_named
    // knows.
    s.kind = *kind_named(c.kind);
    s.path = c.path;
    EXPECT_EQ(copy_name(s), c.expected);
  }
}

}  // namespace
}  // namespace anonymizer
