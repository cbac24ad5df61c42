// Checking returned DOCX and XLSX copies against their snapshots and writing restored
// originals: runs, values, formulas and metadata come back, the recipient's edits stay, and
// kinds that cannot be restored yet are refused.
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "restore_support.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

// The core properties with a subject the recipient added: a change of content, not of form.
std::string with_subject(std::string core) {
  // The last closing tag is searched for, so the new element becomes the final child of the root.
  // The dc prefix must already be declared there, as it is in the core parts used below.
  const size_t end = core.rfind("</cp:coreProperties>");
  EXPECT_NE(end, std::string::npos) << core;
  // The failed expectation above does not stop the function, and inserting at npos would throw
  // std::out_of_range, hence the second check.
  if (end != std::string::npos) core.insert(end, "<dc:subject>правка</dc:subject>");
  return core;
}

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::code_of;
using test_support::read_file;
using test_support::write_file;

// A missing part yields a readable marker instead of an error, so a comparison with real content
// fails and shows the reason in the test output.
Bytes member(const Bytes& package, const std::string& name) {
  Bytes out;
  if (!read_zip_member(package, name, out)) return "(нет части)";
  return out;
}

// Plays the recipient who edits one part of a copy. The tests rely on the remaining parts still
// agreeing with the snapshot.
Bytes with_member(const Bytes& package, const std::string& name, const Bytes& content) {
  return rebuild_zip(package, {{name, content}});
}

TEST_F(Restore, UnchangedDocxRestoresItsExactRunsAndMetadata) {
  const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  // The organization name is split over three runs, Ром, аш and ка, with the middle one bold. In
  // the copy it becomes a single token, so an exact restore has to bring back the run borders and
  // the formatting as well as the text. The second paragraph adds an escaped ampersand, and the
  // third holds nothing to replace.
  const std::string document =
      kDecl +
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t xml:space=\"preserve\">Договор с ООО «Ром</w:t></w:r>"
      "<w:r><w:rPr><w:b/></w:rPr><w:t>аш</w:t></w:r><w:r><w:t xml:space=\"preserve\">ка» "
      "подписан.</w:t></w:r></w:p><w:p><w:r><w:t>Подписал: Иванов Иван &amp; Ко</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Без данных</w:t></w:r></w:p></w:body></w:document>";
  const std::string core =
      kDecl +
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Договор с Ивановым</dc:title>"
      "<dc:creator>Иванов Иван</dc:creator></cp:coreProperties>";
  const std::string app =
      kDecl +
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Word</Application><Company>ООО «Ромашка»</Company></Properties>";
  const Bytes original = testing::make_package({{"[Content_Types].xml", "<Types/>"},
                                                {"word/document.xml", document},
                                                {"docProps/core.xml", core},
                                                {"docProps/app.xml", app}});
  const Copy copy = docx_copy("Договор.docx", original);
  // Shows that the token really spans the former three runs; without this the comparison of the
  // restored parts could pass on a copy that was never changed.
  ASSERT_EQ(load_docx(copy.bytes).paragraphs[0].text, U"Договор с [[ORG_001]] подписан.");
  // The metadata must differ in the copy for the same reason.
  ASSERT_NE(member(copy.bytes, "docProps/core.xml"), core);
  store({copy});

  const fs::path file = returned("Договор__обезличено.docx", copy.bytes);
  // The two tokens are the organization in the first paragraph and the person in the second.
  const std::string report =
      lines({"Токенов в снимке: 2", "Найдено: 2", "Отсутствует: 0", kNoDifferences});
  EXPECT_EQ(session.validate_restoration(op, file).report, report);
  // Each restore in this test gets its own subdirectory, so the two results cannot collide.
  RestoreResult r = session.restore(op, file, out / "a");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report);
  const Bytes restored = read_file(*r.path);
  // The parts are compared as raw bytes, which covers the XML declaration, the run borders and the
  // escaping, not just the visible text.
  for (const char* part : {"word/document.xml", "docProps/core.xml", "docProps/app.xml"}) {
    EXPECT_EQ(member(restored, part), member(original, part)) << part;
  }

  // The recipient edited the core properties: their version stays and is named.
  const Bytes edited = with_member(copy.bytes, "docProps/core.xml",
                                   with_subject(member(copy.bytes, "docProps/core.xml")));
  const fs::path file2 = returned("Договор__обезличено.docx", edited);
  // An edit of the metadata does not show up in validation: the report is the same as for an
  // untouched file. Only the restore below adds a line about it.
  EXPECT_EQ(session.validate_restoration(op, file2).report, report);
  // No acknowledgement is passed and the file is still written, so changed metadata does not block
  // a restore.
  r = session.restore(op, file2, out / "b");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report +
                          "\nИзменённые или удалённые метаданные не перезаписаны: "
                          "docProps/core.xml");
  const Bytes kept = read_file(*r.path);
  // The edited part is kept whole, added subject included, and the original title and creator do
  // not come back into it. The decision is made for each part: app.xml was not touched and is
  // restored.
  EXPECT_EQ(member(kept, "docProps/core.xml"), member(edited, "docProps/core.xml"));
  EXPECT_EQ(member(kept, "docProps/app.xml"), app);
  EXPECT_EQ(member(kept, "word/document.xml"), member(original, "word/document.xml"));
}

