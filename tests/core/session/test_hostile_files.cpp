// Files made to hurt: counts and sizes declared far beyond what the bytes hold, structures that
// repeat or nest without end, decompression bombs. Each goes through the command-line program as
// a user would run it (findings, anonymize, restore); each must be handled or refused with a
// clear Russian message within 1 GB of memory and 30 seconds, leaving nothing in the output or
// data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/package/little_endian.hpp"
#include "docx_support.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing::body;
using testing::kMainNs;
using testing::kRelNs;
using testing::make_package;
using testing::para;

// ---- legacy workbooks: a BIFF8 stream put into a compound file an office program wrote ----

std::string record(uint16_t type, const std::string& data) {
  std::string out;
  le::add16(out, type);
  le::add16(out, static_cast<uint16_t>(data.size()));
  return out + data;
}

std::string bof(uint16_t kind) {
  std::string d;
  le::add16(d, 0x0600);
  le::add16(d, kind);
  le::add16(d, 0x0DBB);
  le::add16(d, 0x07CC);
  le::add32(d, 0);
  le::add32(d, 0x0006);
  return record(0x0809, d);
}

std::string eof() {
  return record(0x000A, "");
}

// BOUNDSHEET with a six-letter name, so that every one has the same length.
std::string bound_sheet(uint32_t pos, size_t n) {
  std::string d;
  le::add32(d, pos);
  d += '\0';  // visible
  d += '\0';  // worksheet
  char name[8];
  std::snprintf(name, sizeof name, "S%05zu", n % 100000);
  d += static_cast<char>(6);
  d += '\0';  // one byte a character
  d += name;
  return record(0x0085, d);
}

std::string cell_head(uint16_t row, uint16_t col) {
  std::string d;
  le::add16(d, row);
  le::add16(d, col);
  le::add16(d, 0x0F);
  return d;
}

std::string number(uint16_t row, uint16_t col, double v) {
  std::string d = cell_head(row, col);
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i)
    d += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return record(0x0203, d);
}

std::string label_sst(uint16_t row, uint16_t col, uint32_t index) {
  std::string d = cell_head(row, col);
  le::add32(d, index);
  return record(0x00FD, d);
}

// One string of the given one-byte text, with the counts the table declares.
std::string sst(const std::string& text, uint32_t total, uint32_t unique) {
  std::string d;
  le::add32(d, total);
  le::add32(d, unique);
  le::add16(d, static_cast<uint16_t>(text.size()));
  d += '\0';
  return record(0x00FC, d + text);
}

// A workbook stream: globals (with `extra` records before their end), then the sheets, each
// named by a BOUNDSHEET at its own position or, with `one_position`, all at the first.
std::string workbook(const std::vector<std::string>& sheets, const std::string& extra = "",
                     size_t declared = 0, bool one_position = false) {
  const size_t count = declared ? declared : sheets.size();
  const size_t globals =
      bof(5).size() + count * bound_sheet(0, 0).size() + extra.size() + eof().size();
  std::string head = bof(5);
  size_t at = globals;
  for (size_t n = 0; n < count; ++n) {
    head += bound_sheet(static_cast<uint32_t>(at), n);
    if (!one_position && n < sheets.size()) at += sheets[n].size();
  }
  head += extra + eof();
  for (const std::string& s : sheets)
    head += s;
  return head;
}

std::string sheet(const std::string& cells) {
  return bof(0x10) + cells + eof();
}

Bytes xls_with(const std::string& stream) {
  CompoundFile file = read_compound(read_file(fs::path(FIXTURES_DIR) / "xls" / "private.xls"));
  const auto at = file.top_level(u"Workbook");
  file.entries[*at].data = stream;
  return write_compound(file);
}

Bytes tall_sheets() {  // 2 000 sheets, each one cell at the last row and column
  std::vector<std::string> sheets(2000, sheet(number(65535, 255, 1)));
  return xls_with(workbook(sheets));
}

Bytes sheets_at_one_position() {  // 65 536 sheets naming one sheet of 20 000 cells
  std::string cells;
  for (uint16_t r = 0; r < 20000; ++r)
    cells += number(r, 0, r);
  return xls_with(workbook({sheet(cells)}, "", 65536, true));
}

Bytes shared_string_bomb() {  // one 8 000-character string named by 70 000 cells
  std::string cells;
  for (uint32_t n = 0; n < 70000; ++n)
    cells += label_sst(static_cast<uint16_t>(n / 200), static_cast<uint16_t>(n % 200), 0);
  return xls_with(workbook({sheet(cells)}, sst(std::string(8000, 'x'), 70000, 1)));
}

