/*
 * Checks how a session takes files in and keeps its books: one result per path, decoded and unique
 * display names, file numbers, removal, tokens and the data folder. Most tests write small files
 * into the fixture's temporary folder, import them and then read the public state of the session.
 * File numbers run on through refusals, removals and clear, so the expected ids depend on the
 * order of the calls within a test. Two internal functions, the name chooser and the lookup by id,
 * are called directly.
 */
#include "anonymizer/core/session/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session_fixture.hpp"
#include "session_internals.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

class SessionTest : public test_support::SessionFixture<> {
 protected:
  // Display names in the order of the sources, which is the order of import.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : session.sources)
      out.push_back(s.name);
    return out;
  }
};

TEST_F(SessionTest, ImportsAMixOfFilesOneResultEach) {
  const auto utf8 = write_file(dir / "in/utf8.txt", "Иванов");
  const auto bom = write_file(dir / "in/bom.txt", "\xEF\xBB\xBFИванов\r\n");
  // The same surname in windows-1251. These bytes are not valid UTF-8, so the import has to fall
  // back to the other encoding.
  const auto cp = write_file(dir / "in/cp.txt", "\xC8\xE2\xE0\xED\xEE\xE2");
  // The byte 0x98 has no character in windows-1251, and the sequence is not UTF-8 either, so no
  // encoding is left and the file is refused.
  const auto broken = write_file(dir / "in/broken.txt", "\xC8\xE2\x98");
  const auto odt = write_file(dir / "in/letter.odt", "PK");
  fs::create_symlink(utf8, dir / "in/link.txt");

  std::vector<std::string> progress;
  const auto results = session.import_files(
      {utf8, bom, cp, broken, odt, utf8, dir / "in/link.txt", dir / "in/missing.txt"},
      [&](int done, int total, const std::string& label) {
        // Progress is recorded as done/total and label. Counting starts at 1 and covers refused
        // and repeated paths as well, so eight paths end at 8/8.
        progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + label);
      });

  // One status per path in the order given. The second utf8.txt and the link to it both count as
  // the file already in the list.
  const std::vector<std::string> statuses = {"ready", "ready",     "ready",     "error",
                                             "error", "duplicate", "duplicate", "error"};
  ASSERT_EQ(results.size(), statuses.size());
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].status, statuses[i]) << i;
  EXPECT_EQ(results[0].error, "");
  EXPECT_NE(results[3].error.find("0x98"), std::string::npos) << results[3].error;
  EXPECT_EQ(results[4].error, "Поддерживаются XLS, XLSX, CSV, DOCX и TXT");
  EXPECT_EQ(results[5].error, "Файл уже в списке");
  EXPECT_FALSE(results[7].error.empty());
  EXPECT_EQ(progress.front(), "1/8 utf8.txt");
  EXPECT_EQ(progress.back(), "8/8 missing.txt");

  ASSERT_EQ(session.sources.size(), 3u);
  // This is bom.txt. The decoded text drops the byte order mark but keeps \r\n, while raw still
  // holds the file's bytes with the mark.
  const Source& s = session.sources[1];
  EXPECT_EQ(kind_name(s.kind), "txt");
  EXPECT_EQ(s.encoding, "utf-8-sig");
  EXPECT_EQ(s.newline, "\r\n");
  EXPECT_EQ(*s.text, U"Иванов\r\n");
  EXPECT_EQ(s.raw, "\xEF\xBB\xBFИванов\r\n");
  EXPECT_EQ(session.sources[2].encoding, "cp1251");
  // Refused files use up their numbers too: broken is file-4, letter.odt file-5, missing file-6.
  EXPECT_EQ(session.sources[0].file_id, "file-1");
  session.add_paths({write_file(dir / "in/next.txt", "x")});
  // Three accepted and three refused files have used six numbers and the two duplicates none, so
  // the next file is file-7.
  EXPECT_EQ(session.sources.back().file_id, "file-7");
}

// Only regular files are read: a pipe would block the import for ever, a folder is no file.
TEST_F(SessionTest, PipesAndFoldersAreRefusedWithoutWaiting) {
  fs::create_directories(dir / "in");
  const fs::path pipe = dir / "in" / "канал.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = dir / "in" / "папка.csv";
  fs::create_directories(folder);
  const auto results = session.import_files({pipe, folder});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "error");
  EXPECT_EQ(results[0].error, "Не удалось открыть файл канал.txt: это не обычный файл");
  EXPECT_EQ(results[1].status, "error");
  EXPECT_EQ(results[1].error, "Не удалось открыть файл папка.csv: это папка, а не файл");
  EXPECT_TRUE(session.sources.empty());
}

TEST_F(SessionTest, DisplayNamesAreDecodedAndUnique) {
  session.import_files({
      write_file(dir / "a/Отчёт%20за%20май.txt", "1"),
      write_file(dir / "a/Report.txt", "2"),
      write_file(dir / "b/report.TXT", "3"),
      write_file(dir / "c/REPORT.txt", "4"),
      write_file(dir / "a/a%2Fb.txt", "5"),
      write_file(dir / "a/%FF.txt", "6"),
      write_file(dir / "a/x%0A.txt", "7"),
      write_file(dir / "a/%2E%2E", "8"),
  });
  // Names are told apart without regard to case, yet each keeps its own spelling: report.TXT gets
  // (2) and REPORT.txt (3). An escape that would decode to a slash, a broken UTF-8 byte or a line
  // break leaves the name as it was. Eight files go in and seven names come out, as %2E%2E gives
  // no source.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"Отчёт за май.txt", "Report.txt", "report (2).TXT",
                                      "REPORT (3).txt", "a%2Fb.txt", "%FF.txt", "x%0A.txt"}));
}

