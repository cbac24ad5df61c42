// End-to-end checks of anonymizer-cli: the JSON contract and exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support.hpp"

namespace anonymizer {
namespace {

using nlohmann::json;
using test_support::run_cli;
using test_support::TempDir;
using test_support::write_file;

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
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(Cli, ImportReportsResultsAndSources) {
  TempDir dir;
  const auto a = write_file(dir / "x/Report.txt", "\xC8\xE2\xE0\xED\r\n");
  const auto b = write_file(dir / "y/report.TXT", "ok");
  const auto c = write_file(dir / "y/doc.odt", "");
  const auto r =
      run_cli("--memory-vault --data-dir '" + (dir / "data").string() + "' import '" + a.string() +
              "' '" + b.string() + "' '" + c.string() + "' '" + a.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  std::vector<std::string> statuses;
  for (const auto& res : doc.at("results"))
    statuses.push_back(res.at("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "ready", "error", "duplicate"}));
  EXPECT_EQ(doc["results"][2]["error"], "Поддерживаются XLS, XLSX, CSV, DOCX и TXT");
  ASSERT_EQ(doc.at("sources").size(), 2u);
  EXPECT_EQ(doc["sources"][0], json({{"file_id", "file-1"},
                                     {"name", "Report.txt"},
                                     {"kind", "txt"},
                                     {"encoding", "cp1251"},
                                     {"newline", "\r\n"}}));
  EXPECT_EQ(doc["sources"][1]["name"], "report (2).TXT");
  EXPECT_EQ(doc["sources"][1]["file_id"], "file-2");
}

// A mistyped or unknown option is refused before anything runs, so "--acknowlege" never passes
// for "--acknowledge" and an option of a later version never goes silently unheeded.
TEST(Cli, UnknownOptionsAndMissingValuesAreRefused) {
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"restore --operation QZ-2026-000001 --out x --acknowlege f.txt",
       "error: usage: лишний или неизвестный аргумент: --acknowlege\n"},
      {"anonymize --out x --docx-cleanup f.txt",
       "error: usage: лишний или неизвестный аргумент: --docx-cleanup\n"},
      {"operations extra", "error: usage: лишний или неизвестный аргумент: extra\n"},
      {"anonymize f.txt --out", "error: usage: после --out нужно значение\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.error) << c.args;
  }
  const auto help = run_cli("anonymize --help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--out", "--yes", "--operation-names"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(Cli, AnonymizeNamesWhyNothingWasLoaded) {
  TempDir dir;
  const auto broken = write_file(dir / "сломан.csv", "a;b\n\"x");
  const auto r =
      run_cli("--memory-vault --data-dir '" + (dir / "data").string() + "' anonymize --out '" +
              (dir / "out").string() + "' '" + broken.string() + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("сломан.csv: CSV-файл не прочитан"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: empty: Ни один из файлов не загружен"), std::string::npos) << r.err;
}

TEST(Cli, ErrorsAndExitCodes) {
  EXPECT_EQ(run_cli("frobnicate").status, 1);
  const auto r = run_cli("norm --jsonl", "not json\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace anonymizer
