// The clean-ups of hidden content through the session: preparing sources when the switches
// change, what that does to manual findings, refusals that change nothing, and copies whose
// removed parts come back at restoration.
#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/session/session.hpp"
#include "docx_support.hpp"
#include "session_fixture.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::read_file;

const std::string kDeleted =
    "<w:p><w:r><w:t>Договор с ООО «Ромашка»</w:t></w:r><w:del w:id=\"1\" w:author=\"Соколов\">"
    "<w:r><w:delText>Сидоров Пётр Ильич</w:delText></w:r></w:del></w:p>";

Bytes tracked_document() {
  return package(body(para({"Директор Смирнов Андрей Викторович"}) + kDeleted));
}
Bytes plain_document() {
  return package(body(para({"Директор Смирнов Андрей Викторович"})));
}

class SessionCleanup : public test_support::SessionFixture<> {
 protected:
  std::vector<std::string> finding_ids() const {
    std::vector<std::string> ids;
    for (const Finding& f : session.findings)
      ids.push_back(f.id);
    return ids;
  }
};

TEST_F(SessionCleanup, ManualFindingsOfChangedDocumentsAreDropped) {
  const std::string tracked = add("Правки.docx", tracked_document()).file_id;
  const std::string plain = add("Чистый.docx", plain_document()).file_id;
  session.analyze();
  ASSERT_EQ(session.add_manual(tracked, "", "", U"Договор", "CUSTOM"), 1);
  ASSERT_EQ(session.add_manual(plain, "", "", U"Директор", "CUSTOM"), 1);

  // The same values again: nothing is prepared or analysed.
  const std::vector<std::string> before = finding_ids();
  EXPECT_EQ(session.set_docx_cleanup(false), 0);
  EXPECT_EQ(finding_ids(), before);

  EXPECT_EQ(session.set_docx_cleanup(true), 1);
  EXPECT_TRUE(session.clean_docx);
  const auto manual = [&](const std::string& file) {
    return std::count_if(session.findings.begin(), session.findings.end(),
                         [&](const Finding& f) { return f.manual && f.file_id == file; });
  };
  EXPECT_EQ(manual(tracked), 0);
  EXPECT_EQ(manual(plain), 1);
  const Source& source = session.sources[0];
  ASSERT_EQ(source.cleanup_records.size(), 1u);
  EXPECT_EQ(source.cleanup_records[0].token, "docx-cleanup");
  EXPECT_TRUE(session.sources[1].cleanup_records.empty());

  // Back to no clean-up: the imported bytes again.
  EXPECT_EQ(session.set_docx_cleanup(false), 0);
  EXPECT_EQ(*session.sources[0].prepared_raw, session.sources[0].raw);
  EXPECT_TRUE(session.sources[0].cleanup_records.empty());
}

TEST_F(SessionCleanup, ObjectOptionsBackToOffGiveTheImportedBytes) {
  const Bytes picture =
      package(body("<w:p><w:r><w:t>Подпись</w:t></w:r><w:r><w:drawing/></w:r></w:p>"));
  add("Рисунок.docx", picture);
  EXPECT_EQ(session.set_export_options({true, true, true}), 0);
  EXPECT_NE(*session.sources[0].prepared_raw, picture);
  EXPECT_EQ(session.sources[0].export_records.size(), 1u);
  EXPECT_EQ(session.set_export_options({}), 0);
  EXPECT_EQ(*session.sources[0].prepared_raw, picture);
  EXPECT_TRUE(session.sources[0].export_records.empty());
}

TEST_F(SessionCleanup, ARefusedCleanupLeavesTheSessionAsItWas) {
  add("Правки.docx", tracked_document());
  add("Ячейки.docx",
      package(body("<w:tbl><w:tr><w:tc><w:tcPr><w:cellDel w:id=\"1\"/></w:tcPr><w:p/></w:tc>"
                   "</w:tr></w:tbl>")));
  session.analyze();
  const std::vector<std::string> before = finding_ids();
  const Bytes prepared = *session.sources[0].prepared_raw;
  try {
    session.set_docx_cleanup(true);
    ADD_FAILURE() << "cleanup accepted";
  } catch (const AnonymizerError& e) {
    EXPECT_EQ(e.code(), "docx-cleanup-revision");
  }
  EXPECT_FALSE(session.clean_docx);
  EXPECT_EQ(*session.sources[0].prepared_raw, prepared);
  EXPECT_TRUE(session.sources[0].cleanup_records.empty());
  EXPECT_EQ(finding_ids(), before);

  // At import the same refusal is an error result for that file only.
  session.clear();
  session.set_docx_cleanup(true);
  const auto results = session.import_files(
      {input("Ячейки.docx", package(body("<w:tbl><w:tr><w:tc><w:tcPr><w:cellMerge "
                                         "w:id=\"1\"/></w:tcPr><w:p/></w:tc></w:tr></w:tbl>"))),
       input("Правки.docx", tracked_document())});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "error");
  EXPECT_EQ(results[1].status, "ready");
}

