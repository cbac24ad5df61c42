// Legacy workbooks: the compound file container, the record layer, cell texts, copies that an
// independent reader and an office program open with every untouched cell as it was, sheet
// choice, refusals of formulas and damaged files.
#include "anonymizer/core/formats/xls/xls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/session/session.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::code_of;
using test_support::has_soffice;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// ---- compound files ----

std::string directory_entry(std::u16string_view name, CompoundType type, uint32_t left,
                            uint32_t right, uint32_t child) {
  std::string raw(128, '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    raw[i * 2] = static_cast<char>(name[i] & 0xFF);
    raw[i * 2 + 1] = static_cast<char>(name[i] >> 8);
  }
  const auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
      raw[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  raw[0x40] = static_cast<char>((name.size() + 1) * 2);
  raw[0x42] = static_cast<char>(type);
  raw[0x43] = 1;  // black
  put32(0x44, left);
  put32(0x48, right);
  put32(0x4C, child);
  raw[0x50] = 0x42;  // a class id byte that must survive
  return raw;
}

CompoundEntry entry(std::u16string name, CompoundType type, uint32_t left, uint32_t right,
                    uint32_t child, Bytes data = {}) {
  CompoundEntry e;
  e.raw = directory_entry(name, type, left, right, child);
  e.name = std::move(name);
  e.type = type;
  e.left = left;
  e.right = right;
  e.child = child;
  e.data = std::move(data);
  return e;
}

Bytes pattern(size_t size, unsigned seed) {
  Bytes out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return out;
}

constexpr uint32_t kNone = 0xFFFFFFFF;

TEST(Compound, EveryStreamSizeAndStorageComesBack) {
  // Sizes around the mini stream's limit and a stream that needs more than 109 table sectors,
  // so that the table is listed in DIFAT sectors.
  const std::vector<size_t> sizes = {0, 1, 64, 4095, 4096, 4097, 9 * 1024 * 1024};
  CompoundFile file;
  file.entries.push_back(entry(u"Root Entry", CompoundType::root, kNone, kNone, 1));
  // A chain of right siblings under the root, the last one a storage with one stream in it.
  for (size_t i = 0; i < sizes.size(); ++i) {
    file.entries.push_back(entry(u"S" + std::u16string(1, static_cast<char16_t>(u'a' + i)),
                                 CompoundType::stream, kNone, static_cast<uint32_t>(i + 2), kNone,
                                 pattern(sizes[i], i)));
  }
  const uint32_t storage = static_cast<uint32_t>(file.entries.size());
  file.entries.push_back(entry(u"Box", CompoundType::storage, kNone, kNone, storage + 1));
  file.entries.push_back(entry(u"Inner", CompoundType::stream, kNone, kNone, kNone, "inside"));

  const Bytes written = write_compound(file);
  const CompoundFile read = read_compound(written);
  ASSERT_EQ(read.entries.size() % 4, 0u);  // padded to whole directory sectors
  for (size_t i = 0; i < file.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.entries[i].name, file.entries[i].name);
    EXPECT_EQ(read.entries[i].type, file.entries[i].type);
    EXPECT_EQ(read.entries[i].data, file.entries[i].data);
    EXPECT_EQ(read.entries[i].raw.substr(0, 0x74), file.entries[i].raw.substr(0, 0x74));
  }
  EXPECT_EQ(read.top_level(u"sG"), 7u);
  EXPECT_EQ(read.top_level(u"Inner"), std::nullopt);  // not at the top
  EXPECT_EQ(write_compound(read), written);
}