TEST_F(Restore, EditedDocxIsRefusedAndSubstitutedWithAcknowledgement) {
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Подписал Иванов Иван</w:t></w:r></w:p></w:body></w:document>"}});
  const Copy copy = docx_copy("Договор.docx", original);
  store({copy});
  const Bytes doc = member(copy.bytes, "word/document.xml");
  // One replacement makes two changes: the verb is altered, and a token that the dictionary does
  // not know is added next to the known one.
  const std::string edited_doc = u32_to_utf8(replace_all(
      utf8_to_u32(doc), U"Подписал [[PERSON_001]]", U"Подписала [[PERSON_001]], [[ORG_999]]"));
  const fs::path file = returned("Договор__обезличено.docx",
                                 with_member(copy.bytes, "word/document.xml", edited_doc));
  // Two tokens are found against one in the snapshot because the unknown ORG_999 is counted too.
  // Nothing is missing, since PERSON_001 is still in place.
  const std::string report = lines({"Токенов в снимке: 1", "Найдено: 2", "Отсутствует: 0",
                                    "Дополнительные или неизвестные токены: 1 — [[ORG_999]]",
                                    "Текст с токенами изменён: абзац 1", kDifferences});
  EXPECT_EQ(session.validate_restoration(op, file).report, report);
  // Refusal is reported through the written flag, not by an exception, unlike the matching errors.
  EXPECT_FALSE(session.restore(op, file, out).written);
  // With acknowledgement the known token takes its value inside the edited sentence. The original
  // runs are not put back over the recipient's wording, and ORG_999 stays as typed because there
  // is no value for it.
  const RestoreResult r = session.restore(op, file, out, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(load_docx(read_file(*r.path)).paragraphs[0].text,
            U"Подписала Иванов Иван, [[ORG_999]]");
}

// What a test compares for a cell. The defaulted equality lets EXPECT_EQ check the text and the
// formula together.
struct CellView {
  std::string text;
  std::optional<std::string> formula;
  bool operator==(const CellView&) const = default;
};

// Keyed by sheet and reference, so two packages can be compared whatever order their cells are
// loaded in.
std::map<CellKey, CellView> cells_of(const Bytes& package) {
  std::map<CellKey, CellView> out;
  // The temporary book lives as long as the loop because cells is a data member of it. Going
  // through a function that returns a reference would not extend its life before C++23.
  for (const Cell& c : load_book(package).cells) {
    // A cell without a formula keeps nullopt, which stays distinct from an empty formula.
    out[{c.sheet, c.ref}] = {u32_to_utf8(c.text),
                             c.formula ? std::optional(u32_to_utf8(*c.formula)) : std::nullopt};
  }
  return out;
}

TEST_F(Restore, UnchangedXlsxRestoresEveryValueAndFormula) {
  const Bytes original = testing::make_package(testing::with_part(
      testing::book_parts(), "docProps/app.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\"http://schemas."
      "openxmlformats.org/officeDocument/2006/extended-properties\"><Company>ООО «Ромашка»"
      "</Company></Properties>"));
  const Copy copy = xlsx_copy("Клиенты.xlsx", original);
  const auto before = cells_of(original);
  const auto anonymized = cells_of(copy.bytes);
  // These three checks prove that the copy differs in each way the restore has to undo: a name
  // turned into a token, a multiplied amount, and a formula replaced by its value.
  ASSERT_EQ(anonymized.at({"Клиенты", "A2"}).text, "[[PERSON_001]]");
  ASSERT_EQ(anonymized.at({"Клиенты", "C2"}).text, "1500");
  ASSERT_FALSE(anonymized.at({"Клиенты", "E3"}).formula);  // written as a static value
  store({copy});

  const fs::path file = returned("Клиенты__обезличено.xlsx", copy.bytes);
  const ValidationResult v = session.validate_restoration(op, file);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  EXPECT_EQ(v.report,
            lines({"Токенов в снимке: 7", "Найдено: 7", "Отсутствует: 0", kNoDifferences}));
  const RestoreResult r = session.restore(op, file, out);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  const auto after = cells_of(restored);
  // Equal sizes come first. The loop then looks up every original cell, so together they rule out
  // both lost and added cells; at() throws if a key is absent.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, cell] : before) {
    EXPECT_EQ(after.at(key), cell) << key.first << "!" << key.second;
  }
  EXPECT_EQ(member(restored, "docProps/app.xml"), member(original, "docProps/app.xml"));
}

