// Copies that have really travelled: returned from another data folder's era, re-saved by other
// programs, edited around their tokens. Each test is the smallest case of one way a returned
// copy used to come back wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/session/session.hpp"
#include "docx_support.hpp"
#include "restore_support.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const auto accept_all = [](const std::vector<RemainingItem>&) { return true; };

// A reinstall or a second profile starts a new data folder on the same store: its numbering
// starts again, but an id whose dictionary is in the store is passed over, and each operation
// restores its own values.
TEST(TravelledCopies, TwoDataFoldersOnOneStoreKeepTheirOwnDictionaries) {
  TempDir dir;
  auto store = std::make_shared<MemoryVault>();
  struct Batch {
    const char* folder;
    const char* text;
  };
  const Batch batches[] = {
      {"first", "Подписал Иванов Иван Иванович, ИНН 7707083893.\n"},
      {"second", "Подписал Петров Пётр Петрович, ИНН 500100732259.\n"},
  };
  std::vector<BuildResult> built;
  for (const Batch& b : batches) {
    Session session(store, dir / b.folder);
    session.add_paths({write_file(dir / b.folder / "in" / "письмо.txt", b.text)});
    session.analyze();
    built.push_back(session.build_copy(dir / b.folder / "out", accept_all));
  }
  EXPECT_NE(built[0].operation_id, built[1].operation_id);
  for (size_t i = 0; i < built.size(); ++i) {
    Session session(store, dir / batches[i].folder);
    const RestoreResult r =
        session.restore(built[i].operation_id, built[i].outputs.at(0), dir / "back");
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(read_file(*r.path), batches[i].text);
  }
}

// A template or an earlier copy already holds token-shaped text: a real value must not get the
// same token, or an edited copy would come back with that person in the template's place.
TEST_F(RoundTrip, LiteralTokenTextIsNeverHandedToARealValue) {
  const Bytes text =
      "Образец: [[PERSON_001]] и [[PERSON_007]] подписывают [[ORG_002]].\n"
      "Подписал Иванов Иван Иванович.\n";
  const BuildResult built = build({write_file(dir / "in" / "Шаблон.txt", text)});
  const Bytes copy = read_file(built.outputs.at(0));
  EXPECT_NE(copy.find("Подписал [[PERSON_008]]."), std::string::npos) << copy;
  // Edited around the tokens, the copy still gives back the literal text as it was.
  write_file(built.outputs.at(0), copy + "Дополнено.\n");
  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(read_file(*r.path), text + "Дополнено.\n");
}

// Edited around its tokens, a copy gives back each mention in its own wording, not the one alias
// of its value; a token the other side added gets the alias.
TEST_F(RoundTrip, EachMentionComesBackInItsOwnWording) {
  const Bytes text =
      "Поставщик ООО «Техносфера», ИНН 7707083893.\n"
      "Техносфера готова поставить товар.\n";
  const BuildResult built = build({write_file(dir / "in" / "Письмо.txt", text)});
  const Bytes copy = read_file(built.outputs.at(0));
  ASSERT_EQ(copy.find("Техносфера"), std::string::npos) << copy;
  write_file(built.outputs.at(0), copy + "Проверено.\n");
  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(read_file(*r.path), text + "Проверено.\n");
}

// People and AI tools retype tokens; every form that names a token of the operation is put back
// and listed in the report.
TEST_F(RoundTrip, RetypedTokensAreRestoredAndListed) {
  const Bytes text = "Подписал Иванов Иван Иванович, ИНН 7707083893, тел. +7 999 123-45-67.\n";
  const BuildResult built = build({write_file(dir / "in" / "Акт.txt", text)});
  std::string copy = read_file(built.outputs.at(0));
  const struct {
    std::string exact, retyped;
  } forms[] = {{"[[PERSON_001]]", "[[ person_001 ]]"},
               {"[[INN_001]]", "INN\\_001"},
               {"[[PHONE_001]]", "[PHONE_001]"}};
  for (const auto& f : forms) {
    const size_t at = copy.find(f.exact);
    ASSERT_NE(at, std::string::npos) << f.exact << " in " << copy;
    copy.replace(at, f.exact.size(), f.retyped);
  }
  write_file(built.outputs.at(0), copy);
  EXPECT_FALSE(session.restore(built.operation_id, built.outputs.at(0), back).written);
  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(read_file(*r.path), text);
  EXPECT_NE(r.report.find("Восстановлены токены в изменённой записи: [[ person_001 ]], "
                          "INN\\_001, [PHONE_001]"),
            std::string::npos)
      << r.report;
}