TEST(Compound, DamagedFilesAreRefusedNotFollowed) {
  CompoundFile file;
  file.entries.push_back(entry(u"Root Entry", CompoundType::root, kNone, kNone, 1));
  file.entries.push_back(
      entry(u"Workbook", CompoundType::stream, kNone, kNone, kNone, pattern(20000, 1)));
  const Bytes good = write_compound(file);
  const auto refused = [](const Bytes& bytes) {
    try {
      read_compound(bytes);
    } catch (const CompoundError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refused(good.substr(0, 511)));
  EXPECT_TRUE(refused(good.substr(0, good.size() / 2)));
  Bytes bad_header = good;
  bad_header[0x1E] = 10;  // a sector size the format does not have
  EXPECT_TRUE(refused(bad_header));
  // The stream's chain made to point at itself: a loop, not an endless read.
  Bytes loop = good;
  const size_t fat = 512 + (static_cast<size_t>(static_cast<unsigned char>(good[0x4C])) * 512);
  loop[fat] = 0;
  loop[fat + 1] = loop[fat + 2] = loop[fat + 3] = 0;
  EXPECT_TRUE(refused(loop));
}

// ---- cell texts ----

TEST(XlsCellText, ByType) {
  using biff::CellType;
  struct Case {
    CellType type;
    double value;
    bool date1904;
    std::u32string text;
  };
  const std::vector<Case> cases = {
      {CellType::number, 12, false, U"12"},
      {CellType::number, 0.1, false, U"0.1"},
      {CellType::number, -0.0, false, U"0"},
      {CellType::number, 1234567.891, false, U"1234567.891"},
      {CellType::number, 1e-20, false, U"1e-20"},
      {CellType::date, 45356, false, U"05.03.2024"},
      {CellType::date, 45356 + 14.5 / 24, false, U"05.03.2024 14:30:00"},
      {CellType::date, 45356 - 1462, true, U"05.03.2024"},
      {CellType::date, 60, false, U"60"},  // the invented 29 February 1900: no date
      {CellType::boolean, 1, false, U"ИСТИНА"},
      {CellType::boolean, 0, false, U"ЛОЖЬ"},
      {CellType::error, 7, false, U"7"},
      {CellType::blank, 0, false, U""},
  };
  for (const Case& c : cases) {
    biff::Cell cell;
    cell.type = c.type;
    cell.value = c.value;
    EXPECT_EQ(u32_to_utf8(_cell_text(cell, c.date1904)), u32_to_utf8(c.text)) << c.value;
  }
}

// ---- fixtures made by an independent writer ----

bool has_python_modules() {
  return std::system("/usr/bin/python3 -c 'import xlwt, xlrd' > /dev/null 2>&1") == 0;
}

const fs::path kScripts = fs::path(FIXTURES_DIR) / "xls";

// The independent reader's view; keys sorted (an ordered object would make large dumps slow).
using Dump = nlohmann::json;

class XlsFixtures : public ::testing::Test {
 protected:
  // CTest runs each test in a process of its own: a workbook is made when a test first needs it.
  static void SetUpTestSuite() { folder_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!has_python_modules()) GTEST_SKIP() << "python3-xlwt and python3-xlrd are not installed";
  }
  static Bytes fixture(const std::string& name) {
    const fs::path path = folder_->path() / name;
    if (!fs::exists(path)) {
      const std::string cmd = "/usr/bin/python3 '" + (kScripts / "make_xls.py").string() + "' '" +
                              folder_->path().string() + "' " + name;
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return read_file(path);
  }

  // What the independent reader sees in the bytes.
  static Dump dump(const Bytes& bytes) {
    TempDir dir;
    const fs::path file = write_file(dir / "book.xls", bytes);
    const std::string cmd = "/usr/bin/python3 '" + (kScripts / "dump_xls.py").string() + "' '" +
                            file.string() + "' > '" + (dir / "dump.json").string() + "'";
    if (std::system(cmd.c_str()) != 0) return Dump();
    return Dump::parse(read_file(dir / "dump.json"));
  }

  static TempDir* folder_;
};
TempDir* XlsFixtures::folder_ = nullptr;

// Every cell that was not updated reads the same value, type and format; the updated ones read
// their new values with their old format.
void expect_copy_keeps(const Dump& before, const Dump& after,
                       const std::map<std::pair<std::string, std::string>, Dump>& changed) {
  ASSERT_TRUE(before.is_object());
  ASSERT_TRUE(after.is_object());
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [sheet, content] : before.items()) {
    SCOPED_TRACE(sheet);
    const Dump& now = after.at(sheet);
    for (const char* key : {"visibility", "merged", "rows", "cols"})
      EXPECT_EQ(content.at(key), now.at(key)) << key;
    for (const auto& [ref, cell] : content.at("cells").items()) {
      const auto update = changed.find({sheet, ref});
      const Dump& copied = now.at("cells").at(ref);
      if (update == changed.end()) {
        EXPECT_EQ(cell, copied) << ref;
      } else {
        EXPECT_EQ(copied[1], update->second) << ref;
        EXPECT_EQ(copied[2], cell[2]) << ref;  // the format stays
      }
    }
  }
}

