// Protocol, dispatch, records and JSON of vistrel against the fake backend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base64.hpp"
#include "dispatch.hpp"
#include "failure.hpp"
#include "fake_backend.hpp"
#include "layout.hpp"
#include "records.hpp"
#include "spawn.hpp"

namespace vistrel {
namespace {

using testing::FakeBackend;
using testing::FakePdfPage;

// Expected standard error of a failed run: the one message and its line end. Tests compare the
// whole stream with it, so extra text before or after would fail them.
const std::string kMessage = std::string(kFailureMessage) + "\n";

// Runs f and checks the Failure it throws by domain and number, both compared as integers so that
// a mismatch prints as numbers. Returning normally is recorded as a test failure without stopping
// the test. An exception of another type is not caught here and leaves the calling test.
template <typename F>
void expectFailure(F&& f, Domain domain, int number) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << int(domain) << "/" << number;
  } catch (const Failure& e) {
    EXPECT_EQ(int(e.domain()), int(domain));
    EXPECT_EQ(e.number(), number);
  }
}

// Words laid out left to right on one line, 10 points per character, 5 points between words.
std::vector<TextWord> lineOfWords(const std::string& text, double x, double y, double h = 12) {
  // Each span carries two pairs of offsets: byteBegin and byteEnd cut the UTF-8 string, start and
  // end count characters. Width must come from the second pair, since a Cyrillic letter takes two
  // bytes. With x = 50, "Итого 12" gives a word 50 wide at 50 and the next one at 50 + 50 + 5 =
  // 105.
  std::vector<TextWord> words;
  for (const auto& span : nonSpaceSpans(text)) {
    std::string w = text.substr(span.byteBegin, span.byteEnd - span.byteBegin);
    double width = 10.0 * double(span.end - span.start);
    words.push_back({w, {x, y, width, h}});
    x += width + 5;
  }
  return words;
}

// Holds 37 letters and digits, above the 30 a text layer needs, so a page given these words is
// read without recognition.
std::vector<TextWord> longText() {
  return lineOfWords("Договор поставки номер 17 между ООО Ромашка", 50, 100);
}

// ------------------------------------------------------------------ command line

TEST(CommandLine, ModeAndKindFromTheArguments) {
  // The rows fix two different rules for the kind. In page recognition the last argument must be
  // exactly ".pdf", otherwise the kind is empty. In visual recognition the last argument loses its
  // first character, whatever that is: ".PDF" gives "PDF", "--visual-ocr" gives "-visual-ocr", and
  // the two-byte "ж" is removed whole. "--visual" wins over "--visual-ocr" in either mode's
  // presence.
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {{}, Mode::PageRecognition, ""},
      {{".pdf"}, Mode::PageRecognition, "pdf"},
      {{".PDF"}, Mode::PageRecognition, ""},
      {{".png"}, Mode::PageRecognition, ""},
      {{"pdf"}, Mode::PageRecognition, ""},
      {{".pdf", ".png"}, Mode::PageRecognition, ""},
      {{".png", ".pdf"}, Mode::PageRecognition, "pdf"},
      {{"--visual"}, Mode::Visual, ""},
      {{"x", "--visual", ".pdf"}, Mode::Visual, "pdf"},
      {{"--visual-ocr", "--visual"}, Mode::Visual, ""},
      {{"--visual-ocr", ".pdf"}, Mode::VisualRecognition, "pdf"},
      {{"--visual-ocr", ".PDF"}, Mode::VisualRecognition, "PDF"},
      {{"--visual-ocr", ".tiff"}, Mode::VisualRecognition, "tiff"},
      {{".pdf", "--visual-ocr"}, Mode::VisualRecognition, "-visual-ocr"},
      {{"--visual-ocr", "жpdf"}, Mode::VisualRecognition, "pdf"},
      {{"--visual-ocr", ""}, Mode::VisualRecognition, ""},
      {{"--Visual"}, Mode::PageRecognition, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += "[" + a + "]";
    const Mode mode = modeOf(c.args);
    EXPECT_EQ(int(mode), int(c.mode)) << shown;
    // In visual mode the kind is read from the JSON command on the input, so the arguments have
    // none to check.
    if (mode != Mode::Visual) {
      EXPECT_EQ(kindOf(c.args, mode), c.kind) << shown;
    }
  }
}

TEST(CommandLine, TheKindDecidesBetweenPdfAndImageHandling) {
  struct Case {
    std::vector<std::string> args;
    std::string opened;
  };
  // Only the exact lower-case kind "pdf" leads to the PDF reader. Visual recognition keeps "PDF"
  // as a kind of its own, yet it is still opened as an image.
  const std::vector<Case> cases = {
      {{".pdf"}, "openPdf"},
      {{".PDF"}, "openImage"},
      {{".png"}, "openImage"},
      {{}, "openImage"},
      {{"--visual-ocr", ".pdf"}, "openPdf"},
      {{"--visual-ocr", ".PDF"}, "openImage"},
      {{"--visual-ocr", ".jpg"}, "openImage"},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    // Both a page and a frame are supplied, so the run succeeds whichever way it goes and the
    // first recorded call tells which reader was chosen.
    backend.pdfPages = {FakePdfPage{}};
    backend.frames = {{100, 50}};
    Outcome o = run(c.args, "bytes", backend);
    ASSERT_FALSE(backend.calls.empty());
    EXPECT_EQ(backend.calls.front(), c.opened) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(backend.lastBytes, "bytes");
  }
}

TEST(Dispatch, InputOfExactlyTheLimitIsAcceptedAndOneByteMoreRefused) {
  std::string input(kMaxInput, 'x');
  FakeBackend backend;  // an image without frames: an empty list
  Outcome accepted = run({".png"}, input, backend);
  EXPECT_EQ(accepted.exitCode, 0);
  EXPECT_EQ(accepted.out, "[]");
  EXPECT_EQ(backend.lastBytes.size(), kMaxInput);

  // The same input grows by one byte, so size is the only difference from the accepted run. The
  // empty call list below shows that the refusal comes before the backend is touched.
  input.push_back('x');
  FakeBackend other;
  Outcome refused = run({".png"}, input, other);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kMessage);
  EXPECT_TRUE(other.calls.empty());
}