TEST_F(Restore, EditedXlsxKeepsEditsAndSubstitutesWithAcknowledgement) {
  const Bytes original = testing::make_package(testing::book_parts());
  const Copy copy = xlsx_copy("Клиенты.xlsx", original);
  store({copy});
  // The multiplied amount edited, a token typed into a new place, a token deleted.
  Bytes edited = write_numbers(copy.bytes, {{{"Клиенты", "C2"}, "1700"}});
  // The book is loaded again so that the second edit works from the package as it stands after the
  // first one, not from the unedited copy.
  const Book again = load_book(edited);
  edited = write_updates(edited, again,
                         {{{"Клиенты", "B4"}, U"для [[PERSON_002]]"}, {{"Клиенты", "A3"}, U"—"}});
  const fs::path file = returned("Клиенты__обезличено.xlsx", edited);
  const ValidationResult v = session.validate_restoration(op, file);
  // Mentions are counted, not distinct tokens: PERSON_001 is missing because it was deleted from
  // A3, although A2 still restores from it below.
  EXPECT_EQ(v.diff.tokens_missing, std::vector<std::string>{"[[PERSON_001]]"});
  // PERSON_002 is extra although the dictionary knows it, as its value in B4 below shows. What
  // counts is that the snapshot has no mention at that place.
  EXPECT_EQ(v.diff.tokens_extra, std::vector<std::string>{"[[PERSON_002]]"});
  ASSERT_EQ(v.diff.financial_changes.size(), 1u);
  EXPECT_EQ(v.diff.financial_changes[0].after, "1700");
  // B4 is not listed: a token in a new place is reported as extra, while this list names the
  // places whose recorded content changed.
  EXPECT_EQ(v.diff.text_changed, (std::vector<std::string>{"Клиенты!A3", "Клиенты!C2"}));
  // Without acknowledgement these differences block the restore, and no file is written.
  EXPECT_FALSE(session.restore(op, file, out).written);

  const RestoreResult r = session.restore(op, file, out, true);
  ASSERT_TRUE(r.written && r.path);
  const auto after = cells_of(read_file(*r.path));
  EXPECT_EQ(after.at({"Клиенты", "C2"}).text, "1700");  // edited since: kept
  // The added token is replaced inside the recipient's own text, and the words around it stay.
  EXPECT_EQ(after.at({"Клиенты", "B4"}).text, "для Петров Пётр");
  // The recipient deleted this mention, so the original name must not return to the cell.
  EXPECT_EQ(after.at({"Клиенты", "A3"}).text, "—");
  EXPECT_EQ(after.at({"Клиенты", "A2"}).text, "Иванов Иван");
  // The formula is expected back even though C2, one of the cells it sums, keeps the edited
  // amount. It is held without a leading equals sign.
  EXPECT_EQ(after.at({"Клиенты", "B5"}).formula, std::optional<std::string>("SUM(C2:C3)"));
}

