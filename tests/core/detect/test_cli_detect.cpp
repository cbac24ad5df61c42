// `anonymizer-cli detect` end to end: the detector's documented examples hold through the
// command, offsets count code points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"

namespace {

namespace fs = std::filesystem;
using anonymizer::Json;

struct Result {
  // Stays distinct from every real exit code, so a run that did not exit normally cannot match an
  // expected status.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as the command wrote them. A file that cannot be opened yields an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command line with `input` on standard input; arguments are passed through a shell,
// so tests quote them themselves.
Result run_cli(const std::string& args, const std::string& input) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("cli-detect-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(std::rand()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it as standard input.
  std::ofstream(dir / "in", std::ios::binary) << input;
  // The paths are quoted here, but args is inserted bare so that the shell splits it into separate
  // options. Standard output and standard error go to separate files, so an error message cannot
  // mix with the JSON.
  const std::string cmd = std::string("'") + CLI_PATH + "' " + args + " < '" +
                          (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '" +
                          (dir / "err").string() + "'";
  const int raw = std::system(cmd.c_str());
  Result r;
  // The value from system() is a wait status, not an exit code. It must be unpacked before it can
  // be compared with 0, 1 or 2; a process ended by a signal gives -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  // Both outputs are already copied into the result, so the directory can go; removing it earlier
  // would lose them.
  fs::remove_all(dir);
  return r;
}

// Builds one expected hit as the command prints it. The range is half-open and counts code points:
// in "ИНН: 1234567890" the label, colon and space take 0 to 4, so the ten digits are 5 to 15.
Json hit(int start, int end, const std::string& surface, const std::string& kind,
         const std::string& reason, const std::string& confidence, int priority,
         const std::string& norm = "") {
  Json h = {{"start", start},      {"end", end},       {"surface", surface},
            {"entity_type", kind}, {"reason", reason}, {"confidence", confidence},
            {"priority", priority}};
  // The key is left out when there is no normal form. Hits are compared as whole objects, so a
  // norm that appears unexpectedly, or is missing for a declined name, fails the test.
  if (!norm.empty()) h["norm"] = norm;
  return h;
}

struct Example {
  std::string text;
  std::string role;
  // A text with no hits is written Json::array(), the value that a printed "[]" parses to.
  Json expected;  // the array of hits
};

const std::string kRequisite = "явная подпись реквизита";
const std::string kLegal = "организационно-правовая форма";
const std::string kMorphology = "ФИО в любом падеже: имя и отчество по словарю";

// Several rows repeat one text to show what the context changes. 044525225 alone gives nothing,
// after "бик банка" or in an id:BIK column it is a BIK with priority 78, and after "кпп
// получателя" or in id:KPP a KPP with 80. Likewise 7707083893 is a low hit with priority 80 on its
// own and a high one with 92 after "ИНН".
std::vector<Example> examples() {
  return {
      // Identifiers and resolution.
      {"ИНН: 1234567890", "unknown", {hit(5, 15, "1234567890", "INN", kRequisite, "high", 92)}},
      {"ИНН: 1234567890", "financial", Json::array()},
      {"7707083893",
       "unknown",
       {hit(0, 10, "7707083893", "INN", "контрольное число ИНН, без подписи колонки", "low", 80)}},
      {"ИНН 7707083893", "unknown", {hit(4, 14, "7707083893", "INN", kRequisite, "high", 92)}},
      {"р/с 40702810900000012345",
       "unknown",
       {hit(4, 24, "40702810900000012345", "ACCOUNT", "расчётный счёт по заголовку или подписи",
            "high", 92)}},
      {"12345678901234567890",
       "unknown",
       {hit(0, 20, "12345678901234567890", "ACCOUNT", "20 цифр без подписи колонки", "low", 88)}},
      {"8 999 123-45-67", "id:INN", Json::array()},
      {"11223344595", "id:INN", Json::array()},
      {"Выручка: 8 999 123 45 67", "unknown", Json::array()},
      {"Оплата 7707083893 руб.", "purpose", Json::array()},
      {"карта 4111-1111-1111-1111",
       "unknown",
       {hit(6, 25, "4111-1111-1111-1111", "CARD", "номер карты и контрольное число", "high", 94)}},
      {"4111111111111112", "unknown", Json::array()},
      {"044525225", "unknown", Json::array()},
      {"бик банка 044525225",
       "unknown",
       {hit(10, 19, "044525225", "BIK", "БИК по подписи", "high", 78)}},
      {"кпп получателя 044525225",
       "unknown",
       {hit(15, 24, "044525225", "KPP", "КПП по подписи", "high", 80)}},
      {"044525225", "id:BIK", {hit(0, 9, "044525225", "BIK", "БИК по подписи", "high", 78)}},
      {"044525225", "id:KPP", {hit(0, 9, "044525225", "KPP", "КПП по подписи", "high", 80)}},
      {"дата рождения: 01.02.1980",
       "unknown",
       {hit(15, 25, "01.02.1980", "PASSPORT", "личные сведения в паспортных реквизитах", "high",
            88)}},
      {"[[PERSON_001]] Иванов И.И.",
       "unknown",
       {hit(15, 26, "Иванов И.И.", "PERSON", "инициалы и фамилия", "high", 40)}},
      {"Договор № 15/2024",
       "unknown",
       {hit(8, 17, "№ 15/2024", "CONTRACT", "номер договора, включая N и No", "high", 98)}},
      {"+7 999 123-45-67",
       "unknown",
       {hit(0, 16, "+7 999 123-45-67", "PHONE", "международный телефон", "high", 74)}},
      // Names, organizations and addresses.
      {"ООО «Ромашка»", "unknown", {hit(0, 13, "ООО «Ромашка»", "ORG", kLegal, "high", 38)}},
      {"ООО «Ромашка»",
       "purpose",
       {hit(0, 13, "ООО «Ромашка»", "ORG", "назначение платежа: организация", "high", 38)}},
      {"ооо Ромашка", "unknown", {hit(0, 11, "ооо Ромашка", "ORG", kLegal, "high", 38)}},
      {"ООО ромашка", "unknown", Json::array()},
      {"Иванов Иван Иванович",
       "unknown",
       {hit(0, 20, "Иванов Иван Иванович", "PERSON", "ФИО с отчеством", "high", 40)}},
      // A declined full name is read by the morphological rule whatever the context; "Ивар",
      // which the lexicon lacks, leaves two-word names to the floor's own rule.
      {"Иванова Ивара Ивановича",
       "unknown",
       {hit(0, 23, "Иванова Ивара Ивановича", "PERSON", kMorphology, "high", 40,
            "иванов ивара иванович")}},
      {"в лице Иванова Ивара Ивановича",
       "unknown",
       {hit(7, 30, "Иванова Ивара Ивановича", "PERSON", kMorphology, "high", 40,
            "иванов ивара иванович")}},
      {"Генеральный директор Петров Ивар",
       "unknown",
       {hit(21, 32, "Петров Ивар", "PERSON", "ФИО после указания на должность или представителя",
            "high", 40)}},
      {"Генеральный директор\nПетров Ивар", "unknown", Json::array()},
      {"ИП Иванов Иван Иванович",
       "unknown",
       {hit(0, 23, "ИП Иванов Иван Иванович", "ORG", kLegal, "high", 38)}},
      {"г. Пушкино, ул. Толстого Льва Николаевича, д. 5",
       "unknown",
       {hit(0, 47, "г. Пушкино, ул. Толстого Льва Николаевича, д. 5", "ADDRESS",
            "адрес: тип населённого пункта или улицы и дом", "high", 44)}},
      {"Петров",
       "unknown",
       {hit(0, 6, "Петров", "PERSON", "похоже на фамилию, контекста недостаточно", "low", 36)}},
      {"Петров",
       "id:PERSON",
       {hit(0, 6, "Петров", "PERSON", "тип данных указан в заголовке", "high", 40)}},
      {"Петров", "financial", Json::array()},
      {"Адрес: 123456, г. Москва, ул. Ленина, д. 1, тел. 8 999",
       "unknown",
       {hit(7, 42, "123456, г. Москва, ул. Ленина, д. 1", "ADDRESS", "адрес с явной подписью",
            "high", 44)}},
      // An emoji is one code point.
      {"😀 Иванов И.И.",
       "unknown",
       {hit(2, 13, "Иванов И.И.", "PERSON", "инициалы и фамилия", "high", 40)}},
  };
}

TEST(CliDetect, ExamplesThroughJsonLines) {
  const auto cases = examples();
  std::string input;
  for (const auto& c : cases) {
    // One object per line is the input format. The example with a line break inside its text still
    // takes one line, because JSON writes that break as an escape.
    input += anonymizer::dumps(Json{{"text", c.text}, {"role", c.role}}) + "\n";
  }
  const Result r = run_cli("detect --jsonl", input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (const auto& c : cases) {
    // Answers carry no reference to their question and are matched by position, so a missing line
    // has to stop the test: otherwise the previous line would be compared again.
    ASSERT_TRUE(std::getline(lines, line)) << "missing output for " << c.text;
    // Comparing parsed values keeps spacing in the output from mattering.
    EXPECT_EQ(Json::parse(line), c.expected) << c.text << " [" << c.role << "]";
  }
  // Nothing may follow the last answer; an extra line would mean that some input was answered
  // twice or split.
  EXPECT_FALSE(std::getline(lines, line));
}

// Without --jsonl the line breaks belong to the text and offsets run on across them. The first
// line takes 0 to 10, its break is 11, "ИНН " takes 12 to 15, and the number starts at 16.
TEST(CliDetect, WholeInputIsOneText) {
  const Result r = run_cli("detect", "Иванов И.И.\nИНН 7707083893\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json({hit(0, 11, "Иванов И.И.", "PERSON", "инициалы и фамилия", "high", 40),
                  hit(16, 26, "7707083893", "INN", kRequisite, "high", 92)}));
}

// Each option is shown by its effect. --kinds drops even a labelled INN, and KPP is found in full
// mode but not in quick. A label given by --left-label is not part of the text, so offsets still
// start at 0, and the hit has priority 84, not the 92 of a label inside the text. Empty input is
// valid and gives an empty array.
TEST(CliDetect, RoleKindsModeAndLeftLabel) {
  struct C {
    std::string args;
    std::string input;
    Json expected;
  };
  const std::vector<C> cases = {
      {"detect --role financial", "ИНН: 1234567890", Json::array()},
      {"detect --kinds PERSON,ORG",
       "ИНН 7707083893, ООО «Ромашка»",
       {hit(16, 29, "ООО «Ромашка»", "ORG", kLegal, "high", 38)}},
      {"detect --mode quick", "КПП 770701001", Json::array()},
      {"detect --mode full",
       "КПП 770701001",
       {hit(4, 13, "770701001", "KPP", kRequisite, "high", 88)}},
      {"detect --left-label 'ИНН клиента'",
       "7707083893",
       {hit(0, 10, "7707083893", "INN", "контрольное число ИНН и подпись", "high", 84)}},
      {"detect", "", Json::array()},
  };
  for (const C& c : cases) {
    const Result r = run_cli(c.args, c.input);
    // Stops before parsing, since a failed run may have printed no JSON and its error text is the
    // useful message.
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(Json::parse(r.out), c.expected) << c.args;
  }
}

// The first object has neither role nor kinds and still finds the KPP, so both may be omitted. The
// other two show that kinds can be an array or a comma-separated string, and that left_label works
// per line.
TEST(CliDetect, JsonLinesDefaultsAndKinds) {
  const Result r =
      run_cli("detect --jsonl",
              "{\"text\": \"КПП 770701001\"}\n"
              "{\"text\": \"КПП 770701001\", \"kinds\": [\"INN\"]}\n"
              "{\"text\": \"7707083893\", \"left_label\": \"ИНН\", \"kinds\": \"INN,KPP\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string a, b, c;
  std::getline(lines, a);
  std::getline(lines, b);
  std::getline(lines, c);
  EXPECT_EQ(Json::parse(a), Json({hit(4, 13, "770701001", "KPP", kRequisite, "high", 88)}));
  EXPECT_EQ(Json::parse(b), Json::array());
  EXPECT_EQ(Json::parse(c),
            Json({hit(0, 10, "7707083893", "INN", "контрольное число ИНН и подпись", "high", 84)}));
}

TEST(CliDetect, BadInputIsAClearError) {
  struct C {
    std::string args;
    std::string input;
    int status;  // 2: the command line itself is wrong
  };
  // The first two rows fail on their options: a mode together with kinds, and an unknown kind
  // name. The last two have valid options but unreadable input: bytes that are not UTF-8, and a
  // line that is not JSON.
  const std::vector<C> cases = {
      {"detect --mode full --kinds INN", "x", 2},
      {"detect --kinds INN,NOPE", "x", 2},
      {"detect", std::string("\xff\xfe bad", 6), 1},
      {"detect --jsonl", "{not json\n", 1},
  };
  for (const C& c : cases) {
    const Result r = run_cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // exactly when the message begins with the prefix.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

}  // namespace