// Goes through run, which turns a failure into an Outcome with exit code 1, empty output and the
// fixed message. The numbers that tell failures apart do not show at this level; the tests that
// call the inner functions check them.
TEST(Dispatch, EveryFailureGivesTheOneMessageAndNoOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::function<void(FakeBackend&)> setUp;
  };
  const std::vector<Case> cases = {
      {"unreadable pdf", {".pdf"}, "x", [](FakeBackend& b) { b.pdfReadable = false; }},
      {"locked pdf", {".pdf"}, "x", [](FakeBackend& b) { b.pdfLocked = true; }},
      {"51 pages", {".pdf"}, "x", [](FakeBackend& b) { b.pdfPages.resize(51); }},
      {"unreadable image", {".png"}, "x", [](FakeBackend& b) { b.imageReadable = false; }},
      {"51 frames",
       {".png"},
       "x",
       [](FakeBackend& b) {
         // One more than the 50 frames allowed.
         b.frames.resize(51, {10, 10});
       }},
      {"no Russian",
       {".png"},
       "x",
       [](FakeBackend& b) {
         // English alone is not enough: recognition needs Russian, and English is an addition to
         // it.
         b.frames = {{10, 10}}, b.languages = {"eng"};
       }},
      {"no canvas",
       {".pdf"},
       "x",
       [](FakeBackend& b) { b.pdfPages.resize(1), b.canvasOk = false; }},
      {"bad command", {"--visual"}, "{", [](FakeBackend&) {}},
      {"empty pdf for visual", {"--visual-ocr", ".pdf"}, "x", [](FakeBackend&) {}},
      {"no frames for visual", {"--visual-ocr", ".png"}, "x", [](FakeBackend&) {}},
      {"later frame fails",
       {".png"},
       "x",
       [](FakeBackend& b) {
         // Decoding is numbered from zero, so the first two frames succeed and the third fails.
         // Output must still be empty: results of earlier frames may not be written before the
         // last one is done.
         b.frames.resize(3, {10, 10}), b.failDecodeAt = 2;
       }},
      {"later page fails in visual",
       {"--visual-ocr", ".pdf"},
       "x",
       [](FakeBackend& b) { b.pdfPages.resize(3), b.pdfPages[2].renders = false; }},
  };
  for (const auto& c : cases) {
    // A new backend for each case keeps the faults set by one case out of the next.
    FakeBackend backend;
    c.setUp(backend);
    Outcome o = run(c.args, c.input, backend);
    EXPECT_EQ(o.exitCode, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, kMessage) << c.name;
  }
}

// Calls recognizePages directly because run hides the domain and number behind one message. One
// backend serves all steps, so their order matters: each step either repairs the fault before it
// or moves to a path that fault does not reach.
TEST(Dispatch, IdentitiesOfPageRecognitionFailures) {
  FakeBackend b;
  b.pdfPages.resize(51);
  expectFailure([&] { recognizePages("x", true, b); }, Domain::Vistrel, 4);
  // 50 pages pass the count check, so the failure now comes from the missing canvas: 5 instead of
  // 4.
  b.pdfPages.resize(50);
  b.canvasOk = false;
  expectFailure([&] { recognizePages("x", true, b); }, Domain::Vistrel, 5);
  b.frames.resize(51, {10, 10});
  expectFailure([&] { recognizePages("x", false, b); }, Domain::Vistrel, 6);
  // The image path is tested with canvasOk still false. That does not disturb it, as the
  // successful call further down shows.
  b.frames = {{10, 10}};
  b.failDecodeAt = 0;
  expectFailure([&] { recognizePages("x", false, b); }, Domain::Vistrel, 7);
  // A negative value switches the decoding fault off again.
  b.failDecodeAt = -1;
  b.frames = {{65'500, 65'500}};  // what a JPEG header may declare: refused before decoding
  expectFailure([&] { recognizePages("x", false, b); }, Domain::Vistrel, 8);
  b.frames = {{25'000, 10'000}};  // a large photograph, scaled while decoded
  // 25,000 × 10,000 is 250 million pixels and passes, while 65,500 × 65,500, about 4.29 billion,
  // was refused above. The size limit for recognition lies between them and is far above the 40
  // million of visual work.
  EXPECT_NO_THROW(recognizePages("x", false, b));
  b.languages = {"eng", "deu"};
  // The frame itself is still acceptable, so the missing Russian is the sole reason for this
  // failure.
  expectFailure([&] { recognizePages("x", false, b); }, Domain::Vistrel, 2);
}

// ------------------------------------------------------------------ page recognition

TEST(PageRecognition, TextLayerIsUsedWhenItHoldsThirtyLettersOtherwiseThePageIsRecognized) {
  // Four pages take three different ways: page 0 is read from its text layer, pages 1 and 3 are
  // recognized, and page 2 yields nothing. The result therefore has three entries, and pages[1] is
  // still PDF page 1 but pages[2] is PDF page 3.
  FakeBackend b;
  b.pdfPages.resize(4);
  b.pdfPages[0].words = longText();
  b.pdfPages[1].words = lineOfWords("Итого 12 руб", 50, 100);  // too few letters
  // Page recognition drops a page that gives no raster and goes on. Visual recognition treats the
  // same condition as a failure of the whole run.
  b.pdfPages[2].renders = false;                               // no raster: left out
  // The longer side of 2000 points gives 3000 / 2000 = 1.5, below the cap of 3, which is the scale
  // seen in the call list. Page 1 is small enough for the cap to apply.
  b.pdfPages[3].media = {0, 0, 2000, 1000};
  b.pdfPages[3].crop = {0, 0, 2000, 1000};
  std::vector<Page> pages = recognizePages("x", true, b);
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(pages[0].items.size(), 1u);
  EXPECT_EQ(pages[0].items[0].text, "Договор поставки номер 17 между ООО Ромашка");
  // Text taken from the layer is not a guess, so its confidence is exactly 1, and it carries no
  // word boxes.
  EXPECT_EQ(pages[0].items[0].confidence, 1.0f);
  EXPECT_TRUE(pages[0].items[0].words.empty());
  // The rest were drawn on a media-box canvas: min(3, 3000 / longer side).
  EXPECT_EQ(b.calls,
            (std::vector<std::string>{"openPdf", "recognize pdf1@3", "recognize pdf3@1.5"}));
  EXPECT_EQ(pages[1].items[0].text, "pdf1@3");
  EXPECT_FLOAT_EQ(pages[1].items[0].confidence, 0.875f);
  // The order is part of the contract with the recognizer: Russian first, then English.
  EXPECT_EQ(b.lastLanguages, (std::vector<std::string>{"rus", "eng"}));
}