TEST_F(SessionCleanup, RemovedContentComesBackWhenTheCopyIsUnchanged) {
  session.set_docx_cleanup(true);
  add("Правки.docx", tracked_document());
  session.analyze();
  const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  Bytes document;
  ASSERT_TRUE(read_zip_member(copy, "word/document.xml", document));
  EXPECT_EQ(document.find("Сидоров"), std::string::npos);
  EXPECT_EQ(document.find("Соколов"), std::string::npos);

  const RestoreResult back = session.restore(built.operation_id, built.outputs[0], dir / "back");
  ASSERT_TRUE(back.written) << back.report;
  EXPECT_EQ(back.report.find("Документ изменён"), std::string::npos) << back.report;
  const Bytes restored = read_file(*back.path);
  for (const auto& [name, content] : read_zip(tracked_document())) {
    Bytes now;
    ASSERT_TRUE(read_zip_member(restored, name, now)) << name;
    EXPECT_EQ(now, content) << name;
  }

  // A paragraph added outside: the tokens come back, the removed revisions do not.
  const std::string added = document.substr(0, document.rfind("</w:body>")) +
                            "<w:p><w:r><w:t>Новый абзац</w:t></w:r></w:p></w:body></w:document>";
  const fs::path edited =
      test_support::write_file(dir / "edited" / built.outputs[0].filename(),
                               rebuild_zip(copy, {{"word/document.xml", added}}));
  const RestoreResult partial = session.restore(built.operation_id, edited, dir / "back2", true);
  ASSERT_TRUE(partial.written) << partial.report;
  EXPECT_NE(
      partial.report.find("\nДокумент изменён: удалённые комментарии, история и скрытый текст не "
                          "возвращены, чтобы сохранить внешние правки. Исходные значения токенов "
                          "восстановлены."),
      std::string::npos)
      << partial.report;
  Bytes text;
  ASSERT_TRUE(read_zip_member(read_file(*partial.path), "word/document.xml", text));
  EXPECT_NE(text.find("Смирнов Андрей Викторович"), std::string::npos);
  EXPECT_NE(text.find("Новый абзац"), std::string::npos);
  EXPECT_EQ(text.find("Сидоров"), std::string::npos);
}

// Numbers multiplied in the copy are divided back at restoration; the object bundle still
// matches, so the pictures, the chart and the macros come back too.
TEST_F(SessionCleanup, ScaledWorkbookGetsItsObjectsBack) {
  const Bytes original = read_file(fs::path(FIXTURES_DIR) / "hidden" / "hidden.xlsx");
  session.set_export_options({true, true, false});
  const std::string file = add("Реестр.xlsx", original).file_id;
  session.analyze();
  session.set_numeric_factor(file, {{"Реестр", 2}}, U"1,5");
  ASSERT_FALSE(session.numeric_changes(session.sources[0]).empty());
  const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
  ASSERT_EQ(built.outputs.size(), 1u);
  Bytes unused;
  EXPECT_FALSE(read_zip_member(read_file(built.outputs[0]), "xl/charts/chart1.xml", unused));

  const RestoreResult back = session.restore(built.operation_id, built.outputs[0], dir / "back");
  ASSERT_TRUE(back.written) << back.report;
  EXPECT_EQ(back.report.find("Документ изменён"), std::string::npos) << back.report;
  const Bytes restored = read_file(*back.path);
  for (const auto& [name, content] : read_zip(original)) {
    Bytes now;
    EXPECT_TRUE(read_zip_member(restored, name, now)) << name;
  }
  for (const char* part : {"xl/charts/chart1.xml", "xl/vbaProject.bin", "xl/media/image1.png"}) {
    Bytes before, after;
    ASSERT_TRUE(read_zip_member(original, part, before));
    ASSERT_TRUE(read_zip_member(restored, part, after));
    EXPECT_EQ(after, before) << part;
  }
}

}  // namespace
}  // namespace anonymizer