TEST_F(XlsFixtures, UnitsRolesTypesAndLayout) {
  const XlsFile file = load_xls(fixture("register.xls"));
  EXPECT_EQ(file.sheet_names(), (std::vector<std::string>{"Реестр", "Скрытый", "Справка"}));
  const auto unit = [&](const std::string& sheet, const std::string& ref) -> const TextUnit& {
    for (const TextUnit& u : file.units) {
      if (u.sheet == sheet && u.ref == ref) return u;
    }
    throw std::runtime_error("no unit " + ref);
  };
  EXPECT_TRUE(unit("Реестр", "A1").header_row);
  EXPECT_EQ(unit("Реестр", "A2").text, U"Иванов Иван Иванович");
  EXPECT_EQ(unit("Реестр", "A2").header, U"ФИО");
  EXPECT_EQ(unit("Реестр", "C2").text, U"1000");
  EXPECT_EQ(unit("Реестр", "C3").text, U"2000.5");
  EXPECT_EQ(unit("Реестр", "D2").text, U"05.03.2024");
  EXPECT_EQ(unit("Реестр", "D7").text, U"05.03.2024 14:30:00");
  EXPECT_EQ(unit("Реестр", "E2").text, U"ИСТИНА");
  EXPECT_EQ(unit("Реестр", "E3").text, U"ЛОЖЬ");
  EXPECT_EQ(unit("Реестр", "C8").text, U"0.1");
  EXPECT_NE(unit("Реестр", "C2").role, "unknown");

  // Two rows of three cells and one of five: eleven units, A1 to E3 as present.
  std::vector<std::string> refs;
  for (const TextUnit& u : file.units) {
    if (u.sheet == "Справка") refs.push_back(u.ref);
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "C2", "A3", "B3", "C3",
                                            "D3", "E3"}));

  const Json& layout = file.layout.at("Реестр");
  EXPECT_EQ(layout.at("merged"), Json::parse("[[8, 9, 0, 3]]"));
  EXPECT_EQ(file.layout.at("Скрытый").at("visibility"), 1);
  bool hidden_row = false;
  for (const Json& row : layout.at("rows"))
    hidden_row = hidden_row || (row[0] == 3 && row[2] == true);
  EXPECT_TRUE(hidden_row);
  bool hidden_col = false;
  for (const Json& col : layout.at("cols"))
    hidden_col = hidden_col || (col[0] == 4 && col[2] == true);
  EXPECT_TRUE(hidden_col);
}