TEST(PageRecognition, CanvasCoversTheMediaBoxAndTheCropBoxSitsInIt) {
  FakeBackend b;
  FakePdfPage p;
  // The longer side would allow 3000 / 800 = 3.75, so the cap of 3 applies and the canvas is 1800
  // × 2400. The crop box rises from the bottom, but drawing starts at the top: 800 - 50 - 700 = 50
  // points, or 150 pixels down, and 100 points, or 300 pixels, from the left.
  p.media = {0, 0, 600, 800};
  p.crop = {100, 50, 400, 700};  // 100 from the left, 50 from the bottom, 50 from the top
  b.pdfPages = {p};
  std::vector<RecognizedLine> seen;
  // Runs when the canvas reaches the recognizer, so the checks see its final size and drawing
  // operations.
  b.lines = [&](const testing::FakeRaster& r) {
    EXPECT_EQ(r.w, 1800);
    EXPECT_EQ(r.h, 2400);
    EXPECT_EQ(r.ops, (std::vector<std::string>{"draw 300,150"}));
    return std::vector<RecognizedLine>{};
  };
  std::vector<Page> pages = recognizePages("x", true, b);
  ASSERT_EQ(pages.size(), 1u);
  // A page that was recognized but has no lines stays in the result as an empty page, so the
  // positions of later pages do not shift.
  EXPECT_TRUE(pages[0].items.empty());
}

TEST(PageRecognition, ImageFramesAreScaledToFourThousandAndNoFramesGiveAnEmptyList) {
  FakeBackend b;
  // The longer side is limited to 4000: 8000 × 2000 is halved to 4000 × 1000. The second frame is
  // below the limit and keeps its size, since frames are not enlarged.
  b.frames = {{8000, 2000}, {100, 300}};
  std::vector<Page> pages = recognizePages("x", false, b);
  ASSERT_EQ(pages.size(), 2u);
  // Reports the raster's size as the recognized text, which makes the scaling visible in the
  // items.
  b.lines = [](const testing::FakeRaster& r) {
    return std::vector<RecognizedLine>{
        {std::to_string(r.w) + "x" + std::to_string(r.h), 50, {}, {}}};
  };
  pages = recognizePages("x", false, b);
  EXPECT_EQ(pages[0].items[0].text, "4000x1000");
  EXPECT_EQ(pages[1].items[0].text, "100x300");
  // Page recognition accepts a file without frames or pages and returns an empty list. Visual work
  // refuses the same files.
  b.frames.clear();
  EXPECT_TRUE(recognizePages("x", false, b).empty());
  b.pdfPages.clear();
  EXPECT_TRUE(recognizePages("x", true, b).empty());
}

TEST(Recognition, LinesBecomeItemsAndRecognizerWordsBecomeWordBoxes) {
  // Input in the recognizer's units: confidence from 0 to 100 and boxes in pixels. Five lines go
  // in and three items come out, because the two blank lines are dropped.
  std::vector<RecognizedLine> lines = {
      {"Иванов  И.И. подписал\n",
       91,
       {100, 50, 300, 20},
       {{"Иванов", {100, 50, 60, 20}},
        {"И.", {170, 50, 15, 20}},
        {"И.", {186, 50, 15, 20}},  // two recognizer words in one \S+ run
        {"подписал", {210, 52, 90, 18}}}},
      {"\n", 10, {0, 0, 1, 1}, {}},     // no text: no item
      {"   \n", 10, {0, 0, 1, 1}, {}},  // only spaces: no item
      {"ИНН 7707083893",
       55.5,
       {0, 100, 200, 20},
       {{"ИНН", {0, 100, 40, 20}}}},  // the number has no box: left out of words
      {"е\u0301ж ok",
       80,
       {0, 200, 100, 20},  // a combining accent: offsets in clusters
       {{"е\u0301ж", {0, 200, 30, 20}}, {"ok", {40, 200, 30, 20}}}},
  };
  // The raster size is the divisor for boxes: x 100 / 1000 and y 50 / 500 both become 0.1, width
  // 300 / 1000 becomes 0.3 and height 20 / 500 becomes 0.04.
  Page page = pageFromLines(lines, 1000, 500);
  ASSERT_EQ(page.items.size(), 3u);
  const Item& a = page.items[0];
  // The line end is trimmed but the double space inside stays. Word offsets refer to this final
  // text, so collapsing spaces would make them wrong.
  EXPECT_EQ(a.text, "Иванов  И.И. подписал");
  EXPECT_FLOAT_EQ(a.confidence, 0.91f);
  EXPECT_EQ(a.box, (Box{0.1, 0.1, 0.3, 0.04}));
  ASSERT_EQ(a.words.size(), 3u);
  EXPECT_EQ(a.words[0], (Word{0, 6, {0.1, 0.1, 0.06, 0.04}}));
  // "Иванов" takes 0 to 6 and two spaces follow, so "И.И." starts at 8 and ends at 12. After one
  // more space "подписал" runs from 13 to 21. The end offset is exclusive.
  EXPECT_EQ(a.words[1].start, 8);
  EXPECT_EQ(a.words[1].end, 12);
  EXPECT_DOUBLE_EQ(a.words[1].box.x, 0.17);
  // The union of both boxes in the run: from 170 to 186 + 15 = 201 pixels, so 31 / 1000, including
  // the one-pixel gap between them.
  EXPECT_DOUBLE_EQ(a.words[1].box.width, 0.031);
  EXPECT_EQ(a.words[2].start, 13);
  EXPECT_EQ(a.words[2].end, 21);
  const Item& b = page.items[1];
  ASSERT_EQ(b.words.size(), 1u);
  EXPECT_EQ(b.words[0].end, 3);
  const Item& c = page.items[2];
  ASSERT_EQ(c.words.size(), 2u);
  EXPECT_EQ(c.words[0].start, 0);
  // "е" with its accent counts as one character, so this word ends at 2 and the next starts at 3.
  // Counting code points would give 3 and 4.
  EXPECT_EQ(c.words[0].end, 2);
  EXPECT_EQ(c.words[1].start, 3);
  EXPECT_EQ(c.words[1].end, 5);
}

