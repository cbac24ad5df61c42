// Scans as the program reads them: page texts with word boxes, the rectangles over chosen values,
// the reader's rendering command, the session's page regions and restoration of a scan copy.
#include "anonymizer/core/formats/scan/visual.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/scan/ocr_bridge.hpp"
#include "session_fixture.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::code_of;
using test_support::error_code_of;
using test_support::TempDir;
using test_support::write_script;

Json item(const std::string& text, double x, double y, double width, double height,
          Json words = Json::array()) {
  return {{"text", text},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"confidence", 0.9},
          {"words", std::move(words)}};
}

Json word(int start, int end, double x, double y, double width, double height) {
  return {{"start", start}, {"end", end}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

std::string page_text(const Json& items) {
  return u32_to_utf8(visual_book(Json::array({{{"items", items}}})).texts.at(0));
}

TEST(VisualBook, ItemsAreJoinedByLinesSpacesAndAddressContinuations) {
  struct Case {
    const char* what;
    Json items;
    const char* text;
  } cases[] = {
      {"items in reading order, one per line",
       Json::array({item("второй", 0.1, 0.2, 0.2, 0.02), item("первый", 0.1, 0.1, 0.2, 0.02)}),
       "первый\nвторой"},
      {"an address continues on the next item; a field line ends it",
       Json::array({item("Юридический адрес:", 0.1, 0.1, 0.3, 0.02),
                    item("г. Москва, ул. Тверская, д. 1", 0.1, 0.13, 0.5, 0.02),
                    item("Телефон: +7 495 000-00-00", 0.1, 0.16, 0.5, 0.02),
                    item("Москва, офис 5", 0.1, 0.19, 0.5, 0.02)}),
       "Юридический адрес: г. Москва, ул. Тверская, д. 1\nТелефон: +7 495 000-00-00\nМосква, "
       "офис 5"},
      {"a trailing comma always joins with a space",
       Json::array({item("Иванов Иван,  ", 0.1, 0.1, 0.3, 0.02),
                    item("ИНН 7707083893", 0.1, 0.13, 0.3, 0.02)}),
       "Иванов Иван,   ИНН 7707083893"},
      {"the state turns on after the item that names the address",
       Json::array(
           {item("Адрес: г. Тула", 0.1, 0.1, 0.3, 0.02), item("дом 5", 0.1, 0.13, 0.3, 0.02)}),
       "Адрес: г. Тула дом 5"},
      {"a page without items", Json::array(), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_text(c.items), c.text) << c.what;
}

TEST(VisualBook, WordOffsetsAreRebasedAndLinesWithoutWordsBecomeCoarse) {
  const VisualBook book = visual_book(
      Json::array({{{"items", Json::array({item("ИНН 7707083893", 0.1, 0.1, 0.3, 0.02,
                                                Json::array({word(0, 3, 0.1, 0.1, 0.05, 0.02),
                                                             word(4, 14, 0.17, 0.1, 0.2, 0.02)})),
                                           item("Иванов Иван", 0.1, 0.2, 0.3, 0.02)})}},
                   {{"items", Json::array()}}}));
  ASSERT_EQ(book.words.size(), 2u);
  const std::vector<VisualWord>& words = book.words[0];
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].start, 4u);
  EXPECT_EQ(words[1].end, 14u);
  EXPECT_FALSE(words[1].coarse);
  EXPECT_EQ(words[2].start, 15u);  // after "ИНН 7707083893\n"
  EXPECT_EQ(words[2].end, 26u);
  EXPECT_TRUE(words[2].coarse);
  EXPECT_DOUBLE_EQ(words[2].width, 0.3);
  EXPECT_TRUE(book.words[1].empty());
  EXPECT_EQ(book.locations, (std::vector<std::string>{"page-0", "page-1"}));
}

TEST(VisualBook, PageIndexIsTheNumberAfterTheLastDash) {
  EXPECT_EQ(page_index("page-0"), 0);
  EXPECT_EQ(page_index("page-12"), 12);
  EXPECT_EQ(page_index("page-x"), -1);
  EXPECT_EQ(page_index(""), -1);
}

// A source with one page: "ИНН 7707083893" with word boxes, then a line without word boxes.
Source scanned_source() {
  Source source;
  source.file_id = "file-1";
  source.kind = SourceKind::pdf;
  source.visual = std::make_shared<VisualBook>(visual_book(Json::array(
      {{{"items", Json::array({item("ИНН 7707083893", 0.001, 0.1, 0.3, 0.02,
                                    Json::array({word(0, 3, 0.001, 0.1, 0.05, 0.02),
                                                 word(4, 14, 0.07, 0.1, 0.2, 0.02)})),
                               item("Иванов Иван Иванович", 0.1, 0.2, 0.4, 0.03)})}}})));
  return source;
}

Finding finding_at(size_t start, size_t end, const std::string& token) {
  Finding f;
  f.file_id = "file-1";
  f.sheet = f.cell = "page-0";
  f.start = start;
  f.end = end;
  f.token = token;
  return f;
}

TEST(VisualMasks, WordsGiveWidenedBoxesCutAtThePageEdge) {
  const std::vector<Mask> covered = masks(scanned_source(), {finding_at(4, 14, "[[INN_001]]")});
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(covered[0].page, 0);
  EXPECT_DOUBLE_EQ(covered[0].box.x, 0.0685);
  EXPECT_DOUBLE_EQ(covered[0].box.y, 0.0985);
  EXPECT_DOUBLE_EQ(covered[0].box.width, 0.27 + 0.0015 - 0.0685);
  EXPECT_EQ(covered[0].label, "[[INN_001]]");

  // A word at x = 0.001 starts its mask at 0, the width reduced accordingly.
  const std::vector<Mask> edge = masks(scanned_source(), {finding_at(0, 3, "[[X]]")});
  EXPECT_DOUBLE_EQ(edge.at(0).box.x, 0.0);
  EXPECT_DOUBLE_EQ(edge.at(0).box.width, 0.051 + 0.0015);
}

TEST(VisualMasks, AFindingOverTwoLinesGivesTwoMasksWithTheTokenOnTheFirst) {
  const std::vector<Mask> covered = masks(scanned_source(), {finding_at(4, 35, "[[P]]")});
  ASSERT_EQ(covered.size(), 2u);
  EXPECT_EQ(covered[0].label, "[[P]]");
  EXPECT_EQ(covered[1].label, "");
  EXPECT_DOUBLE_EQ(covered[1].box.height, 0.033);
}

TEST(VisualMasks, ACoarseLineIsCoveredOnlyWhole) {
  // The whole line is masked with its box widened.
  const std::vector<Mask> whole = masks(scanned_source(), {finding_at(15, 35, "[[P]]")});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_DOUBLE_EQ(whole[0].box.x, 0.0985);
  EXPECT_DOUBLE_EQ(whole[0].box.width, 0.403);
  EXPECT_EQ(code_of([] { masks(scanned_source(), {finding_at(15, 21, "[[P]]")}); }),
            "visual-geometry: OCR не определил точные границы фрагмента. Выделите область "
            "страницы вручную.");
  EXPECT_EQ(code_of([] { masks(scanned_source(), {finding_at(60, 70, "[[P]]")}); }),
            "visual-geometry: Не найдены координаты выбранного фрагмента. Выделите область "
            "страницы вручную.");
}

TEST(VisualMasks, RegionsAreTakenAsDrawnAndUnchosenFindingsSkipped) {
  Finding region = finding_at(0, 0, "[[CUSTOM_001]]");
  region.sheet = "page-0";
  region.cell = "region-5";
  region.region = Region{0.5, 0.5, 0.2, 0.1};
  Finding unselected = finding_at(15, 21, "");  // would fail if it were masked
  unselected.selected = false;
  Finding overridden = finding_at(15, 21, "[[X]]");
  overridden.overridden = true;
  Finding other_file = finding_at(15, 21, "[[X]]");
  other_file.file_id = "file-2";
  const std::vector<Mask> covered =
      masks(scanned_source(), {unselected, region, overridden, other_file});
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_DOUBLE_EQ(covered[0].box.x, 0.5);
  EXPECT_DOUBLE_EQ(covered[0].box.height, 0.1);
  EXPECT_EQ(covered[0].label, "[[CUSTOM_001]]");
}

TEST(VisualRender, TheCommandIsOneLineOfAsciiJsonInTheReadersKeyOrder) {
  const std::vector<Mask> covered = {{1, {0.5, 0.25, 0.125, 0.5}, "[[ИМЯ]]"}};
  EXPECT_EQ(visual_command("ab", ".PNG", 1, covered, false),
            "{\"action\": \"render\", \"data\": \"YWI=\", \"kind\": \"png\", \"page\": 1, "
            "\"masks\": [{\"page\": 1, \"x\": 0.5, \"y\": 0.25, \"width\": 0.125, \"height\": "
            "0.5, \"label\": \"[[\\u0418\\u041c\\u042f]]\"}], \"dpi\": 110}");
  EXPECT_EQ(visual_command("", ".pdf", 0, {}, true),
            "{\"action\": \"export\", \"data\": \"\", \"kind\": \"pdf\", \"page\": 0, \"masks\": "
            "[], \"dpi\": 240}");
}

class VisualReader : public ::testing::Test {
 protected:
  // A stand-in reader that saves its input and arguments and prints `output`.
  void reader(const std::string& output) {
    write_script(dir / "vistrel", "printf '%s|' \"$@\" > '" + (dir / "args").string() +
                                      "'\ncat > '" + (dir / "input").string() + "'\nprintf '%s' '" +
                                      output + "'\n");
    setenv(kVistrelVariable, (dir / "vistrel").c_str(), 1);
  }
  void TearDown() override { unsetenv(kVistrelVariable); }
  TempDir dir;
};

TEST_F(VisualReader, LoadingStopsAboveItsLimitBeforeTheReaderStarts) {
  reader("[{\"items\": []}]");
  const auto [book, summary] = load_visual(Bytes(kMaxVisualInput, 'x'), ".png");
  EXPECT_EQ(book.texts.size(), 1u);
  EXPECT_EQ(summary["mode"], "visual");
  fs::remove(dir / "args");
  EXPECT_EQ(error_code_of([] { load_visual(Bytes(kMaxVisualInput + 1, 'x'), ".png"); }),
            "visual-size");
  EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST_F(VisualReader, RenderingSendsTheCommandAndReturnsTheOutputUnchanged) {
  reader("PNGBYTES");
  EXPECT_EQ(render_visual("%PDF", ".Pdf", 2, {}, false), "PNGBYTES");
  EXPECT_EQ(test_support::read_file(dir / "args"), "--visual|");
  EXPECT_EQ(Json::parse(test_support::read_file(dir / "input"))["kind"], "pdf");
}

// ---- the session with a scan read by a stand-in reader ----

class ScanSession : public test_support::SessionFixture<> {
 protected:
  void SetUp() override {
    const Json pages = Json::array(
        {{{"items", Json::array({item("Директор Иванов Иван Иванович", 0.1, 0.1, 0.5, 0.02,
                                      Json::array({word(0, 8, 0.1, 0.1, 0.12, 0.02),
                                                   word(9, 15, 0.23, 0.1, 0.1, 0.02),
                                                   word(16, 20, 0.34, 0.1, 0.07, 0.02),
                                                   word(21, 29, 0.42, 0.1, 0.14, 0.02)})),
                                 item("ИНН 7707083893", 0.1, 0.2, 0.3, 0.02,
                                      Json::array({word(0, 3, 0.1, 0.2, 0.06, 0.02),
                                                   word(4, 14, 0.17, 0.2, 0.23, 0.02)}))})}}});
    write_script(dir / "vistrel", "cat > /dev/null\nprintf '%s' '" + dumps(pages) + "'\n");
    setenv(kVistrelVariable, (dir / "vistrel").c_str(), 1);
    file_id = add("скан.PDF", "%PDF-1.4 scan").file_id;
  }
  void TearDown() override { unsetenv(kVistrelVariable); }

  Json region(double x, double y, double width, double height) {
    return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  }
  std::string file_id;
};

TEST_F(ScanSession, ImportAnalyzesEveryPageAsOnePlace) {
  const Source& source = session.sources.at(0);
  EXPECT_EQ(source.kind, SourceKind::pdf);
  EXPECT_EQ(source.ocr_info->value("pages", 0), 1);
  EXPECT_FALSE(source.ocr_info->value("reviewed", true));
  session.analyze();
  std::set<std::string> kinds;
  for (const Finding& f : session.findings) {
    EXPECT_EQ(f.sheet, "page-0");
    EXPECT_EQ(f.cell, "page-0");
    kinds.insert(f.entity_type);
  }
  EXPECT_TRUE(kinds.contains("PERSON"));
  EXPECT_TRUE(kinds.contains("INN"));
}

TEST_F(ScanSession, RegionsAreCheckedNamedByTheirWordsAndNeverDuplicated) {
  struct Refusal {
    std::string file;
    int page;
    Json region;
    std::string kind;
    const char* message;
  } refusals[] = {
      {file_id, 1, region(0.1, 0.1, 0.1, 0.1), "CUSTOM", "Выберите страницу PDF или изображения"},
      {file_id, -1, region(0.1, 0.1, 0.1, 0.1), "CUSTOM", "Выберите страницу PDF или изображения"},
      {file_id, 0, region(0.1, 0.1, 0.1, 0.1), "NOPE", "Выберите страницу PDF или изображения"},
      {file_id,
       0,
       {{"x", "0.1"}, {"y", 0.1}, {"width", 0.1}, {"height", 0.1}},
       "CUSTOM",
       "Неверная область"},
      {file_id, 0, region(0.5, 0.1, 0.50002, 0.1), "CUSTOM",
       "Область должна находиться внутри страницы"},
      {file_id, 0, region(0.1, 0.1, 0, 0.1), "CUSTOM", "Область должна находиться внутри страницы"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(code_of([&] { session.add_region(r.file, r.page, r.region, r.kind); }),
              std::string("visual-region: ") + r.message);
  }
  EXPECT_TRUE(session.findings.empty());

  // A little slack past the edge is accepted.
  session.add_region(file_id, 0, region(0.225, 0.09, 0.7750099, 0.02), "PERSON");
  ASSERT_EQ(session.findings.size(), 1u);
  const Finding& f = session.findings[0];
  EXPECT_EQ(u32_to_utf8(f.surface), "Иванов Иван Иванович");
  EXPECT_EQ(f.origin, "region");
  EXPECT_EQ(f.sheet, "page-0");
  EXPECT_EQ(f.cell.rfind("region-", 0), 0u);
  EXPECT_TRUE(f.manual && f.selected);
  EXPECT_EQ(f.token, "[[PERSON_001]]");

  session.set_selected(f.id, false);
  session.add_region(file_id, 0, region(0.225, 0.09, 0.7750099, 0.02), "PERSON");
  ASSERT_EQ(session.findings.size(), 1u);
  EXPECT_TRUE(session.findings[0].selected);

  session.add_region(file_id, 0, region(0.7, 0.5, 0.1, 0.1), "CUSTOM");
  EXPECT_EQ(u32_to_utf8(session.findings.back().surface), "Область страницы");

  // Regions outlive a new analysis and are what the preview covers.
  session.analyze();
  const Source preview = session.render_preview(file_id);
  ASSERT_TRUE(preview.preview_regions);
  int drawn = 0;
  for (const Mask& m : *preview.preview_regions)
    drawn += m.box.x == 0.7 && m.box.width == 0.1;
  EXPECT_EQ(drawn, 1);
}

TEST_F(ScanSession, OnlyScansTakeRegions) {
  const std::string text_id = add("заметка.txt", "Иванов Иван Иванович").file_id;
  EXPECT_EQ(
      error_code_of([&] { session.add_region(text_id, 0, region(0.1, 0.1, 0.1, 0.1), "CUSTOM"); }),
      "visual-region");
}

// ---- restoring a scan copy ----

Json scan_snapshot(const Bytes& copy) {
  return {{"kind", "pdf"},
          {"format", "pdf"},
          {"pages", 1},
          {"digest", sha256_hex(copy)},
          {"tokens", {{"[[PERSON_001]]", 2}, {"[[INN_001]]", 1}}},
          {"visual", true}};
}

std::vector<Occurrence> original_record(const std::string& raw) {
  Occurrence r;
  r.cell = r.token = r.value_type = "visual-original";
  r.original_raw = raw;
  return {r};
}

TEST(VisualRestore, AnUnchangedCopyGivesBackTheStoredOriginal) {
  const RestoredContent out =
      rebuild(scan_snapshot("masked"), "masked", original_record(base64_encode("%PDF original")),
              {}, false, {});
  ASSERT_TRUE(out.bytes);
  EXPECT_EQ(*out.bytes, "%PDF original");
  EXPECT_EQ(out.diff.tokens_expected, 3);
  EXPECT_EQ(out.diff.tokens_found, 3);
  EXPECT_NE(out.report.find("Восстановление исходных PDF и изображений доступно для неизменённой "
                            "обезличенной копии."),
            std::string::npos);
}

TEST(VisualRestore, AChangedCopyIsReportedAndNeverWrittenEvenWhenAcknowledged) {
  const RestoredContent out =
      rebuild(scan_snapshot("masked"), "masked and edited",
              original_record(base64_encode("%PDF original")), {}, true, {});
  EXPECT_FALSE(out.bytes);
  EXPECT_TRUE(out.diff.document_structure_changed);
  EXPECT_EQ(out.diff.tokens_found, 0);
  EXPECT_EQ(out.diff.text_changed,
            std::vector<std::string>{"PDF / изображение изменено после сохранения"});
}

TEST(VisualRestore, AMissingOrDamagedOriginalIsRefused) {
  for (const std::vector<Occurrence>& records :
       {std::vector<Occurrence>(), original_record("не base64")}) {
    EXPECT_EQ(code_of([&] { rebuild(scan_snapshot("masked"), "masked", records, {}, false, {}); }),
              "visual-original: Исходная копия не найдена в защищённом словаре");
  }
}

}  // namespace
}  // namespace anonymizer