TEST_F(Restore, KindsNoVersionWroteAreRefusedClearly) {
  // The payload is filled in by hand with only a name and a snapshot, which lets the test store a
  // kind that has no restore.
  Copy copy;
  copy.payload.name = "Скан.djvu";
  copy.payload.snapshot = {{"kind", "djvu"}, {"output_name", "Скан__обезличено.djvu"}};
  store({copy});
  // The name equals the recorded output name, so the match succeeds and the failure comes from the
  // kind in the snapshot.
  const fs::path file = returned("Скан__обезличено.djvu", "AT&TFORM");
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }),
            "restore-kind: Неизвестный вид файла в снимке операции");
}

TEST_F(Restore, DamagedReturnedXlsIsRefusedClearly) {
  Copy copy;
  copy.payload.name = "Старый.xls";
  copy.payload.snapshot = {{"kind", "xls"}, {"output_name", "Старый__обезличено.xls"}};
  store({copy});
  // Four bytes cannot hold a workbook, so reading must end in an error of its own code instead of
  // a crash or an empty result.
  const fs::path file = returned("Старый__обезличено.xls", "\xD0\xCF\x11\xE0");
  // Nine characters are the length of "xls-read:"; the rest of the message is left open.
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }).substr(0, 9), "xls-read:");
}

// ---- round trips through a real build ----

TEST_F(RoundTrip, DocxCopyRestoresItsRunsAndMetadata) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  // Again the organization name is split between runs, Ром and ашка, and the closing quote shares
  // a run with the tax number that follows. Here the session builds the copy, so the runs have to
  // survive the real path from source file to snapshot.
  const std::string document =
      decl +
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t xml:space=\"preserve\">Договор с ООО «Ром</w:t></w:r><w:r>"
      "<w:rPr><w:b/></w:rPr><w:t>ашка</w:t></w:r><w:r><w:t xml:space=\"preserve\">», ИНН "
      "7707083893.</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">Подписал: Иванов "
      "Иван Иванович</w:t></w:r></w:p><w:sectPr/></w:body></w:document>";
  const std::string core =
      decl +
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Договор с Ивановым</dc:title>"
      "<dc:creator>Иванов Иван</dc:creator></cp:coreProperties>";
  const std::string app =
      decl +
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Word</Application><Company>ООО «Ромашка»</Company></Properties>";
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
       {"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"},
       {"word/document.xml", document},
       {"docProps/core.xml", core},
       {"docProps/app.xml", app}});
  // The build reads its source from disk, so the package is written out first.
  const fs::path file = write_file(dir / "Договор.docx", original);
  const BuildResult built = build({file});
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  // The copy must differ from the original in both parts, or the equality checks after the restore
  // would prove nothing.
  ASSERT_NE(member(copy, "word/document.xml"), document);
  ASSERT_NE(member(copy, "docProps/core.xml"), core);

  // The built file is checked under the name the build gave it, so the match needs no explicit
  // source.
  const ValidationResult v = session.validate_restoration(built.operation_id, built.outputs[0]);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  RestoreResult r = session.restore(built.operation_id, built.outputs[0], back);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  EXPECT_EQ(member(restored, "word/document.xml"), document);
  EXPECT_EQ(member(restored, "docProps/core.xml"), core);
  EXPECT_EQ(member(restored, "docProps/app.xml"), app);

  // The edited file keeps the built name and goes into another directory: the name still leads to
  // its snapshot, and the first copy stays intact.
  const fs::path edited = write_file(
      dir / "Входящие" / built.outputs[0].filename(),
      with_member(copy, "docProps/core.xml", with_subject(member(copy, "docProps/core.xml"))));
  r = session.restore(built.operation_id, edited, back);
  ASSERT_TRUE(r.written && r.path);
  // Only the end of the report is pinned, so the test does not depend on how many tokens the build
  // finds.
  EXPECT_TRUE(r.report.ends_with(
      "Расхождений со снимком нет.\nИзменённые или удалённые метаданные не перезаписаны: "
      "docProps/core.xml"))
      << r.report;
  // The result is read through r.path, not through a name put together here, because several
  // restores write into the same directory.
  EXPECT_EQ(member(read_file(*r.path), "docProps/app.xml"), app);
  EXPECT_EQ(member(read_file(*r.path), "word/document.xml"), document);

  // A paragraph added outside with a token of its own: every recorded mention comes back as it
  // was written, and the added token takes its value.
  const std::string copied_document = member(copy, "word/document.xml");
  // The token is read from the copy instead of being assumed. The first one in the document stands
  // for the organization, whose mention comes before the tax number and the signatory.
  const std::string org_token =
      u32_to_utf8(token_regex().search(utf8_to_u32(copied_document))->str());
  const std::string added = "<w:p><w:r><w:t>Спасибо, " + org_token + ".</w:t></w:r></w:p>";
  std::string with_paragraph = copied_document;
  // The paragraph goes before sectPr, which WordprocessingML requires to be the last element of
  // the body. If the build did not carry that element over in this spelling, find would return
  // npos and insert would throw.
  with_paragraph.insert(with_paragraph.find("<w:sectPr/>"), added);
  const fs::path answered = write_file(dir / "Ответ" / built.outputs[0].filename(),
                                       with_member(copy, "word/document.xml", with_paragraph));
  // The added token is a difference from the snapshot, so the acknowledgement is passed.
  r = session.restore(built.operation_id, answered, back, true);
  ASSERT_TRUE(r.written && r.path);
  std::vector<std::u32string> texts;
  for (const auto& p : load_docx(read_file(*r.path)).paragraphs)
    texts.push_back(p.text);
  // The loaded paragraph text joins the runs, so this checks wording only; the exact runs were
  // compared above on the unedited document.
  EXPECT_EQ(texts, (std::vector<std::u32string>{U"Договор с ООО «Ромашка», ИНН 7707083893.",
                                                U"Подписал: Иванов Иван Иванович",
                                                U"Спасибо, ООО «Ромашка»."}));
}

