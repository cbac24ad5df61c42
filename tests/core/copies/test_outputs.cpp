// Copying finished copies to a second folder: all of them or none, never over an existing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/copies/outputs.hpp"

namespace fs = std::filesystem;
using namespace anonymizer;

namespace {

// Runs copy_outputs in a temporary tree where the folder made holds three finished copies and
// other starts empty. SetUp fills outputs_ in a fixed order, and the tests depend on it for the
// progress lines and for which name collides first or last. The failure cases list the target
// folder after the error, so a leftover file fails the test even when the right error was thrown.
class CopyOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folders; the tree is cleared first in case an earlier run left one behind.
    root_ = fs::temp_directory_path() /
            ("copy-outputs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "made");
    fs::create_directories(root_ / "other");
    for (const char* name : {"a__обезличено.txt", "b__обезличено.csv", "c__обезличено.docx"}) {
      std::ofstream(root_ / "made" / name) << "copy of " << name;
      outputs_.push_back(root_ / "made" / name);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every name in the folder, hidden ones included.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before a test compares them
    // with an exact list.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_;
  std::vector<fs::path> outputs_;
};

TEST_F(CopyOutputs, CopiesEveryFileWithItsBytesAndReportsProgress) {
  std::vector<std::string> reported;
  const auto created =
      copy_outputs(outputs_, root_ / "other", [&](int done, int total, const std::string& name) {
        reported.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + name);
      });
  ASSERT_EQ(created.size(), 3u);
  for (size_t i = 0; i < outputs_.size(); ++i)
    EXPECT_EQ(read_whole_file(created[i]), read_whole_file(outputs_[i]));
  EXPECT_EQ(names(root_ / "other").size(), 3u);  // no temporary name left
  EXPECT_EQ(reported.front(), "1/3 a__обезличено.txt");
  EXPECT_EQ(reported.back(), "3/3 c__обезличено.docx");
}

TEST_F(CopyOutputs, AnExistingFileFailsAndNothingIsLeft) {
  // Into the folder that already holds the copies: the first file exists.
  try {
    copy_outputs(outputs_, root_ / "made");
    FAIL() << "copied over an existing file";
  } catch (const AnonymizerError& error) {
    EXPECT_EQ(error.code(), errc::kOutputExists);
    EXPECT_EQ(error.message(), "Файл уже существует: a__обезличено.txt. Выберите другую папку.");
  }
  EXPECT_EQ(names(root_ / "made").size(), 3u);
  EXPECT_EQ(read_whole_file(outputs_[0]), "copy of a__обезличено.txt");

  // The last name taken: the two made before it are removed again.
  std::ofstream(root_ / "other" / "c__обезличено.docx") << "someone else's";
  EXPECT_THROW(copy_outputs(outputs_, root_ / "other"), AnonymizerError);
  EXPECT_EQ(names(root_ / "other"), std::vector<std::string>{"c__обезличено.docx"});
  EXPECT_EQ(read_whole_file(root_ / "other" / "c__обезличено.docx"), "someone else's");
}

TEST_F(CopyOutputs, CancellingAfterTwoFilesRemovesThem) {
  int polls = 0;
  try {
    // Polls 1 and 2 answer false and poll 3 answers true, so copying was allowed to go on twice
    // before the cancel.
    copy_outputs(outputs_, root_ / "other", {}, [&] { return ++polls == 3; });
    FAIL() << "not cancelled";
  } catch (const AnonymizerError& error) {
    EXPECT_EQ(error.code(), errc::kCancelled);
  }
  EXPECT_TRUE(names(root_ / "other").empty());
}

TEST_F(CopyOutputs, AFailureAtAnyFileSystemStepLeavesNothing) {
  // Round nth makes the nth file system step fail. The loop has no bound of its own: it ends once
  // nth lies past the last step, when nothing fired and the call ran undisturbed.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    const faults::Armed armed(faults::Area::file_system, nth);
    try {
      copy_outputs(outputs_, root_ / "other");
    } catch (const std::system_error&) {
    }
    if (!armed.fired()) break;
    EXPECT_TRUE(names(root_ / "other").empty());
  }
  // The undisturbed last round has to deliver all three files.
  EXPECT_EQ(names(root_ / "other").size(), 3u);
}

}  // namespace