Bytes string_count_bomb() {  // a string table declaring four billion strings
  return xls_with(workbook({sheet(label_sst(0, 0, 0))}, sst("Ivanov", 0xFFFFFFFF, 0xFFFFFFFF)));
}

// ---- packages ----

Bytes docx(const std::string& document) {
  return make_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
}

// The member's uncompressed size, as its local and central headers declare it, set to `size`.
Bytes declaring(Bytes package, const std::string& member, uint32_t size) {
  for (const std::string& sig : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
    const size_t name_at = sig[2] == 3 ? 30 : 46;
    const size_t size_at = sig[2] == 3 ? 22 : 24;
    for (size_t at = package.find(sig); at != Bytes::npos; at = package.find(sig, at + 4)) {
      if (package.compare(at + name_at, member.size(), member) != 0) continue;
      for (int i = 0; i < 4; ++i)
        package[at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  }
  return package;
}

Bytes declared_huge_member() {
  return declaring(docx(body(para({"Иванов Иван Иванович"}))), "word/document.xml", 0xF0000000u);
}

Bytes inflation_bomb() {  // 200 MB of spaces in the document part, a few hundred KB packed
  return docx(body(para({"Иванов"})) + std::string(200u << 20, ' '));
}

Bytes deep_nesting() {  // 200 000 elements one inside the other
  std::string inner;
  for (int i = 0; i < 200000; ++i)
    inner += "<w:sdt>";
  for (int i = 0; i < 200000; ++i)
    inner += "</w:sdt>";
  return docx(body(para({"Иванов Иван Иванович"}) + inner));
}

std::string workbook_xml(size_t sheets) {
  std::string list;
  for (size_t n = 0; n < sheets; ++n)
    list += "<sheet name=\"L" + std::to_string(n) + "\" sheetId=\"" + std::to_string(n + 1) +
            "\" r:id=\"rId1\"/>";
  return "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs + "\"><sheets>" + list +
         "</sheets></workbook>";
}

const std::string kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "</Relationships>";

Bytes xlsx(size_t sheets, const std::string& rows, const std::string& strings) {
  return make_package({{"[Content_Types].xml", "<Types/>"},
                       {"xl/workbook.xml", workbook_xml(sheets)},
                       {"xl/_rels/workbook.xml.rels", kRels},
                       {"xl/worksheets/sheet1.xml", testing::worksheet(rows)},
                       {"xl/sharedStrings.xml", strings}});
}

std::string row_of_cells(size_t count) {
  std::string out;
  for (size_t n = 0; n < count; ++n) {
    out += "<row r=\"" + std::to_string(n + 1) + "\"><c r=\"A" + std::to_string(n + 1) +
           "\" t=\"s\"><v>0</v></c></row>";
  }
  return out;
}

Bytes sheets_naming_one_part() {  // 10 000 sheets, one part of 20 000 rows
  return xlsx(10000, row_of_cells(20000),
              testing::shared_strings("<si><t>Иванов</t></si>", 20000, 1));
}

Bytes xlsx_shared_string_bomb() {  // one 8 000-character string named by 20 000 cells
  return xlsx(1, row_of_cells(20000),
              testing::shared_strings("<si><t>" + std::string(8000, 'x') + "</t></si>", 20000, 1));
}

Bytes huge_dimensions() {  // cells at the far corner of the largest sheet there is
  return xlsx(1, "<row r=\"1048576\"><c r=\"XFD1048576\" t=\"s\"><v>0</v></c></row>",
              testing::shared_strings("<si><t>Иванов Иван Иванович</t></si>", 1, 1));
}

// ---- the runs ----

struct CliRun {
  int status = -1;
  std::string err;
  long peak_mb = 0;
  bool in_time = true;
};

// The program's own peak memory is measured by GNU time: the shell between would report the
// test's own size, which it has when it forks.
CliRun run(const std::string& args, const fs::path& scratch) {
  const auto started = std::chrono::steady_clock::now();
  const auto err = scratch / "stderr";
  const auto peak = scratch / "peak";
  const std::string command = "/usr/bin/time -f %M -o '" + peak.string() +
                              "' timeout -s KILL 30 '" + std::string(CLI_PATH) + "' " + args +
                              " > /dev/null 2> '" + err.string() + "' < /dev/null";
  CliRun r;
  const int status = std::system(command.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.in_time = std::chrono::steady_clock::now() - started < std::chrono::seconds(30);
  r.err = read_file(err);
  const std::string kb = read_file(peak);
  // GNU time writes a line about the exit status before the figure when the command fails.
  r.peak_mb = std::atol(kb.substr(kb.find_last_of('\n', kb.size() - 2) + 1).c_str()) / 1024;
  return r;
}

struct Case {
  const char* name;
  const char* file;
  std::function<Bytes()> make;
  bool refused;       // import refuses it (otherwise it is read and anonymized)
  const char* words;  // in the refusal
};

TEST(HostileFiles, AreHandledOrRefusedWithinBoundsAndLeaveNothing) {
  const std::vector<Case> cases = {
      {"tall sheets", "Высокие.xls", tall_sheets, false, ""},
      {"sheets at one position", "Листы.xls", sheets_at_one_position, true,
       "Файл Листы.xls слишком велик или повреждён: несколько листов книги XLS указывают на одни "
       "и те же записи"},
      {"XLS shared-string bomb", "Строки.xls", shared_string_bomb, true,
       "Файл Строки.xls слишком велик или повреждён: в ячейках книги XLS больше 64 миллионов "
       "знаков"},
      {"four billion strings declared", "Счёт.xls", string_count_bomb, false, ""},
      {"member declaring 3.75 GB", "Объявлено.docx", declared_huge_member, true,
       "Файл Объявлено.docx слишком велик или повреждён"},
      {"inflation bomb", "Бомба.docx", inflation_bomb, true,
       "Файл Бомба.docx слишком велик или повреждён: его текстовые части вместе больше 128 МБ"},
      {"deep nesting", "Глубина.docx", deep_nesting, true,
       "Файл Глубина.docx слишком велик или повреждён: в части word/document.xml больше 1000 "
       "уровней вложенности элементов"},
      {"sheets naming one part", "Части.xlsx", sheets_naming_one_part, true,
       "два листа ссылаются на одну часть"},
      {"XLSX shared-string bomb", "Строки.xlsx", xlsx_shared_string_bomb, true,
       "Файл Строки.xlsx слишком велик или повреждён: в ячейках книги Excel больше 64 миллионов "
       "знаков"},
      {"far corner", "Угол.xlsx", huge_dimensions, false, ""},
  };
  // HOSTILE_FILES_DIR keeps the files, for the fuzzers' seeds.
  const char* keep = std::getenv("HOSTILE_FILES_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = write_file(dir / "in" / c.file, c.make());
    if (keep) fs::copy_file(file, fs::path(keep) / c.file, fs::copy_options::overwrite_existing);
    const std::string data = "--memory-vault --data-dir '" + (dir / "data").string() + "' ";
    const std::string quoted = "'" + file.string() + "'";

    const CliRun findings = run(data + "findings " + quoted, dir.path());
    EXPECT_TRUE(findings.in_time);
    EXPECT_LT(findings.peak_mb, 1024);
    const CliRun copy =
        run(data + "anonymize --yes --out '" + (dir / "out").string() + "' " + quoted, dir.path());
    EXPECT_TRUE(copy.in_time);
    EXPECT_LT(copy.peak_mb, 1024);
    if (c.refused) {
      EXPECT_NE(findings.status, 0);
      EXPECT_NE(findings.err.find(c.words), std::string::npos) << findings.err;
      EXPECT_NE(copy.status, 0);
      EXPECT_NE(copy.err.find(c.words), std::string::npos) << copy.err;
      EXPECT_TRUE(test_support::listing(dir / "out").empty());
      // No operation was begun: no staging, journal, dictionary or registry entry.
      for (const std::string& name : test_support::listing(dir / "data"))
        EXPECT_EQ(name, ".operation.lock");
    } else {
      EXPECT_EQ(findings.status, 0) << findings.err;
      EXPECT_EQ(copy.status, 0) << copy.err;
    }
    for (const CliRun* r : {&findings, &copy}) {
      EXPECT_EQ(r->err.find("std::"), std::string::npos) << r->err;
      EXPECT_EQ(r->err.find("bad_alloc"), std::string::npos) << r->err;
    }
    // As a returned copy it is no copy of any operation: refused, and nothing written.
    const CliRun restore =
        run(data + "restore --out '" + (dir / "back").string() + "' " + quoted, dir.path());
    EXPECT_TRUE(restore.in_time);
    EXPECT_LT(restore.peak_mb, 1024);
    EXPECT_NE(restore.status, 0);
    EXPECT_TRUE(test_support::listing(dir / "back").empty());
  }
}

}  // namespace
}  // namespace anonymizer