TEST(Recognition, LanguagesAreRussianThenEnglishWhenAvailable) {
  struct Case {
    std::vector<std::string> available;
    std::vector<std::string> used;  // empty: the run fails
  };
  // Russian is required and English is added when present. The result keeps its own order, not
  // that of the available list, and ignores other entries such as "osd".
  const std::vector<Case> cases = {
      {{"eng", "rus", "osd"}, {"rus", "eng"}},
      {{"rus"}, {"rus"}},
      {{"eng"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    b.languages = c.available;
    testing::FakeRaster raster(10, 10, "r");
    if (c.used.empty()) {
      expectFailure([&] { recognize(raster, b); }, Domain::Vistrel, 2);
    } else {
      recognize(raster, b);
      EXPECT_EQ(b.lastLanguages, c.used);
    }
  }
}

// ------------------------------------------------------------------ text layer

TEST(TextLayer, WordsAreGroupedIntoLinesAndSplitAtWideGaps) {
  // The first item has 20 characters and two gaps of 5, which makes 10 × 20 + 5 × 2 = 210 points,
  // the width checked below.
  std::vector<TextWord> words = lineOfWords("Поставщик: ООО Ромашка", 60, 100);
  // Far to the right on the same line: more than max(12, 0.8 × 12) away.
  words.push_back({"ИНН", {words.back().box.right() + 13, 101, 30, 12}});
  // A gap of exactly 12 does not split, while the gap of 13 before "ИНН" does. The one-point
  // difference in y between these two words does not break the line either.
  words.push_back({"7707083893", {words.back().box.right() + 12, 100, 100, 12}});
  // The next line, and a word that goes back to the left on the same height.
  for (auto& w : lineOfWords("Покупатель: АО Лютик", 60, 120))
    words.push_back(w);
  // It has the same y as the words before it but starts left of them, so it becomes an item of its
  // own instead of joining the line.
  words.push_back({"Итого", {40, 120, 50, 12}});
  std::vector<Item> items = textLayerItems(words, {0, 0, 600, 800}, {0, 0, 600, 800}, 0);
  std::vector<std::string> texts;
  for (const auto& i : items)
    texts.push_back(i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Поставщик: ООО Ромашка", "ИНН 7707083893",
                                             "Покупатель: АО Лютик", "Итого"}));
  EXPECT_DOUBLE_EQ(items[0].box.x, 60.0 / 600);
  EXPECT_DOUBLE_EQ(items[0].box.y, 100.0 / 800);
  EXPECT_DOUBLE_EQ(items[0].box.width, (10 * 20 + 5 * 2) / 600.0);
  EXPECT_DOUBLE_EQ(items[0].box.height, 12.0 / 800);
  // "ИНН" covers 101 to 113 and the number 100 to 112, so the union runs from 100 to 113.
  EXPECT_DOUBLE_EQ(items[1].box.height, 13.0 / 800);  // the union of both words
  for (const auto& i : items) {
    EXPECT_EQ(i.confidence, 1.0f);
    EXPECT_TRUE(i.words.empty());
  }
}

TEST(TextLayer, ThirtyLettersOrNumbersAreNeeded) {
  struct Case {
    std::string text;
    bool used;
  };
  // Letters and digits count alike, spaces and punctuation do not. The first two rows stand on
  // either side of the limit of 30. Below it the function returns no items, which is the sign that
  // the page must be recognized.
  const std::vector<Case> cases = {
      {"абвгдежзийклмнопрстуфхцчшщъыэ", false},       // 29 letters
      {"абвгдежзийклмнопрстуфхцчшщъыэю", true},       // 30
      {"12345 67890 12345 67890 12345 67890", true},  // 30 digits
      {"... --- ,,, ;;; !!! ??? ::: /// ((( ))) ---", false},
      {"Ⅻ²½ abc", false},
  };
  for (const auto& c : cases) {
    auto items = textLayerItems(lineOfWords(c.text, 0, 0), {0, 0, 600, 800}, {0, 0, 600, 800}, 0);
    EXPECT_EQ(!items.empty(), c.used) << c.text;
  }
  // The Roman numeral, the superscript and the fraction count as one number each, and the three
  // letters make it 6.
  EXPECT_EQ(countLettersAndNumbers("Ⅻ²½ abc"), 6);
}

TEST(TextLayer, BoxesAreFractionsOfTheDisplayedMediaBox) {
  // Word boxes arrive relative to the displayed crop box and leave as fractions of the displayed
  // media box. For 90 and 270 degrees the media box is shown as 800 × 600, so the divisors change
  // places.
  struct Case {
    int rotation;
    Rect crop;
    Box expected;  // of a 10 × 20 word at (5, 7) in the displayed crop box
  };
  // With the smaller crop box the margins are 100 at the left and right and 50 at the top and
  // bottom. Unrotated, the word at (5, 7) moves to (105, 57). Turned by 90 degrees the margins
  // change places and it moves to (55, 107). Opposite margins are equal, so 180 repeats the
  // numbers of 0, and 270 those of 90.
  const Rect media{0, 0, 600, 800};
  const std::vector<Case> cases = {
      {0, {0, 0, 600, 800}, {5.0 / 600, 7.0 / 800, 10.0 / 600, 20.0 / 800}},
      {0, {100, 50, 400, 700}, {105.0 / 600, 57.0 / 800, 10.0 / 600, 20.0 / 800}},
      {90, {0, 0, 600, 800}, {5.0 / 800, 7.0 / 600, 10.0 / 800, 20.0 / 600}},
      {90, {100, 50, 400, 700}, {55.0 / 800, 107.0 / 600, 10.0 / 800, 20.0 / 600}},
      {180, {100, 50, 400, 700}, {105.0 / 600, 57.0 / 800, 10.0 / 600, 20.0 / 800}},
      {270, {100, 50, 400, 700}, {55.0 / 800, 107.0 / 600, 10.0 / 800, 20.0 / 600}},
  };
  for (const auto& c : cases) {
    // One word of 31 letters, enough on its own for the layer to be used, so that exactly one box
    // has to be checked.
    std::vector<TextWord> words = {{"абвгдежзийклмнопрстуфхцчшщъыэюя", {5, 7, 10, 20}}};
    auto items = textLayerItems(words, media, c.crop, c.rotation);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NEAR(items[0].box.x, c.expected.x, 1e-12) << c.rotation;
    EXPECT_NEAR(items[0].box.y, c.expected.y, 1e-12) << c.rotation;
    EXPECT_NEAR(items[0].box.width, c.expected.width, 1e-12) << c.rotation;
    EXPECT_NEAR(items[0].box.height, c.expected.height, 1e-12) << c.rotation;
  }
}

// ------------------------------------------------------------------ JSON

TEST(Json, PagesAreWrittenCompactInKeyOrderWithShortestNumbers) {
  Page page;
  // The values cover the ways a number can be written: whole, fraction, repeating, very small and
  // long. The confidence is a float and must be shortened as one: widened to double first, 0.9123f
  // would show extra digits. In the text, quote, backslash and control characters are escaped and
  // the slash is not.
  page.items.push_back({{{0, 6, {0.1, 0.25, 1.0 / 3, 0}}},
                        "Иванов \"И\"\\\n\t\x01/",
                        {1, 0.5, 1e-7, 123456789.125},
                        0.9123f});
  page.items.push_back({{}, "", {0, 0, 0, 0}, 1.0f});
  const std::string expected =
      R"([{"items":[{"words":[{"start":0,"end":6,"x":0.1,"y":0.25,"width":0.3333333333333333,)"
      R"("height":0}],"text":"Иванов \"И\"\\\n\t\u0001/","x":1,"y":0.5,"width":1e-07,)"
      R"("height":123456789.125,"confidence":0.9123},{"words":[],"text":"","x":0,"y":0,)"
      R"("width":0,"height":0,"confidence":1}]},{"items":[]}])";
  EXPECT_EQ(toJson(std::vector<Page>{page, Page{}}), expected);
  EXPECT_EQ(toJson(std::vector<Page>{}), "[]");
  // Reading the text back must give equal records, so the shortest form of a number still has to
  // identify the same double or float.
  EXPECT_EQ(pagesFromJson(expected), (std::vector<Page>{page, Page{}}));
}