TEST_F(RoundTrip, XlsxCopyRestoresEveryValueAndFormula) {
  const Bytes original = testing::make_package(testing::with_part(
      testing::book_parts(), "docProps/app.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\"http://schemas."
      "openxmlformats.org/officeDocument/2006/extended-properties\"><Company>ООО «Ромашка»"
      "</Company></Properties>"));
  const fs::path file = write_file(dir / "Клиенты.xlsx", original);
  // The factor is set in the callback because it needs the file_id of a loaded source; at(0) would
  // throw while the session has none.
  const BuildResult built = build({file}, [&] {
    // The factor is text with a decimal comma. An amount of 1000 times 1.5 gives the 1500 expected
    // in C2 below, and the restore has to return the original number.
    session.set_numeric_factor(session.sources.at(0).file_id, {{"Клиенты", 2}}, U"1,5");
  });
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  EXPECT_EQ(cells_of(copy).at({"Клиенты", "C2"}).text, "1500");
  // The name is only required to be gone, since the exact token is the build's choice.
  EXPECT_NE(cells_of(copy).at({"Клиенты", "A2"}).text, "Иванов Иван");

  const ValidationResult v = session.validate_restoration(built.operation_id, built.outputs[0]);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  const RestoreResult r = session.restore(built.operation_id, built.outputs[0], back);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  const auto before = cells_of(original);
  const auto after = cells_of(restored);
  ASSERT_EQ(after.size(), before.size());
  // Every cell is compared, formulas included, so an amount that came back divided but rounded, or
  // a formula left as a value, fails with its sheet and reference.
  for (const auto& [key, cell] : before) {
    EXPECT_EQ(after.at(key), cell) << key.first << "!" << key.second;
  }
  EXPECT_EQ(member(restored, "docProps/app.xml"), member(original, "docProps/app.xml"));
}

}  // namespace
}  // namespace anonymizer
