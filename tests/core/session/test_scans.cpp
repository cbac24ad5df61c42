// Scans end to end with the real scan reader: a contract typeset, rendered to an image-only PDF at
// 200 dpi and photographed (tests/fixtures/scans), imported, analyzed, marked by hand, written as
// masked raster copies, read again and restored.
#include <gtest/gtest.h>

#include <cstdlib>

#include "anonymizer/core/formats/scan/ocr_bridge.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "session_fixture.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

const fs::path kScans = fs::path(FIXTURES_DIR) / "scans";

// Values planted in the contract that the detector finds with high confidence.
const std::vector<std::pair<std::string, std::string>> kPlanted = {
    {"ORG", "Общество с ограниченной ответственностью «Ромашка»"},
    {"PERSON", "Иванова Ивана Ивановича"},
    {"PERSON", "Петров Сергей Николаевич"},
    {"INN", "7707083893"},
    {"OGRN", "1027700132195"},
    {"PHONE", "+7 (495) 123-45-67"},
    {"EMAIL", "info@romashka-trade.ru"},
};

class Scans : public test_support::SessionFixture<> {
 protected:
  void SetUp() override {
#ifndef VISTREL_PATH
    GTEST_SKIP() << "the scan reader is not built";
#else
    setenv(kVistrelVariable, VISTREL_PATH, 1);
#endif
  }
  void TearDown() override {
    unsetenv(kVistrelVariable);
  }

  const Finding* finding(const std::string& kind, const std::string& surface) const {
    for (const Finding& f : session.findings) {
      if (f.entity_type == kind && u32_to_utf8(f.surface) == surface) return &f;
    }
    return nullptr;
  }
};

TEST_F(Scans, AScanIsMaskedReadAgainWithoutItsValuesAndRestoredByteForByte) {
  struct Case {
    const char* file;
    double inn_top;  // where the ИНН line stands on the page
  } cases[] = {{"scan.pdf", 0.285}, {"photo.png", 0.673}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    session.clear();
    const Bytes original = read_file(kScans / c.file);
    const std::string file_id = add(c.file, original).file_id;
    session.analyze();
    const Source& source = session.sources.back();
    ASSERT_TRUE(source.ocr_info);
    EXPECT_EQ(source.ocr_info->value("pages", 0), 1);

    // Every planted value is found, on the page, where it stands.
    for (const auto& [kind, surface] : kPlanted) {
      const Finding* f = finding(kind, surface);
      ASSERT_NE(f, nullptr) << kind << " " << surface;
      EXPECT_EQ(f->sheet, "page-0");
      EXPECT_TRUE(f->selected);
    }
    std::vector<Finding> inn_only = {*finding("INN", "7707083893")};
    const std::vector<Mask> inn = masks(source, inn_only);
    ASSERT_EQ(inn.size(), 1u);
    EXPECT_NEAR(inn[0].box.y, c.inn_top, 0.02);
    EXPECT_LT(inn[0].box.x, 0.4);
    EXPECT_EQ(inn[0].label, inn_only[0].token);

    // The city and date line is not a value the detector takes: a region hides it.
    const VisualBook& book = *source.visual;
    const VisualWord* city = nullptr;
    for (const VisualWord& w : book.words[0]) {
      if (book.texts[0].substr(w.start, w.end - w.start) == U"Москва") city = &w;
    }
    ASSERT_NE(city, nullptr);
    session.add_region(file_id, 0,
                       {{"x", city->x - 0.003},
                        {"y", city->y - 0.003},
                        {"width", city->width + 0.006},
                        {"height", city->height + 0.006}},
                       "CUSTOM");
    EXPECT_NE(session.findings.back().surface.str().find(U"Москва"), std::u32string::npos);

    // Saving waits for the pages to be looked at.
    EXPECT_EQ(test_support::error_code_of([&] { session.build_copy(dir / "out", {}); }),
              "ocr-review");
    (*session.sources.back().ocr_info)["reviewed"] = true;
    const BuildResult built =
        session.build_copy(dir / "out", [](const std::vector<RemainingItem>&) { return true; });
    ASSERT_EQ(built.outputs.size(), 1u);
    const Bytes copy = read_file(built.outputs[0]);
    if (std::string(c.file).ends_with(".pdf")) {
      EXPECT_TRUE(copy.starts_with("%PDF"));
      EXPECT_EQ(copy.find("/Font"), std::string::npos);  // pictures only, no text layer
    } else {
      EXPECT_TRUE(copy.starts_with("\x89PNG"));
    }

    // Read again, the copy holds none of the values, and not the hidden city.
    const VisualBook again = load_visual(copy, fs::path(c.file).extension().string()).first;
    const std::string text = u32_to_utf8(again.texts.at(0));
    for (const auto& [kind, surface] : kPlanted)
      EXPECT_EQ(text.find(surface), std::string::npos) << surface << " in\n" << text;
    EXPECT_EQ(text.find("7707083893"), std::string::npos);
    EXPECT_EQ(text.find("Москва"), std::string::npos) << text;
    EXPECT_NE(text.find("Поставщик"), std::string::npos) << text;  // the rest stays readable

    // The unchanged copy restores to the imported file byte for byte.
    const RestoreResult restored =
        session.restore(built.operation_id, built.outputs[0], dir / "restored");
    ASSERT_TRUE(restored.written) << restored.report;
    EXPECT_EQ(read_file(*restored.path), original);

    // A copy changed outside is reported and not restored, even acknowledged.
    const fs::path edited = dir / "edited" / built.outputs[0].filename();
    test_support::write_file(edited, copy + " ");
    const RestoreResult refused =
        session.restore(built.operation_id, edited, dir / "restored", true);
    EXPECT_FALSE(refused.written);
    EXPECT_NE(refused.report.find("PDF / изображение изменено после сохранения"),
              std::string::npos);
  }
}

TEST_F(Scans, AMissingReaderIsAnImportErrorOfThatFileOnly) {
  setenv(kVistrelVariable, (dir / "nowhere" / "vistrel").c_str(), 1);
  const auto results = session.import_files(
      {input("скан.png", read_file(kScans / "photo.png")), input("заметка.txt", "Текст")});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "error");
  // The message names what is missing on this system: the reader beside the program.
  EXPECT_NE(results[0].error.find("vistrel не найдена"), std::string::npos) << results[0].error;
  EXPECT_EQ(results[1].status, "ready");
  EXPECT_EQ(session.sources.size(), 1u);
}

TEST_F(Scans, TheCommandLineReadsScans) {
  const auto r = test_support::run_cli("--memory-vault --data-dir '" + (dir / "data").string() +
                                           "' findings '" + (kScans / "photo.png").string() + "'",
                                       "");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["sources"][0]["kind"], "image");
  EXPECT_EQ(out["sources"][0]["recognition"]["pages"], 1);
  bool inn = false;
  for (const Json& f : out["findings"])
    inn = inn || (f["entity_type"] == "INN" && f["sheet"] == "page-0");
  EXPECT_TRUE(inn);
}

}  // namespace
}  // namespace anonymizer