TEST(Json, OtherRecordsAreWrittenInKeyOrder) {
  EXPECT_EQ(toJson(Mask{2, {0.5, 0.25, 0.125, 1}, "ФИО_1"}),
            R"({"page":2,"x":0.5,"y":0.25,"width":0.125,"height":1,"label":"ФИО_1"})");
  // The absent page is left out altogether rather than written as null, while the empty mask list
  // is written as [].
  EXPECT_EQ(toJson(VisualCommand{"export", "QQ==", "pdf", std::nullopt, {}, 300}),
            R"({"action":"export","data":"QQ==","kind":"pdf","masks":[],"dpi":300})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. It would come out as ...992 if
  // offsets passed through floating point.
  EXPECT_EQ(toJson(Word{-1, 9007199254740993, {0, 0, 0, 0}}),
            R"({"start":-1,"end":9007199254740993,"x":0,"y":0,"width":0,"height":0})");
}

TEST(Json, NonFiniteNumbersAndBrokenTextCannotBeWritten) {
  // JSON has no notation for infinity or NaN, so writing them is a failure and not a null or a
  // zero.
  const double bad[] = {std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  for (double v : bad) {
    expectFailure([&] { toJson(Word{0, 1, {v, 0, 0, 0}}); }, Domain::Json, 1);
    expectFailure([&] { toJson(Item{{}, "a", {0, 0, 0, 0}, float(v)}); }, Domain::Json, 1);
  }
  // Five kinds of invalid UTF-8: a byte that cannot occur, a lead byte alone, an overlong form of
  // NUL, an encoded surrogate, and a three-byte character cut off after two.
  for (const char* text : {"\xff", "\xd0", "\xc0\x80", "\xed\xa0\x80", "ab\xe2\x82"}) {
    expectFailure([&] { toJson(Item{{}, text, {}, 1}); }, Domain::Json, 2);
  }
  // A failure while writing ends the run like any other.
  FakeBackend b;
  b.frames = {{10, 10}};
  b.lines = [](const testing::FakeRaster&) {
    // NaN stays NaN when the confidence is divided by 100, so recognition succeeds and the fault
    // first shows when the item is written.
    return std::vector<RecognizedLine>{{"x", std::nan(""), {}, {}}};
  };
  Outcome o = run({".png"}, "x", b);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "");
}

TEST(Json, RecordsAreReadInAnyKeyOrderWithEscapesAndUnknownKeys) {
  // The unknown key holds nested values, so the reader must skip a whole array with an object
  // inside it, not just a single value.
  Item item = itemFromJson(
      R"({"confidence":0.5,"extra":[1,{"a":null}],"height":4,"width":3,"y":2,"x":1,)"
      R"("text":"a\/b \u0418","words":[{"height":1,"end":2,"start":1,"x":0,"y":0,"width":1}]})");
  EXPECT_EQ(item.text, "a/b И");
  EXPECT_EQ(item.box, (Box{1, 2, 3, 4}));
  EXPECT_EQ(item.words, (std::vector<Word>{{1, 2, {0, 0, 1, 1}}}));
  // A page written as 1.0 is accepted because it is a whole number. The refused masks in the next
  // test include 0.5.
  EXPECT_EQ(maskFromJson(R"({"label":"","height":1,"width":1,"y":0,"x":0,"page":1.0})").page, 1);
}

TEST(Json, RecordsWithAMissingKeyOrAWrongTypeAreRefused) {
  // Each text departs from a valid mask in one point: a key is missing, a type is wrong, the value
  // is not an object, or something follows it. The quoted "0" shows that strings are not converted
  // to numbers.
  const std::vector<std::string> masks = {
      R"({"x":0,"y":0,"width":1,"height":1,"label":""})",
      R"({"page":0,"y":0,"width":1,"height":1,"label":""})",
      R"({"page":0,"x":0,"y":0,"width":1,"height":1})",
      R"({"page":"0","x":0,"y":0,"width":1,"height":1,"label":""})",
      R"({"page":0.5,"x":0,"y":0,"width":1,"height":1,"label":""})",
      R"({"page":0,"x":"0","y":0,"width":1,"height":1,"label":""})",
      R"({"page":0,"x":0,"y":0,"width":1,"height":null,"label":""})",
      R"({"page":0,"x":0,"y":0,"width":1,"height":1,"label":7})",
      R"([])",
      R"({"page":0,"x":0,"y":0,"width":1,"height":1,"label":""})"
      "x",
  };
  for (const auto& m : masks) {
    EXPECT_THROW(maskFromJson(m), Failure) << m;
  }
  for (const char* page : {R"({})", R"({"items":{}})", R"({"items":[{"text":"a"}]})"})
    EXPECT_THROW(pageFromJson(page), Failure) << page;
  // The first text lacks the height. The second has true as its start, which must not pass for 1.
  for (const char* word : {R"({"start":0,"end":1,"x":0,"y":0,"width":0})",
                           R"({"start":true,"end":1,"x":0,"y":0,"width":0,"height":0})"})
    EXPECT_THROW(wordFromJson(word), Failure) << word;
}

TEST(Json, VisualCommandsNeedActionDataKindAndMasks) {
  struct Case {
    std::string json;
    bool ok;
  };
  // For the optional page and dpi, null means the same as leaving the key out. For masks neither
  // null nor absence is accepted: a command without masks has to say so with an empty list.
  const std::vector<Case> cases = {
      {R"({"action":"export","data":"","kind":"pdf","masks":[]})", true},
      {R"({"action":"export","data":"","kind":"pdf","masks":[],"page":null,"dpi":null})", true},
      {R"({"action":"export","data":"","kind":"pdf"})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":null})", false},
      {R"({"data":"","kind":"pdf","masks":[]})", false},
      {R"({"action":"export","kind":"pdf","masks":[]})", false},
      {R"({"action":"export","data":"","masks":[]})", false},
      {R"({"action":1,"data":"","kind":"pdf","masks":[]})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":[],"page":"1"})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":[],"page":1.5})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":[],"dpi":"300"})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":[{"page":0}]})", false},
      {R"({"action":"export","data":"","kind":"pdf","masks":[]} trailing)", false},
      {R"(["action"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(visualCommandFromJson(c.json)) << c.json;
    } else {
      EXPECT_THROW(visualCommandFromJson(c.json), Failure) << c.json;
    }
  }
  VisualCommand full = visualCommandFromJson(
      R"({"masks":[{"page":1,"x":0.5,"y":0.5,"width":0.25,"height":0.125,"label":"ИНН"}],)"
      R"("dpi":72.5,"page":3,"kind":"png","data":"QUJD","action":"show","more":1})");
  EXPECT_EQ(full,
            (VisualCommand{"show", "QUJD", "png", 3, {{1, {0.5, 0.5, 0.25, 0.125}, "ИНН"}}, 72.5}));
  // Holds because the writer and the reader agree on each field, including the optional ones,
  // which are both set here.
  EXPECT_EQ(visualCommandFromJson(toJson(full)), full);
  VisualCommand bare = visualCommandFromJson(
      R"({"action":"a","data":"","kind":"k","masks":[],"page":null,"dpi":null})");
  EXPECT_FALSE(bare.page.has_value());
  EXPECT_FALSE(bare.dpi.has_value());
}

