// End to end with real office files: anonymized copies open in LibreOffice, and unchanged
// copies restore to the imported content.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::has_soffice;
using test_support::read_file;
using test_support::run_cli;
using test_support::TempDir;

const fs::path kOffice = fs::path(FIXTURES_DIR) / "office";

class OfficeCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::private_secret_service()) GTEST_SKIP() << "needs the private Secret Service";
    fs::create_directories(dir / "in");
    for (const char* name : {"contract.docx", "register.xlsx"}) {
      fs::copy_file(kOffice / name, dir / "in" / name);
    }
    const auto r = run_cli("--data-dir '" + (dir / "data").string() + "' anonymize --yes --out '" +
                           (dir / "out").string() + "' '" + (dir / "in/contract.docx").string() +
                           "' '" + (dir / "in/register.xlsx").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const json result = json::parse(r.out);
    operation = result.at("operation_id");
    ASSERT_EQ(result.at("outputs").size(), 2u);
    docx_copy = result["outputs"][0].get<std::string>();
    xlsx_copy = result["outputs"][1].get<std::string>();
  }

  json restore(const fs::path& copy, bool acknowledge = false) {
    const auto r = run_cli("--data-dir '" + (dir / "data").string() + "' restore --operation " +
                           operation + " --out '" + (dir / "restored").string() + "' " +
                           (acknowledge ? "--acknowledge " : "") + "'" + copy.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  TempDir dir;
  std::string operation;
  fs::path docx_copy;
  fs::path xlsx_copy;
};

TEST_F(OfficeCopies, CopiesHoldTokensAndOpenInLibreOffice) {
  const DocxFile doc = load_docx(read_file(docx_copy));
  std::u32string all;
  for (const Paragraph& p : doc.paragraphs)
    all += p.text + U"\n";
  EXPECT_EQ(all.find(U"Ивана"), std::u32string::npos);
  EXPECT_EQ(all.find(U"7707083893"), std::u32string::npos);
  EXPECT_NE(all.find(U"[[PERSON_"), std::u32string::npos);
  EXPECT_EQ(doc.structure, load_docx(read_file(dir / "in/contract.docx")).structure);

  const Book book = load_book(read_file(xlsx_copy));
  for (const Cell& c : book.cells) {
    EXPECT_NE(c.text, U"Иванов Иван Иванович") << c.sheet.str() << "!" << c.ref;
  }

  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path pdf = dir / "pdf";
  const std::string cmd = "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
                          " --headless --convert-to pdf --outdir '" + pdf.string() + "' '" +
                          docx_copy.string() + "' > /dev/null 2>&1 && soffice " +
                          "-env:UserInstallation=file://" + (dir / "profile").string() +
                          " --headless --convert-to pdf --outdir '" + (dir / "pdf-xlsx").string() +
                          "' '" + xlsx_copy.string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const fs::path& folder : {pdf, dir / "pdf-xlsx"}) {
    ASSERT_TRUE(fs::is_directory(folder));
    ASSERT_FALSE(fs::is_empty(folder));
    for (const auto& f : fs::directory_iterator(folder))
      EXPECT_GT(fs::file_size(f), 500u);
  }
}

TEST_F(OfficeCopies, UnchangedCopiesRestoreToTheImportedContent) {
  const json docx_result = restore(docx_copy);
  EXPECT_NE(docx_result.at("report").get<std::string>().find("Расхождений со снимком нет."),
            std::string::npos);
  const auto original = read_zip(read_file(dir / "in/contract.docx"));
  const auto restored = read_zip(read_file(docx_result.at("path").get<std::string>()));
  ASSERT_EQ(original.size(), restored.size());
  for (size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(original[i].first, restored[i].first);
    EXPECT_TRUE(original[i].second == restored[i].second) << original[i].first;
  }

  const json xlsx_result = restore(xlsx_copy);
  const Book before = load_book(read_file(dir / "in/register.xlsx"));
  const Book after = load_book(read_file(xlsx_result.at("path").get<std::string>()));
  ASSERT_EQ(before.cells.size(), after.cells.size());
  for (size_t i = 0; i < before.cells.size(); ++i) {
    EXPECT_EQ(before.cells[i].text, after.cells[i].text) << before.cells[i].ref;
    EXPECT_EQ(before.cells[i].formula, after.cells[i].formula) << before.cells[i].ref;
  }
}

// Both copies re-saved by LibreOffice in their own format: every value comes back, each paragraph
// of the contract and each cell of the register as it was imported.
TEST_F(OfficeCopies, CopiesResavedByLibreOfficeComeBackWhole) {
  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  const fs::path resaved = dir / "resaved";
  for (const fs::path& copy : {docx_copy, xlsx_copy}) {
    const std::string ext = copy.extension().string().substr(1);
    const std::string cmd = "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
                            " --headless --convert-to " + ext + " --outdir '" + resaved.string() +
                            "' '" + copy.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const json docx_result = restore(resaved / docx_copy.filename(), true);
  ASSERT_TRUE(docx_result.at("written").get<bool>()) << docx_result.dump();
  const std::string report = docx_result.at("report");
  EXPECT_EQ(report.find("Не восстановлены"), std::string::npos) << report;
  EXPECT_EQ(report.find("без подтверждения не выполняется"), std::string::npos) << report;
  std::vector<std::u32string> before, after;
  for (const Paragraph& p : load_docx(read_file(dir / "in/contract.docx")).paragraphs)
    if (p.part == "word/document.xml") before.push_back(p.text);
  for (const Paragraph& p :
       load_docx(read_file(docx_result.at("path").get<std::string>())).paragraphs)
    if (p.part == "word/document.xml") after.push_back(p.text);
  EXPECT_EQ(after, before);

  const json xlsx_result = restore(resaved / xlsx_copy.filename(), true);
  ASSERT_TRUE(xlsx_result.at("written").get<bool>()) << xlsx_result.dump();
  std::map<std::pair<std::string, std::string>, std::u32string> imported;
  for (const Cell& c : load_book(read_file(dir / "in/register.xlsx")).cells)
    if (!c.text.empty() && !c.formula) imported[{c.sheet.str(), c.ref}] = c.text;
  std::map<std::pair<std::string, std::string>, std::u32string> restored;
  for (const Cell& c : load_book(read_file(xlsx_result.at("path").get<std::string>())).cells)
    restored[{c.sheet.str(), c.ref}] = c.text;
  for (const auto& [key, text] : imported)
    EXPECT_EQ(restored[key], text) << key.first << "!" << key.second;
}

}  // namespace
}  // namespace anonymizer
