// End to end on documents in a real editor's shape with hidden layers (tracked changes, moved
// text, comments, hidden runs, pictures with alt text, embedded files, fields, macros, custom
// XML, charts): with every clean-up switch on, no hidden value is left anywhere in a copy, the
// copies open in LibreOffice, an unchanged copy restores to the imported parts and an edited
// one restores its tokens and says what it did not put back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/c14n.hpp"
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

const fs::path kHidden = fs::path(FIXTURES_DIR) / "hidden";
const char* const kAllSwitches =
    "--docx-cleanup --remove-images --remove-attachments --freeze-fields";
const std::string kObjectsLine =
    "Документ изменён: удалённые рисунки, вложения и коды полей не возвращены, чтобы сохранить "
    "внешние правки. Исходные значения токенов восстановлены.";
const std::string kRevisionsLine =
    "Документ изменён: удалённые комментарии, история и скрытый текст не возвращены, чтобы "
    "сохранить внешние правки. Исходные значения токенов восстановлены.";

std::string utf16le(const std::string& utf8) {
  std::string out;
  for (char32_t c : utf8_to_u32(utf8)) {
    // Every planted value lies in the basic plane.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
  }
  return out;
}

std::vector<std::string> values(const std::string& file, const char* list) {
  const json planted = json::parse(read_file(kHidden / "planted.json"));
  return planted.at(file).at(list).get<std::vector<std::string>>();
}

// Same content: equal bytes, or for XML the same canonical form.
bool same_part(const std::string& name, const Bytes& a, const Bytes& b) {
  if (a == b) return true;
  if (!name.ends_with(".xml") && !name.ends_with(".rels")) return false;
  return canonical_xml(a) == canonical_xml(b);
}