// A workbook re-saved by another office suite comes back with "&quot;" in its formulas: a value
// inside a formula's string literal is still put back, and nothing is left unsaid.
TEST_F(RoundTrip, ValueInAFormulaLiteralSurvivesAResaveThatEscapesQuotes) {
  const std::string sheet = testing::worksheet(
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Проверка</t></is></c>"
      "<c r=\"B1\"><f>IF(C1=\"ivanov@example.ru\",1,0)</f><v>0</v></c></row>");
  const Bytes original = testing::make_package(
      testing::with_part(testing::book_parts(), "xl/worksheets/sheet1.xml", sheet));
  const BuildResult built = build({write_file(dir / "in" / "Книга.xlsx", original)});
  const Bytes copy = read_file(built.outputs.at(0));
  std::string part = u32_to_utf8(_part_texts(copy).at("xl/worksheets/sheet1.xml"));
  const size_t at = part.find("IF(C1=\"[[EMAIL_001]]\",1,0)");
  ASSERT_NE(at, std::string::npos) << part;
  part.replace(at, 26, "IF(C1=&quot;[[EMAIL_001]]&quot;,1,0)");
  write_file(built.outputs.at(0), rebuild_zip(copy, {{"xl/worksheets/sheet1.xml", part}}));

  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report.find("Не восстановлены"), std::string::npos) << r.report;

  // Written with character references, the formula cannot be rewritten safely: the token that
  // stays in it is named in the report instead of left there in silence.
  std::string referenced = part;
  referenced.replace(referenced.find("&quot;[[EMAIL_001]]&quot;"), 25, "&#34;[[EMAIL_001]]&#34;");
  write_file(built.outputs.at(0), rebuild_zip(copy, {{"xl/worksheets/sheet1.xml", referenced}}));
  const RestoreResult left =
      session.restore(built.operation_id, built.outputs.at(0), dir / "left", true);
  ASSERT_TRUE(left.written);
  EXPECT_NE(left.report.find("Не восстановлены токены: [[EMAIL_001]]"), std::string::npos)
      << left.report;

  std::optional<std::u32string> formula;
  for (const Cell& cell : load_book(read_file(*r.path)).cells) {
    if (cell.ref == "B1" && cell.formula) formula = cell.formula;
  }
  EXPECT_EQ(formula, std::optional<std::u32string>(U"IF(C1=\"ivanov@example.ru\",1,0)"));
}

// An identifier typed as a number (an INN in a register) comes back a number cell in its own
// style, not as text.
TEST_F(RoundTrip, NumberCellComesBackANumberInItsStyle) {
  const std::string sheet = testing::worksheet(
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>ИНН</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>7707083893</v></c></row>");
  const Bytes original = testing::make_package(
      testing::with_part(testing::book_parts(), "xl/worksheets/sheet1.xml", sheet));
  const BuildResult built = build({write_file(dir / "in" / "Реестр.xlsx", original)});
  ASSERT_NE(read_file(built.outputs.at(0)), original);
  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back);
  ASSERT_TRUE(r.written && r.path) << r.report;
  const std::string part =
      u32_to_utf8(_part_texts(read_file(*r.path)).at("xl/worksheets/sheet1.xml"));
  EXPECT_NE(part.find("<c r=\"A2\" s=\"1\"><v>7707083893</v></c>"), std::string::npos) << part;
}