TEST(UniqueFilename, SplitsAtTheLastDot) {
  // The set holds lower-case names and the candidate is compared in lower case. For ОТЧЁТ.xlsx
  // both the plain name and (2) are taken, which gives (3). A dot at the very start or end does
  // not split off an extension, so the number goes after the whole name.
  const std::set<std::string> used = {"отчёт.xlsx", "отчёт (2).xlsx", ".env", "file.", "a.b.c"};
  EXPECT_EQ(_unique_filename("Новый.txt", used), "Новый.txt");
  EXPECT_EQ(_unique_filename("ОТЧЁТ.xlsx", used), "ОТЧЁТ (3).xlsx");
  EXPECT_EQ(_unique_filename(".env", used), ".env (2)");
  EXPECT_EQ(_unique_filename("file.", used), "file. (2)");
  EXPECT_EQ(_unique_filename("A.B.C", used), "A.B (2).C");
}

TEST_F(SessionTest, CancellationEndsTheImportKeepingAcceptedFiles) {
  const auto a = write_file(dir / "a.txt", "a");
  const auto b = write_file(dir / "b.txt", "b");
  int calls = 0;
  try {
    // The first poll answers false and the second true, so a.txt gets in before the import is
    // cancelled.
    session.import_files({a, b}, {}, [&] { return ++calls > 1; });
    FAIL() << "expected cancellation";
  } catch (const AnonymizerError& e) {
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_EQ(e.message(), "Операция отменена");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

TEST_F(SessionTest, RemoveAndClearKeepTheSequence) {
  session.import_files({write_file(dir / "a.txt", "a"), write_file(dir / "b.txt", "b")});
  // The key is file id, sheet and column; the sheet is empty for files without sheets.
  session.numeric_factors[{"file-1", "", 2}] = "2";
  session.numeric_factors[{"file-2", "", 2}] = "3";
  Finding f;
  f.id = "f0003";
  f.file_id = "file-1";
  session.findings.push_back(f);
  // Removing a source must take its findings and factors along, while the factor of file-2 stays.
  session.remove_sources({"file-1"});
  EXPECT_EQ(names(), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(session.findings.empty());
  EXPECT_EQ(session.numeric_factors.size(), 1u);
  EXPECT_THROW(internals(session)._source("file-1"), AnonymizerError);
  EXPECT_EQ(internals(session)._source("file-2").name, "b.txt");

  session.clear();
  EXPECT_TRUE(session.sources.empty());
  EXPECT_TRUE(session.numeric_factors.empty());
  session.add_paths({dir / "a.txt"});
  // Even after clear the count goes on: file-1 and file-2 were used, so the same a.txt comes back
  // as file-3.
  EXPECT_EQ(session.sources[0].file_id, "file-3");
}

TEST_F(SessionTest, TokenAssignmentSkipsOverriddenAndContinuations) {
  auto make = [](std::string id, std::string cell, std::u32string surface) {
    Finding f;
    f.id = std::move(id);
    f.entity_type = "PERSON";
    f.file_id = "file-1";
    f.cell = std::move(cell);
    f.surface = surface;
    f.norm = surface;
    return f;
  };
  // The first and third share the norm а, so they are one value; the second is a value of its own.
  session.findings = {make("f0001", "A1", U"а"), make("f0002", "A2", U"б"),
                      make("f0003", "A3", U"а")};
  session.findings[1].overridden = true;
  session.findings[2].continuation = true;
  // An overridden finding is deselected and gets no token. A continuation gets none either, since
  // the first part stands for the whole. That leaves one entry in the registry.
  session.assign_tokens();
  EXPECT_EQ(session.findings[0].token, "[[PERSON_001]]");
  EXPECT_FALSE(session.findings[1].selected);
  EXPECT_EQ(session.findings[1].token, "");
  EXPECT_EQ(session.findings[2].token, "");
  EXPECT_EQ(session.token_registry().size(), 1u);
}

TEST(Session, ModeFallsBackToStandardAndRootIsCreated) {
  TempDir dir;
  // An unknown mode name is replaced by standard, and the missing parent folders are created too.
  Session s(std::make_shared<MemoryVault>(), dir / "deep/data", "turbo");
  EXPECT_EQ(s.mode, "standard");
  EXPECT_TRUE(fs::is_directory(dir / "deep/data"));
  Session q(std::make_shared<MemoryVault>(), dir / "deep/data", "quick");
  EXPECT_EQ(q.mode, "quick");
}

TEST(Session, DefaultRootFollowsXdgDataHome) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied before the variable changes, because the pointer from getenv may not
  // outlive setenv.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(default_root(), dir / "local.anonymizer");
  EXPECT_TRUE(fs::is_directory(dir / "local.anonymizer"));
  // The environment belongs to the whole test process, so it is put back; a variable that was not
  // set is removed again, not left empty.
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace anonymizer
