/*
 * Loads CSV bytes with load_csv and writes them back with dump_csv, checking what the table keeps
 * between the two: encoding, delimiter, line ending, records and one text unit per cell. Files
 * that could not come back as they were read, with an unclosed quote or a lone carriage return,
 * must throw CsvFormatError. Further tables check the helpers for delimiters, column letters and
 * cell references, and the roles that units take from a header row. The last test runs the same
 * path through Session::import_files with real files on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::u32string>>;

// UTF-8 source text in Windows-1251 bytes (test data is Cyrillic and ASCII only).
Bytes cp1251(const std::string& utf8) {
  return encode_text(utf8_to_u32(utf8), "cp1251");
}

// UTF-8 byte order mark. A file that begins with it loads as "utf-8-sig", and that encoding is
// what makes dump_csv write the mark again.
const std::string kBom = "\xEF\xBB\xBF";

// One input with the properties load_csv must detect in it. The record count takes in the header
// and blank records, while line breaks inside quotes add nothing to it.
struct RoundTrip {
  std::string name;
  Bytes bytes;
  std::string encoding;
  std::string delimiter;
  std::string newline;
  size_t records;
};

// The inputs quote just the fields that need it, since dump_csv decides on quotes by content and
// not by how the source had them. The final line break adds no record: the ragged case has seven,
// counting its blank line and the line that holds only "".
std::vector<RoundTrip> round_trips() {
  return {
      {"utf8 semicolon lf", "ФИО;Телефон;ИНН\nИванов Иван;+7 999 123-45-67;7707083893\n", "utf-8",
       ";", "\n", 2},
      {"utf8 bom comma crlf",
       kBom + "Контрагент,Сумма\r\n\"ООО \"\"Ромашка\"\", Москва\",\"1 500,00\"\r\n", "utf-8-sig",
       ",", "\r\n", 2},
      {"cp1251 tab crlf", cp1251("Клиент\tГород\r\nРомашка\tТула\r\nВектор\t\r\n"), "cp1251", "\t",
       "\r\n", 3},
      {"line breaks inside quotes lf", "Назначение;Сумма\n\"Оплата по счёту\n№ 15\";100\n", "utf-8",
       ";", "\n", 2},
      {"line breaks inside quotes crlf",
       "Адрес,Примечание\r\n\"г. Москва,\r\nул. Ленина, 1\nкорп. 2\",\"он сказал \"\"да\"\"\"\r\n",
       "utf-8", ",", "\r\n", 2},
      {"ragged records blank lines and empty fields",
       "a;b;c\n1;;3\n\n\"\"\n;\n  spaced ; x\nonly\n", "utf-8", ";", "\n", 7},
      {"tab delimiter with commas and semicolons in data",
       "Имя\tКомментарий\tЦена\nИванов, Иван\tа; б\t1,5\n", "utf-8", "\t", "\n", 2},
      {"cp1251 semicolon lf with quotes",
       cp1251("Поставщик;ИНН\n\"АО \"\"Вектор\"\"; филиал\";500301234503\n"), "cp1251", ";", "\n",
       2},
      {"utf8 bom tab lf", kBom + "Дата\tСумма\n01.02.2024\t\"10\t20\"\n", "utf-8-sig", "\t", "\n",
       2},
  };
}

TEST(CsvRoundTrip, WritesBackTheSameBytes) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.name);
    const TableFile table = load_csv(c.bytes);
    EXPECT_EQ(table.encoding, c.encoding);
    EXPECT_EQ(table.delimiter, c.delimiter);
    EXPECT_EQ(table.newline, c.newline);
    EXPECT_EQ(table.rows.size(), c.records);
    // Byte equality also covers a bare line feed inside a quoted field of a CRLF file: it is data
    // and is not turned into CRLF.
    EXPECT_EQ(dump_csv(table, table.rows), c.bytes);
  }
}

TEST(CsvParse, FieldsOfTrickyRecords) {
  // A quote opens a quoted field only at the field's start, so "in"side gives inside, while x"y"
  // keeps its quotes. A blank line is a record with no fields, "" is one empty field and a lone
  // semicolon is two. Spaces around a value stay.
  const TableFile table = load_csv("a;b;c\n1;;3\n\n\"\"\n;\n  spaced ; x\n\"in\"side;x\"y\"\n");
  const Rows expected = {
      {U"a", U"b", U"c"},    {U"1", U"", U"3"},      {}, {U""}, {U"", U""},
      {U"  spaced ", U" x"}, {U"inside", U"x\"y\""},
  };
  EXPECT_EQ(table.rows, expected);
}

// Read to the end of the file, a quote that is never closed would come back closed in the
// copy: the file is refused and the line where the quote opens is named.
TEST(CsvParse, UnclosedQuoteIsRefused) {
  for (const auto& [bytes, line] :
       {std::pair<std::string, std::string>{"a;b\n\"open\nto the end", "2"},
        {"\"x\";\"y\n", "1"}}) {
    try {
      load_csv(bytes);
      // Without this a load that returns normally would pass the test unnoticed.
      ADD_FAILURE() << "accepted: " << bytes;
    } catch (const CsvFormatError& e) {
      EXPECT_EQ(std::string(e.what()), "CSV-файл не прочитан: кавычка, открытая в строке " + line +
                                           ", не закрыта до конца файла. Исправьте файл и "
                                           "добавьте его снова.");
    }
  }
}

TEST(CsvParse, CarriageReturnsBeforeLineFeedEndARecord) {
  // The run \r\r\n ends one record and leaves no blank one between the two rows. A carriage return
  // as the very last byte also just ends its record.
  const TableFile table = load_csv("a,b\r\r\nc,d\r\n");
  EXPECT_EQ(table.rows, (Rows{{U"a", U"b"}, {U"c", U"d"}}));
  EXPECT_EQ(load_csv("a,b\r").rows, (Rows{{U"a", U"b"}}));
}

TEST(CsvParse, LoneCarriageReturnIsRefused) {
  // Outside quotes a carriage return must lead to a line feed or to the end of the file. In the
  // second input two of them stand before "c", so the run does not help, even though the file has
  // proper line feeds elsewhere.
  for (const std::string bytes : {"a;b\rc;d\r", "x\na;b\r\rc;d\n"}) {
    try {
      load_csv(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const CsvFormatError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("возврата каретки"), std::string::npos) << message;
    }
  }
  // Inside quotes it is data.
  EXPECT_EQ(load_csv("a,b\n\"a\rb\",c\n").rows, (Rows{{U"a", U"b"}, {U"a\rb", U"c"}}));
}

TEST(CsvParse, OneCrLfAnywhereMakesTheFileCrLf) {
  // The line ending is a property of the whole text, quoted fields included.
  const TableFile table = load_csv("a;b\n\"x\r\ny\";z\n");
  // The only CRLF is inside the quoted field, yet the record ends, read as \n, are written as
  // \r\n. Such a mixed file is the case where the copy differs from the source bytes.
  EXPECT_EQ(table.newline, "\r\n");
  EXPECT_EQ(dump_csv(table, table.rows), "a;b\r\n\"x\r\ny\";z\r\n");
}

TEST(CsvParse, EmptyFileHasNoRecords) {
  // With no text to count in, the delimiter falls back to the comma, and the dump adds no line
  // ending of its own.
  const TableFile table = load_csv("");
  EXPECT_TRUE(table.rows.empty());
  EXPECT_TRUE(table.units.empty());
  EXPECT_EQ(table.delimiter, ",");
  EXPECT_EQ(dump_csv(table, table.rows), "");
}

TEST(CsvDelimiter, Table) {
  // The delimiter with the highest count in the first line wins, with ties going to the semicolon,
  // then the comma, then the tab. In the first row two semicolons beat the three commas, because
  // those are on the second line. The last row works only if \r ends the line: counted over the
  // whole text, two commas would beat one semicolon.
  const std::vector<std::pair<std::u32string, std::string>> cases = {
      {U"ФИО;Телефон;ИНН\nx,y,z,w", ";"},
      {U"a,b;c,d;e\n", ";"},  // two of each: the semicolon first
      {U"a,b\tc\td\n", "\t"},
      {U"a,b\tc\n", ","},  // the comma before the tab
      {U"Имя\n", ","},     // one column
      {U"", ","},
      {U"\"a;b;c\",d\n", ";"},   // quoted fields count too
      {U"a,b\u2028c;d;e", ","},  // the first line ends at any line boundary
      {U"a;b\rc,d,e", ";"},
  };
  for (const auto& [text, delimiter] : cases) {
    EXPECT_EQ(_delimiter(text), delimiter) << u32_to_utf8(text);
  }
}

TEST(CsvDump, QuotesOnlyWhatNeedsIt) {
  TableFile comma;
  comma.encoding = "utf-8";
  comma.newline = "\r\n";
  comma.delimiter = ",";
  TableFile semicolon = comma;
  semicolon.delimiter = ";";
  semicolon.newline = "\n";
  // The same rows go out with both delimiters. "Иванов, Иван" needs quotes only where the comma
  // separates fields, while quotes, \r and \n inside a value need them in both. A single empty
  // field is written as "" so that it does not read back as the blank line of an empty record.
  const Rows rows = {{U"Иванов, Иван", U"сказал \"да\""}, {U""}, {}, {U"a\rb", U"c\nd"}};
  EXPECT_EQ(dump_csv(comma, rows),
            "\"Иванов, Иван\",\"сказал \"\"да\"\"\"\r\n\"\"\r\n\r\n\"a\rb\",\"c\nd\"\r\n");
  EXPECT_EQ(dump_csv(semicolon, rows),
            "Иванов, Иван;\"сказал \"\"да\"\"\"\n\"\"\n\n\"a\rb\";\"c\nd\"\n");
}

TEST(CsvDump, KeepsEncodingAndByteOrderMark) {
  const TableFile bom = load_csv(kBom + "Имя\n");
  EXPECT_EQ(dump_csv(bom, {{U"Пётр"}}), kBom + "Пётр\n");
  const TableFile win = load_csv(cp1251("Имя\n"));
  EXPECT_EQ(dump_csv(win, {{U"Пётр"}}), cp1251("Пётр\n"));
  // A character the file's encoding lacks makes the dump throw, so no substitute gets into the
  // copy silently.
  EXPECT_THROW(dump_csv(win, {{U"日本"}}), TextCodecError);
}

TEST(ColumnLetter, Table) {
  // Letters count from A with no zero digit, so AA follows Z. One and two letters name 26 + 676 =
  // 702 columns, indexes 0 to 701, and 702 is therefore AAA. XFD is the last column of an XLSX
  // sheet.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "A"},   {1, "B"},   {25, "Z"},   {26, "AA"},   {27, "AB"},
      {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"},
  };
  for (const auto& [index, letters] : cases)
    EXPECT_EQ(column_letter(index), letters) << index;
}

// A returned copy's cells are found by their references: only what column_letter and a row
// number write names a cell.
TEST(CellPosition, ReadsWhatColumnLetterWritesAndNothingElse) {
  // Indexes start at zero and references at one, and the result is row first: AA10 reads as row 9,
  // column 26. The largest values are the last row and column of an XLSX sheet.
  for (const size_t col : {0, 1, 25, 26, 701, 702, 16383}) {
    for (const size_t row : {0, 8, 9, 99, 1048575}) {
      const std::string ref = column_letter(static_cast<int>(col)) + std::to_string(row + 1);
      EXPECT_EQ(cell_position(ref), std::make_pair(row, col)) << ref;
    }
  }
  // The last two have the right shape, letters and then digits, and are refused for their length
  // alone. A leading zero is refused because column_letter with a row number would never write it.
  for (const char* ref : {"", "A", "1", "A0", "A01", "a1", "1A", "A1B", "A 1", "A-1", "Ж1",
                          "AAAAAAAA1", "A9999999999999999999"}) {
    EXPECT_EQ(cell_position(ref), std::nullopt) << ref;
  }
}

TEST(CsvUnits, RolesHeadersAndReferences) {
  const TableFile table = load_csv(
      // Spreadsheets export a title line with the delimiters of the empty cells.
      "Реестр платежей;;;\n"
      "ФИО;ИНН;Сумма;Комментарий\n"
      "\"Иванов\nИван\";7707083893;100;Петров\n"
      "\n"
      "Петров Пётр;500301234503\n");
  ASSERT_EQ(table.rows.size(), 5u);
  struct Expect {
    std::string ref;
    int row, col;
    std::u32string text;
    std::string role;
    std::u32string header;
    bool header_row;
  };
  // The header row is the second record, and its roles also reach the title line above it. A role
  // comes from the column and not from the value: "Петров" under the comment header stays unknown.
  // The rows here start at zero, so A3 has row 2.
  const std::vector<Expect> expected = {
      {"A1", 0, 0, U"Реестр платежей", "id:PERSON", U"ФИО", false},
      {"B1", 0, 1, U"", "id:INN", U"ИНН", false},
      {"C1", 0, 2, U"", "financial", U"Сумма", false},
      {"D1", 0, 3, U"", "unknown", U"Комментарий", false},
      {"A2", 1, 0, U"ФИО", "header", U"", true},
      {"B2", 1, 1, U"ИНН", "header", U"", true},
      {"C2", 1, 2, U"Сумма", "header", U"", true},
      {"D2", 1, 3, U"Комментарий", "header", U"", true},
      {"A3", 2, 0, U"Иванов\nИван", "id:PERSON", U"ФИО", false},
      {"B3", 2, 1, U"7707083893", "id:INN", U"ИНН", false},
      {"C3", 2, 2, U"100", "financial", U"Сумма", false},
      {"D3", 2, 3, U"Петров", "unknown", U"Комментарий", false},
      // The quoted line break does not count: references count records. The blank record
      // has no units.
      {"A5", 4, 0, U"Петров Пётр", "id:PERSON", U"ФИО", false},
      {"B5", 4, 1, U"500301234503", "id:INN", U"ИНН", false},
  };
  // Fourteen units: four for each of the first three records, none for the blank one and two for
  // the last. The empty cells of the title line have units too, and a short record is not padded
  // to the header's width.
  ASSERT_EQ(table.units.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const TextUnit& u = table.units[i];
    const Expect& e = expected[i];
    SCOPED_TRACE(e.ref);
    EXPECT_EQ(u.sheet, "");
    EXPECT_EQ(u.ref, e.ref);
    EXPECT_EQ(u.row, e.row);
    EXPECT_EQ(u.col, e.col);
    EXPECT_EQ(u.text, e.text);
    EXPECT_EQ(u.role, e.role);
    EXPECT_EQ(u.header, e.header);
    EXPECT_EQ(u.header_row, e.header_row);
    EXPECT_FALSE(u.formula.has_value());
  }
}

TEST(CsvUnits, ColumnsBeyondTheHeaderHaveNoRole) {
  const TableFile table = load_csv("ИНН,Телефон\n7707083893,89991234567,лишнее\n");
  // Two header cells and three data cells. C2 has no title above it, so it must not borrow the
  // role of the column beside it.
  ASSERT_EQ(table.units.size(), 5u);
  EXPECT_EQ(table.units[4].ref, "C2");
  EXPECT_EQ(table.units[4].role, "unknown");
  EXPECT_EQ(table.units[4].header, U"");
}

TEST(CsvUnits, AllNumericFileHasNoHeaderRow) {
  // "200,50" counts as a number here and is not split, as the semicolon is the delimiter. With no
  // header row there are no titles to take roles from.
  const TableFile table = load_csv("1;100;2024\n2;200,50;2025\n");
  ASSERT_EQ(table.units.size(), 6u);
  for (const TextUnit& u : table.units) {
    EXPECT_EQ(u.role, "unknown") << u.ref;
    EXPECT_FALSE(u.header_row) << u.ref;
    EXPECT_EQ(u.header, U"") << u.ref;
  }
}

// Gives each test a directory of its own under the system's temporary one. The process id in the
// name keeps test processes running at the same time from deleting each other's files.
class CsvImport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("csv-import-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    // Binary mode keeps the line endings as given. The unnamed stream is closed at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(CsvImport, SourceTakesEncodingAndNewlineFromTheTable) {
  Session session(std::make_shared<MemoryVault>(), dir_ / "data");
  const auto good = write("реестр.csv", cp1251("ФИО;ИНН\r\nИванов;7707083893\r\n"));
  const auto bad = write("old-mac.CSV", "ФИО;ИНН\rИванов;7707083893\r");
  // A refused file does not stop the import: results follow the order of the paths, and only the
  // good file becomes a source. The error about carriage returns shows that the upper-case
  // extension was read as CSV too.
  const auto results = session.import_files({good, bad});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "ready");
  EXPECT_EQ(results[1].status, "error");
  EXPECT_NE(results[1].error.find("возврата каретки"), std::string::npos) << results[1].error;
  ASSERT_EQ(session.sources.size(), 1u);
  const Source& s = session.sources[0];
  EXPECT_EQ(kind_name(s.kind), "csv");
  EXPECT_EQ(s.encoding, "cp1251");
  EXPECT_EQ(s.newline, "\r\n");
  ASSERT_TRUE(s.table);
  EXPECT_EQ(s.table->delimiter, ";");
  EXPECT_EQ(s.table->units.size(), 4u);
  // The source keeps the bytes it was read from next to the parsed table, and the two must agree.
  EXPECT_EQ(dump_csv(*s.table, s.table->rows), s.raw);
}

}  // namespace
}  // namespace anonymizer