// Re-saved by the Python libraries people script their documents with: the copies still match
// their snapshots, with no structure change to acknowledge, and come back whole.
TEST_F(RoundTrip, CopiesResavedByPythonLibrariesComeBackWhole) {
  if (std::system("/usr/bin/python3 -c 'import docx, openpyxl' > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-docx and python3-openpyxl are not installed";
  }
  const fs::path office = fs::path(FIXTURES_DIR) / "office";
  const BuildResult built = build({office / "contract.docx", office / "register.xlsx"});
  ASSERT_EQ(built.outputs.size(), 2u);
  const fs::path resaved = dir / "Пересохранено";
  fs::create_directories(resaved);
  const std::string script =
      "import docx, openpyxl, sys\n"
      "docx.Document(sys.argv[1]).save(sys.argv[3])\n"
      "openpyxl.load_workbook(sys.argv[2]).save(sys.argv[4])\n";
  const fs::path docx_back = resaved / built.outputs[0].filename();
  const fs::path xlsx_back = resaved / built.outputs[1].filename();
  ASSERT_EQ(std::system(("/usr/bin/python3 -c '" + script + "' '" + built.outputs[0].string() +
                         "' '" + built.outputs[1].string() + "' '" + docx_back.string() + "' '" +
                         xlsx_back.string() + "'")
                            .c_str()),
            0);
  ASSERT_NE(read_file(docx_back), read_file(built.outputs[0]));

  for (const fs::path& file : {docx_back, xlsx_back}) {
    SCOPED_TRACE(file.filename().string());
    const ValidationResult v = session.validate_restoration(built.operation_id, file);
    EXPECT_FALSE(critical(v.diff)) << v.report;
    const RestoreResult r = session.restore(built.operation_id, file, back);
    ASSERT_TRUE(r.written && r.path) << r.report;
    EXPECT_EQ(r.report.find("Не восстановлены"), std::string::npos) << r.report;
  }
  // Every paragraph of the contract reads as it did.
  const fs::path restored_docx = back / restored_name(docx_back.filename().string());
  std::vector<std::u32string> before, after;
  for (const Paragraph& p : load_docx(read_file(office / "contract.docx")).paragraphs)
    before.push_back(p.text);
  for (const Paragraph& p : load_docx(read_file(restored_docx)).paragraphs)
    after.push_back(p.text);
  EXPECT_EQ(after, before);
}

// An address over two paragraphs comes back paragraph by paragraph after an edit elsewhere, and
// the numbered heading after it is no part of it.
TEST_F(RoundTrip, AddressOverTwoParagraphsComesBackSegmentBySegment) {
  const std::vector<std::string> texts = {"Адрес: 123456, г. Москва,", "ул. Ленина, д. 5, кв. 7",
                                          "2. ЦЕНА И ПОРЯДОК РАСЧЁТОВ", "Оплата в течение 5 дней."};
  std::string body;
  for (const std::string& t : texts)
    body += testing::para({t});
  const Bytes original = testing::package(testing::body(body));
  const BuildResult built = build({write_file(dir / "in" / "Договор.docx", original)});
  const Bytes copy = read_file(built.outputs.at(0));
  const DocxFile written = load_docx(copy);
  ASSERT_EQ(written.paragraphs.size(), 5u);  // and the header part's one
  EXPECT_EQ(written.paragraphs[2].text, U"2. ЦЕНА И ПОРЯДОК РАСЧЁТОВ");

  // The other side makes the last paragraph italic: the structure changes, the count does not.
  std::string part = u32_to_utf8(written.parts.at("word/document.xml"));
  const size_t last = part.rfind("<w:b/>");
  ASSERT_NE(last, std::string::npos);
  part.replace(last, 6, "<w:i/>");
  write_file(built.outputs.at(0), rebuild_zip(copy, {{"word/document.xml", part}}));
  const RestoreResult r = session.restore(built.operation_id, built.outputs.at(0), back, true);
  ASSERT_TRUE(r.written && r.path) << r.report;
  std::vector<std::u32string> after;
  for (const Paragraph& p : load_docx(read_file(*r.path)).paragraphs)
    if (p.part == "word/document.xml") after.push_back(p.text);
  std::vector<std::u32string> expected;
  for (const std::string& t : texts)
    expected.push_back(utf8_to_u32(t));
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace anonymizer