TEST_F(XlsFixtures, CopyKeepsEveryOtherCellAndOpensElsewhere) {
  const Bytes source = fixture("register.xls");
  const XlsFile file = load_xls(source);
  const std::map<XlsKey, XlsValue> updates = {
      {{"Реестр", "A2"}, {U"[[PERSON_001]]"}},
      {{"Реестр", "F3"}, {U"Договор [[CONTRACT_001]], представитель [[PERSON_002]]"}},
      {{"Скрытый", "A2"}, {U"[[ORG_001]]"}},
      {{"Реестр", "C2"}, {U"1500", "number", "1500"}},  // a number stays a number
  };
  const Bytes copy = write_xls(file, updates);
  const Dump before = dump(source);
  const Dump after = dump(copy);
  expect_copy_keeps(before, after,
                    {{{"Реестр", "A2"}, "[[PERSON_001]]"},
                     {{"Реестр", "F3"}, "Договор [[CONTRACT_001]], представитель [[PERSON_002]]"},
                     {{"Скрытый", "A2"}, "[[ORG_001]]"},
                     {{"Реестр", "C2"}, 1500.0}});
  EXPECT_EQ(after.at("Реестр").at("cells").at("C2")[0], 2);  // number type

  // Our own reader agrees, and the copy's layout is the source's.
  const XlsFile reread = load_xls(copy);
  EXPECT_EQ(reread.layout, file.layout);

  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  write_file(dir / "copy.xls", copy);
  const std::string cmd = "cd '" + dir.path().string() +
                          "' && soffice -env:UserInstallation=file://" +
                          (dir / "profile").string() +
                          " --headless --convert-to csv --outdir out copy.xls > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string csv = read_file(dir / "out" / "copy.csv");
  EXPECT_NE(csv.find("[[PERSON_001]]"), std::string::npos) << csv;
}

TEST_F(XlsFixtures, StringTableAcrossContinueRecordsIsRewrittenWhole) {
  const Bytes source = fixture("big.xls");
  const XlsFile file = load_xls(source);
  ASSERT_EQ(file.units.size(), 3u * 70002u);
  // A long note (split between records in the source) and cells on both sheets change.
  std::map<XlsKey, XlsValue> updates = {
      {{"Реестр", "B998"}, {U"[[CUSTOM_001]] " + std::u32string(3000, U'ж')}},
      {{"Реестр", "A2"}, {U"[[PERSON_001]]"}},
      {{"Реестр 2", "A10001"}, {U"[[PERSON_002]]"}},
  };
  const Bytes copy = write_xls(file, updates);
  const XlsFile reread = load_xls(copy);
  ASSERT_EQ(reread.units.size(), file.units.size());
  for (size_t i = 0; i < file.units.size(); ++i) {
    const TextUnit& a = file.units[i];
    const TextUnit& b = reread.units[i];
    const auto u = updates.find({a.sheet, a.ref});
    ASSERT_EQ(b.text, u == updates.end() ? a.text : u->second.text) << a.sheet << "!" << a.ref;
  }
  const Dump after = dump(copy);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.at("Реестр").at("cells").at("A2")[1], "[[PERSON_001]]");
  EXPECT_EQ(after.at("Реестр 2").at("cells").at("A10001")[1], "[[PERSON_002]]");
  EXPECT_EQ(after.at("Реестр").at("cells").at("B999"),
            dump(source).at("Реестр").at("cells").at("B999"));
}

TEST_F(XlsFixtures, FormulasAreRefusedBeforeAnythingIsRead) {
  EXPECT_EQ(test_support::error_code_of([&] { load_xls(fixture("formula.xls")); }), "xls-formulas");
}

TEST_F(XlsFixtures, DamagedFilesGiveTheReadError) {
  const Bytes good = fixture("register.xls");
  std::vector<Bytes> damaged = {good.substr(0, 600), good.substr(0, good.size() - 1000),
                                Bytes(good.size(), 'x'), "не таблица"};
  // The workbook stream's first record no longer a BOF.
  CompoundFile file = read_compound(good);
  file.entries[*file.top_level(u"Workbook")].data[0] = 0x11;
  damaged.push_back(write_compound(file));
  // A sheet whose position points into the middle of a record, and a record that runs past
  // the end of the stream.
  file = read_compound(good);
  Bytes& stream = file.entries[*file.top_level(u"Workbook")].data;
  for (size_t at = 0; at + 4 <= stream.size();) {
    const size_t length = static_cast<unsigned char>(stream[at + 2]) |
                          static_cast<unsigned char>(stream[at + 3]) << 8;
    if (stream[at] == '\x85' && stream[at + 1] == 0) {
      ++stream[at + 4];
      damaged.push_back(write_compound(file));
      --stream[at + 4];
      stream[at + 3] = '\x7F';
      damaged.push_back(write_compound(file));
      break;
    }
    at += 4 + length;
  }
  ASSERT_EQ(damaged.size(), 7u);
  for (size_t i = 0; i < damaged.size(); ++i)
    EXPECT_EQ(test_support::error_code_of([&] { load_xls(damaged[i]); }), "xls-read") << i;
}