// ------------------------------------------------------------------ base64

TEST(Base64, OnlyStrictStandardBase64IsAccepted) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // An empty text is valid and gives empty bytes, which is not the same as nullopt for refused
  // text. Line breaks, missing or excess padding, data after padding and the URL alphabet are all
  // refused.
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"0J/QoA==", "\xd0\x9f\xd0\xa0"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QUJD\n", std::nullopt},
      {"QU\nJD", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"-_-_", std::nullopt},
      {"QU D", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeBase64(c.text, 100), c.bytes) << c.text;
  // The limit applies to decoded bytes, not to the text: "QUJD" has four characters but needs only
  // 3.
  EXPECT_EQ(decodeBase64("QUJD", 3), "ABC");
  EXPECT_EQ(decodeBase64("QUJD", 2), std::nullopt);
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += char(i);
  // The lengths run from 256 down to 252, so the remainders by 3 cover all cases: two padding
  // characters, none and one. Starting from all 256 byte values also checks that zero and high
  // bytes survive.
  for (size_t n = 0; n < 5; ++n)
    EXPECT_EQ(decodeBase64(encodeBase64(all.substr(n)), 1000), all.substr(n));
}

// ------------------------------------------------------------------ visual work

TEST(Masks, RectanglesWidenToWholePixelsAndLabelsFit) {
  EXPECT_EQ(widen(maskRect({0.1, 0.2, 0.3, 0.4}, 100, 50)), (PixelRect{10, 10, 30, 20}));
  // The start is rounded down and the far edge up, so a pixel touched in part is covered.
  // Horizontally 10.1 to 40.1 becomes 10 to 41, a width of 31; vertically 10.55 to 30.55 becomes
  // 10 to 31, a height of 21.
  EXPECT_EQ(widen(maskRect({0.101, 0.211, 0.3, 0.4}, 100, 50)), (PixelRect{10, 10, 31, 21}));
  EXPECT_EQ(widen({0.5, 0.5, 0, 0}), (PixelRect{0, 0, 1, 1}));
  // An empty rectangle on whole coordinates stays empty, whereas the one at 0.5 above grows to the
  // pixel around it.
  EXPECT_EQ(widen({2, 2, 0, 0}), (PixelRect{2, 2, 0, 0}));
  // A negative size extends to the left and up: from 5 back to 3, so the result starts at 3 and is
  // 2 wide and high.
  EXPECT_EQ(widen({5, 5, -2, -2}), (PixelRect{3, 3, 2, 2}));
  struct Case {
    // r is the mask's box in pixels and w12 the label's width when set at 12 pixels. The size is
    // the smaller of 0.72 of the box height and 12 times the usable width over w12, where the
    // usable width is the box less 2 pixels. In the first row 20 × 0.72 = 14.4 is the smaller.
    Rect r;
    double w12;
    double size;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1000, 20}, 70, 14.4},     // height bounds it
      {{0, 0, 72, 100}, 70, 12.0},      // width bounds it: 12 × 70 / 70
      {{0, 0, 2, 100}, 70, 12.0 / 70},  // tiny width: still at least 1 px wide
      {{0, 0, 0.5, 0.5}, 70, 1},        // never below 1
      {{0, 0, 100, 100}, 0, 72},        // an empty label measures as 1
  };
  for (const auto& c : cases) {
    // The table holds the size before the lower bound. For the box 2 wide that is 12 / 70, about
    // 0.17, which is raised to 1 here.
    const double expected = std::max(1.0, c.size);
    EXPECT_DOUBLE_EQ(labelPixelSize(c.r, c.w12), expected) << c.r.width << "x" << c.r.height;
  }
}

TEST(Masks, AllBoxesAreFilledBeforeAnyLabel) {
  FakeBackend b;
  testing::FakeRaster raster(200, 100, "scan");
  // On a 200 × 100 raster the first box becomes 20,10,100,20. Labels follow in a second pass, so
  // the fill of a later box cannot hide the label of an earlier one. The empty label produces no
  // drawing operation.
  std::vector<Mask> masks = {{0, {0.1, 0.1, 0.5, 0.2}, "ФИО_1"},
                             {0, {0.5, 0.5, 0.25, 0.25}, ""},
                             {0, {0, 0.9, 1, 0.1}, "ИНН"}};
  RasterPtr out = maskedImage(raster, masks, b);
  EXPECT_EQ(testing::describe(*out),
            "scan 200x100; draw 0,0; fill 20,10,100,20; fill 100,50,50,25; fill 0,90,200,10; "
            "label ФИО_1 20,10 14.4; label ИНН 0,90 7.2");
  // Two separate failures: 9 when no canvas can be made, 10 when the finished canvas gives no
  // image. The canvas is restored in between so that the second one is reached.
  b.canvasOk = false;
  expectFailure([&] { maskedImage(raster, masks, b); }, Domain::Visual, 9);
  b.canvasOk = true;
  b.canvasImageOk = false;
  expectFailure([&] { maskedImage(raster, masks, b); }, Domain::Visual, 10);
}

