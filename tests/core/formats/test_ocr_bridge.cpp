// The bridge to the scan reader, against stand-in readers written as shell scripts.
#include "anonymizer/core/formats/scan/ocr_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "anonymizer/core/base/process.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::error_code_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_script;

// The confidences 0.8 and 0.79 lie on either side of the low-confidence limit, so the summary
// counts one weak fragment. The second page is empty and still counts as a page. The text must
// hold no single quote, as the tests put it between single quotes in a shell command.
const std::string kTwoItems =
    R"([{"items":[{"words":[],"text":"ИНН 7707083893","x":0.1,"y":0.1,"width":0.3,"height":0.02,)"
    R"("confidence":0.8},{"words":[],"text":"Иванов","x":0.5,"y":0.1,"width":0.2,"height":0.02,)"
    R"("confidence":0.79}]},{"items":[]}])";

class OcrBridge : public ::testing::Test {
 protected:
  // A stand-in reader: notes its arguments and the size of its input, then runs `body`.
  void reader(const std::string& body) {
    // The arguments are written first, so the args file proves that the reader was started. wc
    // then reads the input to its end, so the body runs only after the whole file has arrived.
    write_script(dir / "vistrel", "printf '%s|' \"$@\" > '" + (dir / "args").string() +
                                      "'\nwc -c > '" + (dir / "size").string() + "'\n" + body);
    setenv(kVistrelVariable, (dir / "vistrel").c_str(), 1);
  }
  // The variable belongs to the whole process and names a script in this test's own directory, so
  // it must not outlive the test.
  void TearDown() override { unsetenv(kVistrelVariable); }

  TempDir dir;
};

TEST_F(OcrBridge, VisualRecognitionGivesThePagesAndTheSummary) {
  reader("printf '%s' '" + kTwoItems + "'");
  const Recognition r = recognize("%PDF-1.4 scan", ".pdf", {}, true);
  EXPECT_EQ(read_file(dir / "args"), "--visual-ocr|.pdf|");
  // The 13 bytes are %PDF-1.4 (8), a space and scan (4), counted on the reader's standard input.
  EXPECT_EQ(std::stoi(read_file(dir / "size")), 13);
  EXPECT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(dumps(r.summary),
            "{\"pages\": 2, \"fragments\": 2, \"low_confidence\": 1, \"reviewed\": false, "
            "\"recognized_pages\": " +
                dumps(Json::parse(kTwoItems)) + ", \"kind\": \"pdf\", \"mode\": \"visual\"}");
  EXPECT_EQ(recognize("png", ".png", {}, true).summary["kind"], "image");
  // A visual recognition without any text is accepted.
  reader("printf '[{\"items\":[]}]'");
  EXPECT_EQ(recognize("png", ".png", {}, true).summary["fragments"], 0);
}

TEST_F(OcrBridge, ConversionGivesADocumentOrATable) {
  reader("printf '%s' '" + kTwoItems + "'");
  const Recognition document = recognize("png", ".png", {});
  EXPECT_EQ(read_file(dir / "args"), ".png|");
  EXPECT_EQ(document.summary["kind"], "docx");
  EXPECT_EQ(document.summary["mode"], "document");
  EXPECT_TRUE(document.converted.starts_with("PK"));
  reader("printf '[{\"items\":[]}]'");
  // The empty page that the visual mode accepts is refused when the result has to be a document.
  EXPECT_EQ(error_code_of([] { recognize("png", ".png", {}); }), "ocr-empty");
}

TEST_F(OcrBridge, RefusalsOfTheReaderBecomeItsMessage) {
  // The reader's error output, trimmed, becomes the message; when there is none, a fixed text is
  // used. Octal 377 is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"exit 1", "Локальный OCR не смог прочитать файл."},
      {"printf '  Не удалось распознать файл локально.\\n' >&2; exit 1",
       "Не удалось распознать файл локально."},
      {"printf 'bad \\377 byte' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
      {"kill -SEGV $$", "Локальный OCR не смог прочитать файл."},
  };
  for (const auto& c : cases) {
    reader(c.body);
    try {
      run_helper("x", {".png"});
      ADD_FAILURE() << c.body;
    } catch (const AnonymizerError& e) {
      EXPECT_EQ(e.code(), "ocr-read");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  reader("printf 'not json'");
  EXPECT_EQ(error_code_of([] { recognize("x", ".png", {}); }), "ocr-read");
}

TEST_F(OcrBridge, SizeLimitAndAMissingReader) {
  reader("cat > /dev/null; printf '[]'");
  EXPECT_EQ(run_helper(Bytes(kMaxScanInput, 'x'), {".png"}), "[]");
  // Left over from the run before; unless it is removed, the check below cannot tell whether the
  // reader was started.
  fs::remove(dir / "args");
  EXPECT_EQ(error_code_of([] { run_helper(Bytes(kMaxScanInput + 1, 'x'), {".png"}); }), "ocr-size");
  EXPECT_FALSE(fs::exists(dir / "args"));  // refused before starting anything
  // The visual command carries its file in base64 and is not held to this limit.
  EXPECT_EQ(run_helper(Bytes(kMaxScanInput + 1, 'x'), {"--visual"}), "[]");

  setenv(kVistrelVariable, (dir / "nowhere" / "vistrel").c_str(), 1);
  EXPECT_EQ(error_code_of([] { run_helper("x", {".png"}); }), "ocr-unavailable");
}

TEST_F(OcrBridge, CancellingStopsTheReaderAtOnce) {
  // exec keeps the shell's process number, so the pid file names the sleeping process itself and
  // not a shell that started it.
  reader("echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto cancelled = [&] {
    // The 300 ms give the script time to write its pid file, which is read after the stop.
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  };
  EXPECT_EQ(error_code_of([&] { run_helper("x", {".png"}, cancelled); }), "cancelled");
  EXPECT_FALSE(process_running(std::stoll(read_file(dir / "pid"))));
}

TEST_F(OcrBridge, AHangingReaderEndsWithTheTimeLimitAndIsKilled) {
  reader("echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test_support::code_of([] { run_helper("x", {".png"}, {}, std::chrono::seconds(1)); }),
            "ocr-timeout: Распознавание заняло более 5 минут. Разделите скан на части.");
  // Ten seconds is far below the sleep of 30, so the reader was stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(process_running(std::stoll(read_file(dir / "pid"))));
}

}  // namespace
}  // namespace anonymizer