TEST_F(XlsFixtures, ChoosingSheets) {
  const Bytes source = fixture("register.xls");
  EXPECT_EQ(select_xls(source, {"Реестр", "Скрытый", "Справка"}), source);
  EXPECT_EQ(test_support::error_code_of([&] { select_xls(source, {}); }), "sheet-selection");
  EXPECT_EQ(test_support::error_code_of([&] { select_xls(source, {"Лист9"}); }), "sheet-selection");

  const Bytes two = select_xls(source, {"Реестр", "Справка"});
  const XlsFile kept = load_xls(two);
  EXPECT_EQ(kept.sheet_names(), (std::vector<std::string>{"Реестр", "Справка"}));
  const Dump before = dump(source);
  const Dump after = dump(two);
  EXPECT_EQ(after.at("Реестр"), before.at("Реестр"));
  EXPECT_EQ(after.at("Справка"), before.at("Справка"));

  // Nothing of the dropped sheet stays in the file, its texts in the string table included.
  std::string romashka;
  for (char16_t c : std::u16string(u"Ромашка")) {
    romashka += static_cast<char>(c & 0xFF);
    romashka += static_cast<char>(c >> 8);
  }
  EXPECT_NE(source.find(romashka), std::string::npos);
  EXPECT_EQ(two.find(romashka), std::string::npos);

  // Only a hidden sheet kept: it becomes visible.
  const Bytes hidden = select_xls(source, {"Скрытый"});
  EXPECT_EQ(load_xls(hidden).layout.at("Скрытый").at("visibility"), 0);
  EXPECT_EQ(dump(hidden).at("Скрытый").at("visibility"), 0);

  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  write_file(dir / "two.xls", two);
  const std::string cmd = "cd '" + dir.path().string() +
                          "' && soffice -env:UserInstallation=file://" +
                          (dir / "profile").string() +
                          " --headless --convert-to csv --outdir out two.xls > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string csv = read_file(dir / "out" / "two.csv");
  EXPECT_NE(csv.find("7700007910"), std::string::npos) << csv;
}

TEST_F(XlsFixtures, UnknownCellIsRefused) {
  const XlsFile file = load_xls(fixture("register.xls"));
  EXPECT_EQ(test_support::error_code_of([&] {
              write_xls(file, {{{"Реестр", "Z99"}, {U"x"}}});
            }),
            "xls-cell");
}

// ---- through the session ----