TEST(Masks, CoverIsTheUnionWithoutOverlapInsideTheRaster) {
  struct Case {
    const char* name;
    std::vector<PixelRect> boxes;
    std::vector<PixelRect> cover;
  };
  // The raster is 20 × 10. The expected order is from top to bottom, then left to right. The
  // crossing boxes fall into three bands: y 0 to 2 has only the upright one, 2 to 4 the wide one
  // that contains it, 4 to 6 the upright one again. Nested boxes come back as one rectangle, so
  // bands with equal extent are joined. The last row needs coordinates beyond 32 bits.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {{2, 3, 4, 5}}, {{2, 3, 4, 5}}},
      {"same box twice", {{2, 3, 4, 5}, {2, 3, 4, 5}}, {{2, 3, 4, 5}}},
      {"nested", {{0, 0, 10, 10}, {2, 2, 3, 3}}, {{0, 0, 10, 10}}},
      {"crossing", {{0, 2, 10, 2}, {4, 0, 2, 6}}, {{4, 0, 2, 2}, {0, 2, 10, 2}, {4, 4, 2, 2}}},
      {"side by side join", {{0, 0, 5, 2}, {5, 0, 5, 2}}, {{0, 0, 10, 2}}},
      {"apart on one row", {{0, 0, 2, 2}, {5, 0, 2, 2}}, {{0, 0, 2, 2}, {5, 0, 2, 2}}},
      {"clipped", {{-5, -5, 10, 10}, {18, 8, 100, 100}}, {{0, 0, 5, 5}, {18, 8, 2, 2}}},
      {"outside or empty", {{30, 0, 5, 5}, {0, 0, 0, 5}, {3, 3, -2, 2}}, {}},
      {"absurd", {{-1'000'000'000'000, 0, 2'000'000'000'000, 1}}, {{0, 0, 20, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coverOf(c.boxes, 20, 10), c.cover) << c.name;
}

// Builds a command whose data is the base64 of "file bytes", so a test can check that the backend
// received the decoded content. Page, masks and dpi are absent unless given.
VisualCommand command(std::string action, std::string kind, std::optional<int64_t> page = {},
                      std::vector<Mask> masks = {}, std::optional<double> dpi = {}) {
  return {
      std::move(action), encodeBase64("file bytes"), std::move(kind), page, std::move(masks), dpi};
}

TEST(Visual, PdfExportMasksEveryPageAtTheCommandsResolution) {
  FakeBackend b;
  b.pdfPages.resize(3);
  b.pdfPages[1].rotation = 90;
  b.pdfPages[2].crop = {0, 0, 144, 72};
  std::vector<Mask> masks = {{1, {0.5, 0.5, 0.5, 0.5}, ""}};
  // PDF export writes all pages and takes no notice of page 99, which does not exist. Without a
  // dpi the scale is 240 / 72 = 3.333333, and 800 points give 2666 pixels, rounded down. Mask
  // pages count from zero, so the mask falls on the second page, whose rotation has already
  // swapped the sides: half of 2666 × 2000 is 1333, 1000.
  EXPECT_EQ(visualOutput(command("export", "pdf", 99, masks), b),
            "pdf\npage 600x800: pdf0@3.333333 2000x2666; draw 0,0"
            "\npage 800x600: pdf1@3.333333 2666x2000; draw 0,0; fill 1333,1000,1333,1000"
            "\npage 144x72: pdf2@3.333333 480x240; draw 0,0");
  EXPECT_EQ(b.lastBytes, "file bytes");
  // A mask for a page the file lacks was meant to hide something: the run fails, not the mask.
  for (int64_t page : {3, 7, -1}) {
    // Page 3 is the first one past the end of three pages. Removing the mask again below leaves a
    // single bad one for the next round.
    masks.push_back({page, {0, 0, 1, 1}, "lost"});
    expectFailure([&] { visualOutput(command("export", "pdf", {}, masks), b); }, Domain::Visual,
                  17);
    masks.pop_back();
  }
  b.pdfPages.resize(1);
  // At 144 dpi the scale would be 2 and the raster 28,800 wide. The limit on the side brings it to
  // 6000 / 14400 = 0.416667.
  b.pdfPages[0].crop = {0, 0, 14400, 720};  // 6000 points of raster at most
  EXPECT_EQ(visualOutput(command("export", "pdf", {}, {}, 144), b),
            "pdf\npage 14400x720: pdf0@0.416667 6000x300; draw 0,0");
  // The side limit alone would allow 6000 × 3000, which is 18 million pixels. The area limit is
  // tighter: the square root of 12,000,000 / (7200 × 3600) is 0.680414, giving 4898 × 2449.
  b.pdfPages[0].crop = {0, 0, 7200, 3600};  // and 12 million pixels
  EXPECT_EQ(visualOutput(command("export", "pdf", {}, {}, 144), b),
            "pdf\npage 7200x3600: pdf0@0.680414 4898x2449; draw 0,0");
  // A page of absurd size is drawn with as many pixels as an A3 sheet at 240 dpi.
  b.pdfPages[0].crop = {0, 0, 1'000'000, 1'000'000};
  EXPECT_EQ(visualOutput(command("export", "pdf"), b),
            "pdf\npage 1000000x1000000: pdf0@0.003464 3464x3464; draw 0,0");
  b.pdfWriterOk = false;
  expectFailure([&] { visualOutput(command("export", "pdf"), b); }, Domain::Visual, 12);
}

TEST(Visual, ImageExportFormatFollowsTheKindExactly) {
  struct Case {
    std::string kind;
    std::string format;
  };
  // The comparison is case-sensitive, so "JPG" and "TIFF" fall back to png just like kinds without
  // an export format of their own.
  const std::vector<Case> cases = {
      {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"tif", "tiff"}, {"tiff", "tiff"}, {"bmp", "bmp"},
      {"png", "png"},  {"heic", "png"},  {"gif", "png"},  {"JPG", "png"},   {"TIFF", "png"}};
  for (const auto& c : cases) {
    FakeBackend b;
    b.frames = {{300, 200}, {100, 100}};
    // Page 1 does not narrow the export: both frames are written, and the mask for page 1 marks
    // the second frame only.
    std::string out = visualOutput(command("export", c.kind, 1, {{1, {0, 0, 0.5, 0.5}, ""}}), b);
    EXPECT_EQ(out,
              c.format + "\nframe0 300x200; draw 0,0\nframe1 100x100; draw 0,0; fill 0,0,50,50")
        << c.kind;
  }
}

TEST(Visual, OtherActionsRenderOnePageAsPng) {
  FakeBackend b;
  b.pdfPages.resize(2);
  EXPECT_EQ(visualOutput(command("preview", "pdf", 1, {}, 72), b), "png\npdf1@1 600x800; draw 0,0");
  // Without page and dpi the first page is drawn at 110 dpi: 110 / 72 = 1.527778, so 600 × 800
  // becomes 916 × 1222.
  EXPECT_EQ(visualOutput(command("preview", "pdf"), b), "png\npdf0@1.527778 916x1222; draw 0,0");
  b.frames = {{10, 10}};
  EXPECT_EQ(visualOutput(command("export", "PDF"), b), "png\nframe0 10x10; draw 0,0");  // an image
  for (int64_t page : {-1, 2, 1000}) {
    expectFailure([&] { visualOutput(command("preview", "pdf", page), b); }, Domain::Visual, 13);
    b.frames = {{10, 10}, {10, 10}};
    // With two frames, page 2 is the first one out of range. Image export checks the page although
    // it writes all frames, unlike PDF export, which ignores it.
    expectFailure([&] { visualOutput(command("export", "png", page), b); }, Domain::Visual, 13);
  }
  b.imageWriterOk = false;
  expectFailure([&] { visualOutput(command("preview", "pdf"), b); }, Domain::Visual, 14);
}

TEST(Visual, CountAndImageIdentities) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> setUp;
    std::string kind;
    int number;
  };
  // Each number is the identity of one cause within Domain::Visual. Several causes share one: an
  // unreadable, locked, empty or too long PDF all give 1. The locked file is given a page so that
  // its lock alone is the cause.
  const std::vector<Case> cases = {
      {"unreadable pdf", [](FakeBackend& b) { b.pdfReadable = false; }, "pdf", 1},
      {"locked pdf", [](FakeBackend& b) { b.pdfLocked = true, b.pdfPages.resize(1); }, "pdf", 1},
      {"no pages", [](FakeBackend&) {}, "pdf", 1},
      {"51 pages", [](FakeBackend& b) { b.pdfPages.resize(51); }, "pdf", 1},
      {"unreadable image", [](FakeBackend& b) { b.imageReadable = false; }, "png", 2},
      {"no frames", [](FakeBackend&) {}, "png", 3},
      {"51 frames",
       [](FakeBackend& b) {
         b.frames.resize(51, {1, 1});
       },
       "png", 3},
      {"page does not open",
       [](FakeBackend& b) { b.pdfPages.resize(1), b.pdfPages[0].opens = false; }, "pdf", 4},
      {"no raster", [](FakeBackend& b) { b.pdfPages.resize(1), b.pdfPages[0].renders = false; },
       "pdf", 5},
      {"zero width",
       [](FakeBackend& b) {
         b.frames = {{0, 10}};
       },
       "png", 7},
      {"too many pixels",
       [](FakeBackend& b) {
         // One pixel above the limit of 40 million. The size is refused with 7 before decoding,
         // whose own failure is 8.
         b.frames = {{40'000'001, 1}};
       },
       "png", 7},
      {"no decoding",
       [](FakeBackend& b) {
         b.frames = {{10, 10}}, b.failDecodeAt = 0;
       },
       "png", 8},
  };
  for (const auto& c : cases) {
    // The checks fail inside expectFailure, at the same lines for all cases, so the trace is what
    // names the case in the report.
    SCOPED_TRACE(c.name);
    FakeBackend b;
    c.setUp(b);
    expectFailure([&] { visualOutput(command("preview", c.kind), b); }, Domain::Visual, c.number);
  }
  {
    FakeBackend b;
    b.frames = {{10, 10}};
    VisualCommand many = command("preview", "png", {}, std::vector<Mask>(100'001));
    expectFailure([&] { visualOutput(many, b); }, Domain::Visual, 16);
    EXPECT_TRUE(b.calls.empty());  // refused before the file is opened
    b.calls.clear();
    // Leaves exactly 100,000 masks, the largest number accepted.
    many.masks.pop_back();
    EXPECT_NO_THROW(visualOutput(many, b));
  }
  FakeBackend b;
  b.frames = {{40'000'000, 1}};  // exactly the limit
  EXPECT_NO_THROW(visualOutput(command("preview", "png"), b));
  // A trailing line break, a character outside the alphabet and missing padding: the command's
  // data must be strict base64, and nothing is trimmed or repaired.
  for (const char* data : {"QUJD\n", "not base64", "QQ"}) {
    VisualCommand c = command("preview", "png");
    c.data = data;
    expectFailure([&] { visualOutput(c, b); }, Domain::Visual, 11);
  }
}

TEST(Visual, RecognitionReadsEveryPageAtOneHundredEightyDpi) {
  FakeBackend b;
  b.pdfPages.resize(2);
  Outcome o = run({"--visual-ocr", ".pdf"}, "x", b);
  EXPECT_EQ(o.exitCode, 0);
  // The file is opened once at the start and again for each page, with recognition following each
  // of these later openings. The scale 2.5 is 180 / 72.
  EXPECT_EQ(b.calls, (std::vector<std::string>{"openPdf", "openPdf", "recognize pdf0@2.5",
                                               "openPdf", "recognize pdf1@2.5"}));
  EXPECT_EQ(o.out, R"([{"items":[{"words":[],"text":"pdf0@2.5","x":0,"y":0,"width":1,"height":1,)"
                   R"("confidence":0.875}]},{"items":[{"words":[],"text":"pdf1@2.5","x":0,"y":0,)"
                   R"("width":1,"height":1,"confidence":0.875}]}])");
}

TEST(Visual, CommandModeWritesTheProducedBytesOnly) {
  FakeBackend b;
  b.frames = {{20, 10}};
  // The command goes through its JSON form as it would on standard input. The output has to equal
  // the produced file exactly, since an added line end would become part of it.
  Outcome o = run({"--visual"}, toJson(command("export", "bmp")), b);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, "bmp\nframe0 20x10; draw 0,0");
  EXPECT_EQ(o.err, "");
}

// ------------------------------------------------------------------ the program itself

TEST(Program, RefusesBadInputWithTheOneMessageOnStandardError) {
  // These runs start the program as a separate process, without FakeBackend, so the input itself
  // has to be bad. "QUJD" is valid base64 for "ABC", which gets past the command checks and fails
  // as a PDF. The last row has neither arguments nor input and is handled as an image.
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"--visual"}, "{\"action\":\"export\"}"},
      {{"--visual"}, R"({"action":"export","data":"QUJD","kind":"pdf","masks":[]})"},
      {{".pdf"}, "not a pdf"},
      {{".png"}, "not an image"},
      {{"--visual-ocr", ".png"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    testing::Ran ran = testing::runProgram(VISTREL_PATH, c.args, c.input);
    EXPECT_EQ(ran.exitCode, 1) << c.input;
    EXPECT_EQ(ran.out, "") << c.input;
    EXPECT_EQ(ran.err, kMessage) << c.input;
  }
}

}  // namespace
}  // namespace vistrel
