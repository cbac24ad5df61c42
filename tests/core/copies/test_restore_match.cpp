// Which snapshot of an operation a returned file is checked against: by its name, its source
// name, its structure or its sheets, and never one of another operation.
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "restore_support.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

// The tests check how a returned file finds its snapshot at two levels. RulesInOrder calls
// _match_snapshot directly on hand-built snapshots, one table row for each rule. The Restore tests
// first put copies into the operation's store, write a returned file under a chosen name, and then
// go through session.validate_restoration and session.restore, which must apply the same rules.
// Failures are compared as text in the form "code: message", which code_of produces from a
// callable. This tail starts with a space because it is appended to the messages for both no match
// and an ambiguous match.
constexpr const char* kChooseSource =
    " Если файл переименован или пересохранён, выберите исходный файл операции вручную (в "
    "командной строке: --source ИМЯ).";
const std::string kNoMatch =
    std::string("match: Не удалось сопоставить файл с операцией.") + kChooseSource;

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::code_of;
using test_support::read_file;

TEST(MatchSnapshot, RulesInOrder) {
  const std::string doc_xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>[[PERSON_001]]</w:t></w:r></w:p></w:body></w:document>";
  const Bytes docx =
      testing::make_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", doc_xml}});
  // The expected structure is taken from the loader instead of being written out, so the snapshot
  // agrees with the docx bytes by construction, whatever the hashes are.
  Json structure = Json::object();
  for (const auto& [part, hash] : load_docx(docx).structure)
    structure[part] = hash;
  const Bytes xlsx = testing::make_package(testing::book_parts());
  const Json sheets = load_book(xlsx).sheet_names;

  // The names overlap on purpose. The output name of Акт.txt equals the source name of Отчёт.csv,
  // so a file called Отчёт.csv fits both rules and shows which one goes first.
  const Snapshots snapshots = {
      {"Договор.docx",
       {{"kind", "docx"},
        {"structure_version", 2},
        {"structure", structure},
        {"output_name", "Договор__обезличено.docx"}}},
      {"Отчёт.csv", {{"kind", "csv"}, {"output_name", "QZ-2025-000001__Отчёт__обезличено.csv"}}},
      {"Акт.txt", {{"kind", "txt"}, {"output_name", "Отчёт.csv"}}},
      {"Книга.xlsx",
       {{"kind", "xlsx"}, {"sheets", sheets}, {"output_name", "Книга__обезличено.xlsx"}}},
  };
  struct Case {
    const char* file;
    Bytes bytes;
    std::string expected;
  };
  // The last two rows pin the limits of matching. другое.csv fails although the operation holds a
  // CSV snapshot, so the kind alone never selects one. Акт__обезличено.csv fails because its stem
  // without the suffix gives Акт.csv, while the source is Акт.txt: the extension counts too.
  const Case cases[] = {
      {"QZ-2025-000001__Отчёт__обезличено.csv", "", "Отчёт.csv"},  // output name
      {"Отчёт.csv", "", "Акт.txt"},                                // output name before source name
      {"Акт.txt", "", "Акт.txt"},                                  // source name
      {"Договор__обезличено.docx", docx, "Договор.docx"},          // output name
      {"Акт__обезличено.txt", "", "Акт.txt"},                      // stem without the suffix
      {"договор от клиента.docx", docx, "Договор.docx"},           // structure
      {"Книга (правки).xlsx", xlsx, "Книга.xlsx"},                 // sheet names
      {"другое.csv", "a;b\n", kNoMatch},
      {"Акт__обезличено.csv", "", kNoMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string got;
    const std::string code =
        code_of([&] { got = _match_snapshot(c.file, snapshots, c.bytes).first; });
    // One expected column serves both outcomes: the source name when the call succeeds, the whole
    // error text when it throws.
    EXPECT_EQ(code == "ok" ? got : code, c.expected);
  }
  // The only snapshot of an operation takes any name.
  EXPECT_EQ(_match_snapshot("что угодно.csv", {snapshots[1]}, "").first, "Отчёт.csv");

  // Both entries share one snapshot, including the output name Договор__обезличено.docx, so only
  // the source names tell them apart.
  const Snapshots twins = {snapshots[0], {"Приложение.docx", snapshots[0].second}};
  // файл.docx fits no name rule, so the structure decides, and it fits both entries. The match
  // must fail instead of taking the first.
  EXPECT_EQ(code_of([&] { _match_snapshot("файл.docx", twins, docx); }),
            "match-ambiguous: В пакете несколько файлов с одинаковой структурой. Верните "
            "обработанному файлу имя соответствующей обезличенной копии, чтобы выбрать "
            "правильный снимок." +
                std::string(kChooseSource));
  // The same bytes are no longer ambiguous here: the stem without the suffix gives
  // Приложение.docx, and a name settles the match before structure is looked at.
  EXPECT_EQ(_match_snapshot("Приложение__обезличено.docx", twins, docx).first, "Приложение.docx");
}

TEST_F(Restore, WrongOperationIsRefusedBeforeTheStoreIsRead) {
  const Copy copy = txt_copy("Договор.txt", kLetter, "utf-8");
  // Operation 4 has no dictionary: reading the store would fail with "vault-missing".
  const fs::path foreign = returned("QZ-2025-000003__Договор__обезличено.txt", copy.bytes);
  const std::string refusal =
      "wrong-operation: Файл относится к другой операции. Выберите соответствующий словарь.";
  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000004", foreign); }), refusal);
  // The last argument acknowledges differences. It must not override a wrong operation, and even
  // the output directory must not appear.
  EXPECT_EQ(code_of([&] { session.restore("QZ-2025-000004", foreign, out, true); }), refusal);
  EXPECT_FALSE(fs::exists(out));

  // Once operation 4 has a dictionary, a name without an operation number is accepted but leaves
  // the identity unverified. Only the matching number in the name, checked next, verifies it.
  store({copy}, "QZ-2025-000004");
  EXPECT_FALSE(
      session
          .validate_restoration("QZ-2025-000004", returned("Договор__обезличено.txt", copy.bytes))
          .identity_verified);
  EXPECT_TRUE(
      session
          .validate_restoration("QZ-2025-000004",
                                returned("QZ-2025-000004__Договор__обезличено.txt", copy.bytes))
          .identity_verified);
  // The test stores nothing for operation 5 either, so the number in the file name is again
  // compared before the dictionary is looked for.
  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000005", foreign); }), refusal);
}

// Two copies are stored because an operation with a single snapshot would accept any name.
TEST_F(Restore, SourceNamesAndMatching) {
  const Copy a = txt_copy("Договор.txt", kLetter, "utf-8");
  const Copy b = txt_copy("Акт.txt", U"Акт: ООО «Ромашка»\n", "utf-8");
  store({a, b});
  const fs::path renamed = returned("присланный файл.txt", b.bytes);
  // The bytes are exactly those of the copy of Акт.txt, yet plain text offers no structure or
  // sheet names to match, so a foreign name leaves nothing to go by.
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, renamed); }), kNoMatch);
  const ValidationResult v = session.validate_restoration(op, renamed, "Акт.txt");
  EXPECT_EQ(v.source_name, "Акт.txt");
  EXPECT_FALSE(critical(v.diff));
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, renamed, "Счёт.txt"); }),
            "match-source: Файл отсутствует в операции");
  const RestoreResult r = session.restore(op, renamed, out, false, "Акт.txt");
  ASSERT_TRUE(r.written && r.path);
  // The restored file is named after the returned file, not after the source: its stem, then
  // __восстановлено, then the extension.
  EXPECT_EQ(r.path->filename(), "присланный файл__восстановлено.txt");
  EXPECT_EQ(read_file(*r.path), "Акт: ООО «Ромашка»\n");

  // This file name carries no operation number, so the operation check lets it through and the
  // missing dictionary is what fails.
  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000099", renamed); }),
            "vault-missing: Словарь операции не найден");
}

TEST_F(Restore, TwoDocxCopiesOfOneStructureAreAmbiguous) {
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Иванов Иван</w:t></w:r></w:p></w:body></w:document>"}});
  store({docx_copy("Договор.docx", original), docx_copy("Приложение.docx", original)});
  // The new name fits neither source, which leaves only the structure, and both stored copies were
  // made from the same original.
  const fs::path file = returned("документ.docx", docx_copy("Договор.docx", original).bytes);
  // Sixteen characters are the length of "match-ambiguous:", so only the code is compared here;
  // RulesInOrder pins the full message.
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }).substr(0, 16),
            "match-ambiguous:");
  EXPECT_EQ(code_of([&] { session.restore(op, file, out); }).substr(0, 16), "match-ambiguous:");
  // An explicit source name settles the choice that the structure could not.
  EXPECT_EQ(session.validate_restoration(op, file, "Приложение.docx").source_name,
            "Приложение.docx");
}

}  // namespace
}  // namespace anonymizer