TEST_F(XlsFixtures, AnonymizedCopyRestoresEveryCellWithItsType) {
  TempDir dir;
  Session session(std::make_shared<MemoryVault>(), dir / "data");
  const fs::path input = write_file(dir / "in" / "Реестр.xls", fixture("register.xls"));
  session.add_paths({input});
  const Source& source = session.sources.back();
  ASSERT_EQ(source.kind, SourceKind::xls);
  session.set_numeric_factor(source.file_id, {{"Реестр", 2}}, U"1,5");
  session.analyze();
  bool person = false;
  for (const Finding& f : session.findings)
    person = person || (f.entity_type == "PERSON" && f.selected && f.sheet == "Реестр");
  ASSERT_TRUE(person);

  const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  const Dump original = dump(fixture("register.xls"));
  const Dump anonymized = dump(copy);
  ASSERT_TRUE(anonymized.is_object());
  const Dump& cells = anonymized.at("Реестр").at("cells");
  EXPECT_EQ(cells.at("A2")[1].get<std::string>().substr(0, 9), "[[PERSON_");
  EXPECT_EQ(cells.at("C2"), Dump::parse("[2, 1500.0, 19]"));  // multiplied, still a number
  EXPECT_EQ(cells.at("D2"), original.at("Реестр").at("cells").at("D2"));  // dates untouched
  for (const char* key : {"visibility", "merged", "rows", "cols"})
    EXPECT_EQ(anonymized.at("Реестр").at(key), original.at("Реестр").at(key)) << key;

  const RestoreResult restored =
      session.restore(built.operation_id, built.outputs[0], dir / "back");
  ASSERT_TRUE(restored.written) << restored.report;
  EXPECT_EQ(dump(read_file(*restored.path)), original);
}

TEST_F(XlsFixtures, CopyResavedByAnOfficeProgramIsRestoredWithAcknowledgement) {
  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  Session session(std::make_shared<MemoryVault>(), dir / "data");
  session.add_paths({write_file(dir / "in" / "Реестр.xls", fixture("register.xls"))});
  session.analyze();
  const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
  ASSERT_EQ(built.outputs.size(), 1u);
  // The office program writes its own records, row and column information included.
  const std::string cmd =
      "cd '" + (dir / "out").string() + "' && soffice -env:UserInstallation=file://" +
      (dir / "profile").string() + " --headless --convert-to xls --outdir resaved '" +
      built.outputs[0].filename().string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path resaved = dir / "out" / "resaved" / built.outputs[0].filename();
  const ValidationResult check = session.validate_restoration(built.operation_id, resaved);
  EXPECT_EQ(check.diff.tokens_found, check.diff.tokens_expected) << check.report;
  EXPECT_TRUE(check.diff.tokens_missing.empty()) << check.report;

  const RestoreResult restored =
      session.restore(built.operation_id, resaved, dir / "back", true, check.source_name);
  ASSERT_TRUE(restored.written) << restored.report;
  const Dump original = dump(fixture("register.xls")).at("Реестр").at("cells");
  const Dump back = dump(read_file(*restored.path)).at("Реестр").at("cells");
  for (const char* ref : {"A2", "A3", "B2", "F3"})
    EXPECT_EQ(back.at(ref)[1], original.at(ref)[1]) << ref;
}

TEST_F(XlsFixtures, SessionSheetChoiceDropsTheOtherSheetsFindings) {
  TempDir dir;
  Session session(std::make_shared<MemoryVault>(), dir / "data");
  session.add_paths({write_file(dir / "in" / "Реестр.xls", fixture("register.xls"))});
  const std::string id = session.sources.back().file_id;
  session.analyze();
  session.set_sheets(id, {"Реестр", "Справка"});
  for (const Finding& f : session.findings)
    EXPECT_NE(f.sheet, "Скрытый");
  EXPECT_EQ(session.sheet_names(id).size(), 3u);
  EXPECT_EQ(session.sources.back().xls->sheet_names(),
            (std::vector<std::string>{"Реестр", "Справка"}));
  // A refused choice leaves the source as it was.
  EXPECT_EQ(test_support::error_code_of([&] { session.set_sheets(id, {"Нет такого"}); }),
            "sheet-selection");
  EXPECT_EQ(session.sources.back().xls->sheet_names().size(), 2u);
}

TEST_F(XlsFixtures, WorkbookWithAFormulaIsRefusedAtImport) {
  TempDir dir;
  Session session(std::make_shared<MemoryVault>(), dir / "data");
  const auto results =
      session.import_files({write_file(dir / "in" / "formula.xls", fixture("formula.xls"))});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].error.find("В XLS найдены формулы"), std::string::npos);
  EXPECT_TRUE(session.sources.empty());
}

}  // namespace
}  // namespace anonymizer