class HiddenContent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::private_secret_service()) GTEST_SKIP() << "needs the private Secret Service";
    fs::create_directories(dir / "in");
    for (const char* name : {"hidden.docx", "hidden.xlsx"})
      fs::copy_file(kHidden / name, dir / "in" / name);
    const json result = anonymize(kAllSwitches, "out");
    operation = result.at("operation_id");
    ASSERT_EQ(result.at("outputs").size(), 2u);
    docx_copy = result["outputs"][0].get<std::string>();
    xlsx_copy = result["outputs"][1].get<std::string>();
  }

  json anonymize(const std::string& switches, const std::string& out) {
    const auto r =
        run_cli("--data-dir '" + (dir / "data").string() + "' anonymize --yes " + switches +
                " --out '" + (dir / out).string() + "' '" + (dir / "in/hidden.docx").string() +
                "' '" + (dir / "in/hidden.xlsx").string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  json restore(const fs::path& copy, bool acknowledge = false) {
    const auto r = run_cli("--data-dir '" + (dir / "data").string() + "' restore --operation " +
                           operation + " --out '" + (dir / "restored").string() + "' " +
                           (acknowledge ? "--acknowledge " : "") + "'" + copy.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return json::parse(r.out);
  }

  TempDir dir;
  std::string operation;
  fs::path docx_copy;
  fs::path xlsx_copy;
};

TEST_F(HiddenContent, NoHiddenValueIsLeftInAnyPartOfTheCopies) {
  for (const auto& [file, copy] :
       {std::pair<std::string, fs::path>{"hidden.docx", docx_copy}, {"hidden.xlsx", xlsx_copy}}) {
    SCOPED_TRACE(file);
    const Bytes original = read_file(kHidden / file);
    const auto members = read_zip(read_file(copy));
    for (const std::string& value : values(file, "planted")) {
      // Each value is in the imported file, so not finding it in the copy means something.
      bool in_original = false;
      for (const auto& [name, content] : read_zip(original))
        in_original = in_original || content.find(value) != std::string::npos ||
                      content.find(utf16le(value)) != std::string::npos;
      EXPECT_TRUE(in_original) << value;
      for (const auto& [name, content] : members) {
        EXPECT_EQ(content.find(value), std::string::npos) << value << " in " << name;
        EXPECT_EQ(content.find(utf16le(value)), std::string::npos) << value << " in " << name;
      }
    }
    for (const auto& [name, content] : members) {
      const std::string lower = [](std::string s) {
        for (char& c : s)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      }(name);
      for (const char* gone : {"vbaproject", "/embeddings/", "/media/", "comments", "people.xml",
                               "customxml/", "/charts/", "/drawings/"})
        EXPECT_EQ(lower.find(gone), std::string::npos) << name;
    }
  }
  // What the reader sees stays: field results, the shown run, the page number field.
  Bytes document, footer;
  ASSERT_TRUE(read_zip_member(read_file(docx_copy), "word/document.xml", document));
  ASSERT_TRUE(read_zip_member(read_file(docx_copy), "word/footer1.xml", footer));
  for (const char* kept : {"«Клиент»", "написать нам", "Срок поставки — 30 календарных дней."})
    EXPECT_NE(document.find(kept), std::string::npos) << kept;
  EXPECT_NE(footer.find("PAGE   \\* MERGEFORMAT"), std::string::npos);
  EXPECT_EQ(document.find("Смирнов Андрей"), std::string::npos);  // tokens as usual
}

TEST_F(HiddenContent, CopiesOpenInLibreOffice) {
  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  for (const fs::path& copy : {docx_copy, xlsx_copy}) {
    const fs::path pdf = dir / ("pdf-" + copy.extension().string().substr(1));
    const std::string cmd = "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
                            " --headless --convert-to pdf --outdir '" + pdf.string() + "' '" +
                            copy.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << copy;
    ASSERT_TRUE(fs::is_directory(pdf));
    for (const auto& f : fs::directory_iterator(pdf))
      EXPECT_GT(fs::file_size(f), 500u) << copy;
  }
}

TEST_F(HiddenContent, UnchangedCopiesRestoreEveryPart) {
  for (const auto& [file, copy] :
       {std::pair<std::string, fs::path>{"hidden.docx", docx_copy}, {"hidden.xlsx", xlsx_copy}}) {
    SCOPED_TRACE(file);
    const json result = restore(copy);
    ASSERT_TRUE(result.at("written").get<bool>()) << result.dump();
    const std::string report = result.at("report");
    EXPECT_EQ(report.find("Документ изменён"), std::string::npos) << report;
    std::map<std::string, Bytes> original, restored;
    for (auto& [name, content] : read_zip(read_file(kHidden / file)))
      original[name] = std::move(content);
    for (auto& [name, content] : read_zip(read_file(result.at("path").get<std::string>())))
      restored[name] = std::move(content);
    for (const auto& [name, content] : original) {
      ASSERT_TRUE(restored.contains(name)) << name;
      EXPECT_TRUE(same_part(name, restored[name], content)) << name;
    }
    EXPECT_EQ(restored.size(), original.size());
  }
}

TEST_F(HiddenContent, EditedCopiesRestoreTheirTokensAndSayWhatStaysRemoved) {
  // A paragraph added to the document, a cell added to the workbook.
  Bytes document, sheet;
  const Bytes docx = read_file(docx_copy);
  const Bytes xlsx = read_file(xlsx_copy);
  ASSERT_TRUE(read_zip_member(docx, "word/document.xml", document));
  ASSERT_TRUE(read_zip_member(xlsx, "xl/worksheets/sheet1.xml", sheet));
  const size_t body_end = document.rfind("<w:sectPr");
  ASSERT_NE(body_end, std::string::npos);
  document.insert(body_end, "<w:p><w:r><w:t>Добавлено получателем</w:t></w:r></w:p>");
  const size_t data_end = sheet.find("</sheetData>");
  ASSERT_NE(data_end, std::string::npos);
  sheet.insert(data_end,
               "<row r=\"40\"><c r=\"A40\" t=\"inlineStr\"><is><t>Новая строка</t>"
               "</is></c></row>");
  const fs::path edited = dir / "edited";
  fs::create_directories(edited);
  test_support::write_file(edited / docx_copy.filename(),
                           rebuild_zip(docx, {{"word/document.xml", document}}));
  test_support::write_file(edited / xlsx_copy.filename(),
                           rebuild_zip(xlsx, {{"xl/worksheets/sheet1.xml", sheet}}));

  const json docx_result = restore(edited / docx_copy.filename(), true);
  ASSERT_TRUE(docx_result.at("written").get<bool>()) << docx_result.dump();
  const std::string report = docx_result.at("report");
  EXPECT_NE(report.find("\n" + kObjectsLine), std::string::npos) << report;
  EXPECT_NE(report.find("\n" + kRevisionsLine), std::string::npos) << report;
  EXPECT_LT(report.find(kObjectsLine), report.find(kRevisionsLine));
  Bytes restored;
  ASSERT_TRUE(read_zip_member(read_file(docx_result.at("path").get<std::string>()),
                              "word/document.xml", restored));
  EXPECT_NE(restored.find("Смирнов Андрей Викторович"), std::string::npos);
  EXPECT_NE(restored.find("Добавлено получателем"), std::string::npos);
  EXPECT_EQ(restored.find("Сидоров Пётр Ильич"), std::string::npos);

  const json xlsx_result = restore(edited / xlsx_copy.filename(), true);
  ASSERT_TRUE(xlsx_result.at("written").get<bool>()) << xlsx_result.dump();
  const std::string xlsx_report = xlsx_result.at("report");
  EXPECT_NE(xlsx_report.find("\n" + kObjectsLine), std::string::npos) << xlsx_report;
  EXPECT_EQ(xlsx_report.find(kRevisionsLine), std::string::npos) << xlsx_report;
  Bytes strings;
  const Bytes restored_book = read_file(xlsx_result.at("path").get<std::string>());
  EXPECT_FALSE(read_zip_member(restored_book, "xl/vbaProject.bin", strings));
}

TEST_F(HiddenContent, WithEverySwitchOffCopiesAreWrittenAsBefore) {
  // The copies of a run without switches keep every part; only what tokens and metadata touch
  // differs from the imported file (comments are text the analysis reads, so they change).
  const json plain = anonymize("", "plain");
  const json again = anonymize("", "again");
  for (size_t i = 0; i < 2; ++i) {
    const Bytes first = read_file(plain["outputs"][i].get<std::string>());
    const Bytes second = read_file(again["outputs"][i].get<std::string>());
    EXPECT_EQ(first, second);  // the same bytes from one run to the next
    const fs::path source = dir / "in" / (i == 0 ? "hidden.docx" : "hidden.xlsx");
    const auto imported = local_slices(read_file(source));
    const auto written = local_slices(first);
    ASSERT_EQ(written.size(), imported.size());
    for (const char* untouched :
         {"word/vbaProject.bin", "word/people.xml", "word/media/image1.png", "xl/vbaProject.bin",
          "xl/charts/chart1.xml", "xl/drawings/drawing1.xml"}) {
      if (!imported.contains(untouched)) continue;
      EXPECT_EQ(written.at(untouched), imported.at(untouched)) << untouched;
    }
  }
}

}  // namespace
}  // namespace anonymizer
