// End-to-end checks of anonymizer-cli: the JSON contract and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "anonymizer/core/base/version.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "sheets_support.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test_support::run_cli;
using test_support::TempDir;
using test_support::write_file;

// All six cases go through one run: one JSON object per line in, one answer per line out, in the
// same order. They pin a rule for each kind. A phone keeps its digits, a contract only its number,
// an account loses its spaces. An organisation gets its legal form shortened, quotes dropped, ё
// turned to е and letters lowered, giving "ооо елка".
TEST(Cli, NormJsonl) {
  const std::pair<json, std::string> cases[] = {
      {{{"kind", "PHONE"}, {"surface", "+7 (999) 123-45-67"}}, "79991234567"},
      {{{"kind", "CONTRACT"}, {"surface", "Договор № 15/2024"}}, "15/2024"},
      {{{"kind", "ACCOUNT"}, {"surface", "GB82 WEST 1234 5698 7654 32"}}, "GB82WEST12345698765432"},
      {{{"kind", "ORG"}, {"surface", "Общество с ограниченной ответственностью «Ёлка»"}},
       "ооо елка"},
      {{{"kind", "PERSON"}, {"surface", "Иванов\u00a0И.\u00a0И."}}, "иванов и.и."},
      {{{"kind", "DATE"}, {"surface", "𝟏𝟐 МАЯ"}}, "𝟏𝟐 мая"},
  };
  std::string input;
  // The last two cases are about Unicode. A no-break space counts as a space, and the one between
  // initials goes. Mathematical bold digits stay as they are while the month is lowered.
  for (const auto& [in, norm] : cases)
    input += in.dump() + "\n";
  const auto r = run_cli("norm --jsonl", input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (const auto& [in, norm] : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(json::parse(line).at("norm"), norm) << in.dump();
  }
  // A further line would mean that the program answered more than it was asked.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(Cli, ImportReportsResultsAndSources) {
  TempDir dir;
  // These bytes are not valid UTF-8, so the report below must name cp1251, and the line ending
  // must come back as \r\n.
  const auto a = write_file(dir / "x/Report.txt", "\xC8\xE2\xE0\xED\r\n");
  // The same name as the first file but for letter case, in another folder, so the two clash only
  // once they are imported side by side.
  const auto b = write_file(dir / "y/report.TXT", "ok");
  const auto c = write_file(dir / "y/doc.odt", "");
  // The first path is given again at the end to bring out the "duplicate" status.
  const auto r =
      run_cli("--memory-vault --data-dir '" + (dir / "data").string() + "' import '" + a.string() +
              "' '" + b.string() + "' '" + c.string() + "' '" + a.string() + "'");
  // The .odt is refused: named on standard error, the others imported, the status says so.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("doc.odt: Поддерживаются XLS, XLSX, CSV, DOCX и TXT"), std::string::npos)
      << r.err;
  const json doc = json::parse(r.out);
  std::vector<std::string> statuses;
  for (const auto& res : doc.at("results"))
    statuses.push_back(res.at("status"));
  // There is one result for each argument, in argument order, while "sources" holds only the two
  // files that were loaded.
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "ready", "error", "duplicate"}));
  EXPECT_EQ(doc["results"][2]["error"], "Поддерживаются XLS, XLSX, CSV, DOCX и TXT");
  ASSERT_EQ(doc.at("sources").size(), 2u);
  EXPECT_EQ(doc["sources"][0], json({{"file_id", "file-1"},
                                     {"name", "Report.txt"},
                                     {"kind", "txt"},
                                     {"encoding", "cp1251"},
                                     {"newline", "\r\n"}}));
  // The number goes before the extension and the file's own spelling is kept: report.TXT becomes
  // "report (2).TXT" because Report.txt already holds the name.
  EXPECT_EQ(doc["sources"][1]["name"], "report (2).TXT");
  EXPECT_EQ(doc["sources"][1]["file_id"], "file-2");
}

// A mistyped or unknown option is refused before anything runs, so "--acknowlege" never passes
// for "--acknowledge" and an option of a later version never goes silently unheeded.
TEST(Cli, UnknownOptionsAndMissingValuesAreRefused) {
  // Each case pairs the arguments with the whole first line expected on standard error, line break
  // included.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"restore --operation QZ-2026-000001 --out x --acknowlege f.txt",
       "error: usage: лишний или неизвестный аргумент: --acknowlege\n"},
      {"anonymize --out x --docx-clean f.txt",  // mistyped --docx-cleanup
       "error: usage: лишний или неизвестный аргумент: --docx-clean\n"},
      {"import --remove-images f.txt",  // the clean-ups belong to findings and anonymize
       "error: usage: лишний или неизвестный аргумент: --remove-images\n"},
      {"operations extra", "error: usage: лишний или неизвестный аргумент: extra\n"},
      {"anonymize f.txt --out", "error: usage: после --out нужно значение\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    // Only the first line is compared, so more text may follow it. Without any line break, find
    // gives npos, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.error) << c.args;
  }
  // No command at all counts as a usage error too.
  EXPECT_EQ(run_cli("").status, 2);
  const auto printed = run_cli("--version");
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "anonymizer-cli " + std::string(version()) + "\n");
  const auto help = run_cli("anonymize --help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--out", "--yes", "--operation-names", "--docx-cleanup",
                             "--remove-images", "--remove-attachments", "--freeze-fields"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(Cli, AnonymizeNamesWhyNothingWasLoaded) {
  TempDir dir;
  // The quote opened on the second line is not closed before the file ends, which makes the CSV
  // unreadable.
  const auto broken = write_file(dir / "сломан.csv", "a;b\n\"x");
  const auto r =
      run_cli("--memory-vault --data-dir '" + (dir / "data").string() + "' anonymize --out '" +
              (dir / "out").string() + "' '" + broken.string() + "'");
  // Status 2, not the 1 of a partly failed import: with no file loaded there is nothing to
  // anonymize. Standard error must give both the reason for the file and the overall error.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("сломан.csv: CSV-файл не прочитан"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: empty: Ни один из файлов не загружен"), std::string::npos) << r.err;
}

// --sheets reduces every workbook among the files to the sheets named; other files pass as they
// are, and a workbook without one of the names ends the command before anything is written.
TEST(Cli, SheetsKeepOnlyTheNamedSheetsOfEveryWorkbook) {
  using namespace anonymizer::testing;
  TempDir dir;
  // The formula in B2 of Лист3 reads Лист2, so choosing Лист3 without Лист2 leaves a dependency on
  // an excluded sheet. The cached value 1 is there for freezing to keep.
  const auto book =
      write_file(dir / "книга.xlsx",
                 make_package(sheets_book({
                     {"Лист1", inn_rows("7707083893")},
                     {"Лист2", inn_rows("500100732259")},
                     {"Лист3", inn_rows("7736207543", "<c r=\"B2\"><f>Лист2!A2</f><v>1</v></c>")},
                 })));
  // Shares only Лист1 with the first workbook. Лист2 is missing here and Итоги is missing there,
  // which the refusals below rely on.
  const auto other =
      write_file(dir / "вторая.xlsx", make_package(sheets_book({{"Лист1", ""}, {"Итоги", ""}})));
  const auto letter = write_file(dir / "письмо.txt", "ИНН: 7707083893");
  const std::string base = "--memory-vault --data-dir '" + (dir / "data").string() + "' ";

  // Лист2 is left out although Лист3 needs it, so --freeze-dependencies is required. The first
  // refusal below makes the same choice without it.
  const auto imported = run_cli(base + "import --sheets 'Лист1,Лист3' --freeze-dependencies '" +
                                book.string() + "' '" + letter.string() + "'");
  ASSERT_EQ(imported.status, 0) << imported.err;
  const json sources = json::parse(imported.out).at("sources");
  EXPECT_EQ(sources[0].at("sheets"), json({"Лист1", "Лист3"}));
  // A text file has no sheets, so the key is absent, not an empty list.
  EXPECT_FALSE(sources[1].contains("sheets"));

  // Лист2 holds no formula, so it can be chosen alone without freezing.
  const auto found = run_cli(base + "findings --sheets Лист2 '" + book.string() + "'");
  ASSERT_EQ(found.status, 0) << found.err;
  std::set<std::string> sheets;
  const json found_doc = json::parse(found.out);
  for (const json& f : found_doc.at("findings"))
    sheets.insert(f.at("sheet").get<std::string>());
  // Equality with a one-name set also proves that something was found: no findings would leave the
  // set empty.
  EXPECT_EQ(sheets, std::set<std::string>{"Лист2"});

  const auto copied = run_cli(base +
                              "anonymize --yes --sheets 'Лист1,Лист3' "
                              "--freeze-dependencies --out '" +
                              (dir / "out").string() + "' '" + book.string() + "'");
  ASSERT_EQ(copied.status, 0) << copied.err;
  const std::string copy = json::parse(copied.out).at("outputs")[0];
  // The copy is opened again to show that the excluded sheet is gone from the workbook itself, not
  // just from the report.
  EXPECT_EQ(load_book(test_support::read_file(copy)).sheet_names,
            (std::vector<std::string>{"Лист1", "Лист3"}));

  // In the last two cases the first workbook has all the named sheets and the second lacks one, so
  // a check that stopped at the first file would let them through.
  const struct {
    std::string args;
    std::string error;
  } refusals[] = {
      {"findings --sheets Лист1,Лист3 '" + book.string() + "'",
       "error: sheet-dependency: Формула выбранного листа использует исключённую вкладку."},
      {"findings --sheets Лист1,Лист2 '" + book.string() + "' '" + other.string() + "'",
       "error: sheet-selection: Выберите хотя бы один существующий лист"},
      {"anonymize --yes --sheets Итоги --out '" + (dir / "out2").string() + "' '" + other.string() +
           "' '" + book.string() + "'",
       "error: sheet-selection: Выберите хотя бы один существующий лист"},
  };
  for (const auto& r : refusals) {
    const auto result = run_cli(base + r.args);
    EXPECT_EQ(result.status, 2) << r.args;
    EXPECT_NE(result.err.find(r.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << r.args;
  }
  // The first file of the last refusal could have been copied, yet even the output folder was not
  // made.
  EXPECT_FALSE(fs::exists(dir / "out2"));
  // Freezing has a meaning only beside a choice of sheets, so the option alone is refused.
  const auto lone = run_cli(base + "import --freeze-dependencies '" + book.string() + "'");
  EXPECT_EQ(lone.status, 2);
}

// A folder of documents in one go: every supported file (subfolders with --recursive) copied in
// the same layout as one operation; lock files, office temporaries and hidden folders left out;
// a damaged file named while the others go on, and the status says that one failed.
TEST(Cli, FoldersAreAnonymizedInTheirLayout) {
  using namespace anonymizer::testing;
  TempDir dir;
  const fs::path in = dir / "Документы";
  std::set<std::string> expected;
  // Files 0 to 9 go to the top folder, 10 to 19 to Кадры and 20 to 28 to the archive below it. The
  // kind follows i % 3, so each folder gets all three: file 20 is a .txt in the archive.
  for (int i = 0; i < 29; ++i) {
    const std::string folder = i < 10 ? "" : i < 20 ? "Кадры/" : "Кадры/Архив 2024/";
    const std::string stem = folder + "файл " + std::to_string(i);
    if (i % 3 == 0) {
      write_file(in / (stem + ".xlsx"),
                 make_package(sheets_book({{"Лист1", inn_rows("7707083893")}})));
      // The path is relative to the output folder, with the suffix placed before the extension.
      expected.insert(stem + "__обезличено.xlsx");
    } else if (i % 3 == 1) {
      write_file(in / (stem + ".csv"), "ФИО;ИНН\nИванов Иван Иванович;7707083893\n");
      expected.insert(stem + "__обезличено.csv");
    } else {
      write_file(in / (stem + ".txt"), "Договор подписал Петров Пётр Петрович, ИНН 7707083893.\n");
      expected.insert(stem + "__обезличено.txt");
    }
  }
  // The one file meant to fail. It has a supported extension, so it is tried and reported, unlike
  // the four below.
  write_file(in / "Кадры" / "повреждён.docx", "это не документ");
  write_file(in / ".~lock.файл 1.csv#", "lock");
  write_file(in / "~$файл 0.xlsx", "owner");
  write_file(in / ".черновики" / "скрытый.txt", "Сидоров Семён Семёнович");
  write_file(in / "заметки.md", "Сидоров Семён Семёнович");
  const std::string base = "--memory-vault --data-dir '" + (dir / "data").string() + "' ";

  // Without --recursive only the folder's own files.
  const auto top = run_cli(base + "--progress findings '" + in.string() + "'");
  // The lock file, the owner file and the .md lie in this folder too, so status 0 shows that
  // skipping them is no failure.
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(json::parse(top.out).at("sources").size(), 10u);
  // The total counts only the files taken, and progress goes to standard error so that standard
  // output stays plain JSON.
  EXPECT_NE(top.err.find("1/10 файл 0.xlsx\n"), std::string::npos) << top.err;

  const fs::path out = dir / "Копии";
  const auto r = run_cli(base + "anonymize --yes --recursive --out '" + out.string() + "' '" +
                         in.string() + "'");
  // The damaged .docx alone brings the status to 1; the 29 copies are still written.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("повреждён.docx: "), std::string::npos) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("outputs").size(), 29u);
  std::set<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) written.insert(entry.path().lexically_relative(out).string());
  }
  // Comparing whole sets catches a missing copy as well as an extra one, such as a copy of a
  // hidden or temporary file.
  EXPECT_EQ(written, expected);
  const auto operations = run_cli(base + "operations");
  // One entry for all 29 files, read by a separate run from the same data folder; the findings run
  // added none.
  EXPECT_EQ(json::parse(operations.out).size(), 1u) << operations.out;
}

// An unknown command is a usage error, status 2, while bad input to a known command gives 1. The
// rfind from position 0 checks that the message begins with "error: ".
TEST(Cli, ErrorsAndExitCodes) {
  EXPECT_EQ(run_cli("frobnicate").status, 2);
  const auto r = run_cli("norm --jsonl", "not json\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace anonymizer
