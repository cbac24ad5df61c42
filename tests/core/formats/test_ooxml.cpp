/*
 * Checks how an XLSX package is read into a Book, how new cell texts and formulas are written
 * back, and how replaced formula cells are restored. The tests build packages from a common set of
 * parts, often with one part swapped, and look cells up by sheet and reference. The write tests go
 * a full round: load, write, load the result again, then compare it with the input both as cells
 * and as raw zip members. Cells hold offsets into the decoded part texts, so a Book has to be
 * written with the package it came from.
 */
#include "anonymizer/core/formats/xlsx/ooxml.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/xlsx/sheets.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using namespace anonymizer::testing;

using test_support::code_of;

// Returns a reference into book.cells, so the book must outlive it; with a temporary book it would
// dangle. A missing cell throws, which fails the test at once.
const Cell& cell_of(const Book& book, const std::string& sheet, const std::string& ref) {
  for (const Cell& c : book.cells) {
    if (c.sheet == sheet && c.ref == ref) return c;
  }
  throw std::runtime_error("no cell " + sheet + "!" + ref);
}

// A missing member gives a marker and not an empty string, so it cannot be mistaken for a member
// without content.
std::string member(const Bytes& package, const std::string& name) {
  Bytes out;
  if (!read_zip_member(package, name, out)) return "<absent>";
  return out;
}

const std::string kS1 = "Клиенты";

TEST(Ooxml, SheetsAndHiddenSheets) {
  const Book book = load_book(make_package(book_parts()));
  EXPECT_EQ(book.sheet_names,
            (std::vector<std::string>{"Клиенты", "Скрытый", "Префикс", "Без части"}));
  EXPECT_EQ(book.hidden_sheets, (std::set<std::string>{"Скрытый", "Без части"}));
  // The sheet without a part has neither cells nor a fingerprint, but is listed with no cells.
  EXPECT_EQ(book.layout_hashes.size(), 3u);
  EXPECT_FALSE(book.layout_hashes.contains("Без части"));
  const auto refs = sheet_cell_refs(book);
  EXPECT_EQ(refs.at("Без части"), std::vector<std::string>{});
  EXPECT_EQ(refs.at("Префикс"), (std::vector<std::string>{"A1", "A2", "B2"}));
  EXPECT_EQ(refs.at(kS1).size(), 23u);
  EXPECT_EQ(refs.at(kS1).front(), "A1");
  EXPECT_EQ(refs.at(kS1).back(), "C5");
}

TEST(Ooxml, CellKindsAndTexts) {
  const Book book = load_book(make_package(book_parts()));
  struct Case {
    std::string sheet, ref, kind;
    std::u32string text;
  };
  // The text comes from a different place for each kind: the string table for shared, the cell
  // itself for inline, the cached result for formula. So E2 gives 2000 and not C2*2. A number
  // keeps its spelling, as in 12.50.
  const Case cases[] = {
      {kS1, "A1", "shared", U"ФИО"},
      {kS1, "A2", "shared", U"Иванов Иван"},
      {kS1, "B2", "inline", U"+7 999 123-45-67"},
      {kS1, "C2", "number", U"1000"},
      {kS1, "E2", "formula", U"2000"},
      {kS1, "B3", "inline", U"ООО \"Вектор\""},  // t="str": inline without a t span
      {kS1, "C3", "number", U"12.50"},
      {kS1, "E3", "formula", U"Иванов Иван ООО \"Вектор\""},
      {kS1, "A4", "shared", U"ООО Ромашкаромашка"},  // runs and phonetic runs alike
      {kS1, "B4", "shared", U"Иванов &#1048; П"},    // references resolved once
      {kS1, "C4", "number", U"1"},                   // a boolean
      {kS1, "D4", "empty", U""},
      {kS1, "E4", "formula", U"ООО Ромашка Иванов"},
      {kS1, "A5", "inline", U"Петров Пётр"},
      {"Префикс", "A2", "inline", U"ООО Альфа"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet + "!" + c.ref);
    const Cell& cell = cell_of(book, c.sheet, c.ref);
    EXPECT_EQ(cell.kind, c.kind);
    EXPECT_EQ(cell.text, c.text);
  }
  const Cell& a2 = cell_of(book, kS1, "A2");
  EXPECT_EQ(a2.shared_index, 2u);
  EXPECT_EQ(a2.style, "5");
  EXPECT_EQ(a2.cached_kind, "s");
  // Row and column count from zero, so A2 is row 1, column 0.
  EXPECT_EQ(a2.row, 1);
  EXPECT_EQ(a2.col, 0);
  EXPECT_EQ(a2.part.str(), "xl/worksheets/sheet1.xml");
  // t_start marks a text held in a single t element. B3 keeps its value in v, so it has no such
  // range.
  EXPECT_TRUE(cell_of(book, kS1, "B2").t_start.has_value());
  EXPECT_FALSE(cell_of(book, kS1, "B3").t_start.has_value());
  EXPECT_FALSE(cell_of(book, kS1, "A5").t_start.has_value());  // two t elements
  EXPECT_EQ(cell_of(book, "Префикс", "A2").part.str(), "xl/worksheets/sheet3.xml");
}

TEST(Ooxml, FormulasAndSharedFormulas) {
  const Bytes package = make_package(book_parts());
  const Book book = load_book(package);
  // The offsets in a cell count characters of these decoded texts, not bytes of the package; with
  // Cyrillic content the two differ.
  const auto parts = _part_texts(package);
  const std::u32string& sheet = parts.at("xl/worksheets/sheet1.xml");
  // No formula and an empty formula are different results: C2 has no f element and gives nullopt,
  // E4 has one without text and gives an empty string. raw_equals tells whether the formula reads
  // the same in the XML as after decoding. For E3 the XML has &amp; where the text has &, so it is
  // false.
  struct Case {
    std::string ref;
    std::optional<std::u32string> formula;
    bool raw_equals;
    std::optional<std::string> shared_id;
  };
  const Case cases[] = {
      {"E2", U"C2*2", true, std::nullopt},
      {"E3", U"A3&\" \"&B3", false, "0"},  // written with &amp;: never edited in place
      {"E4", U"", false, "0"},             // self-closing: refers to the shared formula
      {"B5", U"SUM(C2:C3)", true, std::nullopt},
      {"C2", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Cell& cell = cell_of(book, kS1, c.ref);
    EXPECT_EQ(cell.formula, c.formula);
    EXPECT_EQ(cell.formula_raw_equals, c.raw_equals);
    EXPECT_EQ(cell.shared_formula_id, c.shared_id);
    if (cell.f_start) {
      EXPECT_EQ(sheet.substr(*cell.f_start, *cell.f_end - *cell.f_start).size() > 0, true);
    }
  }
  EXPECT_FALSE(cell_of(book, kS1, "E4").f_start.has_value());
  // The whole element comes back as written, attributes included. The restore test keeps this text
  // in its records and has it put back in place of the replaced cell.
  EXPECT_EQ(cell_element_text(parts, cell_of(book, kS1, "E2")),
            U"<c r=\"E2\" s=\"4\"><f>C2*2</f><v>2000</v></c>");
}

TEST(Ooxml, SharedStringTable) {
  const Bytes package = make_package(book_parts());
  const Book book = load_book(package);
  // Copied out, because the map returned by _part_texts is gone at the end of this statement.
  const std::u32string strings = _part_texts(package).at("xl/sharedStrings.xml");
  ASSERT_EQ(book.shared.size(), 8u);
  ASSERT_EQ(book.shared.size(), 8u);
  const SharedString& simple = book.shared[2];
  EXPECT_EQ(simple.index, 2u);
  ASSERT_TRUE(simple.simple_start.has_value());
  EXPECT_EQ(strings.substr(*simple.simple_start, *simple.simple_end - *simple.simple_start),
            U"Иванов Иван");
  const SharedString& rich = book.shared[3];
  // Rich text has no single range to replace. inner_start points just behind the item's start tag,
  // at its first run.
  EXPECT_FALSE(rich.simple_start.has_value());
  EXPECT_EQ(strings.substr(rich.inner_start, 6), U"<r><rP");
  // One pass over the references leaves &#1048; as literal text. A second pass would turn it into
  // the letter И and change what the cell says.
  EXPECT_EQ(book.shared[5].text, U"Иванов &#1048; П");
}

TEST(Ooxml, SelfClosingCellNeverTakesTheNextContent) {
  // A2 ends in its own tag. Read as an open element, it would run on to the next end tag and take
  // the value of B2. The cols element also begins with a c and must not be counted as a cell.
  const Parts parts = with_part(
      book_parts(), "xl/worksheets/sheet2.xml",
      worksheet("<row r=\"2\"><c r=\"A2\" s=\"1\"/><c r=\"B2\" t=\"s\"><v>0</v></c>"
                "<c s=\"1\"><v>5</v></c><c r=\"\"/><c r=\"c7\"><v>1</v></c><cols/></row>"));
  const Book book = load_book(make_package(parts));
  EXPECT_EQ(cell_of(book, "Скрытый", "A2").kind, "empty");
  EXPECT_EQ(cell_of(book, "Скрытый", "B2").kind, "shared");
  EXPECT_EQ(cell_of(book, "Скрытый", "B2").text, U"ФИО");
  // Cells without a reference are skipped; a lower-case reference still gives its position.
  EXPECT_EQ(sheet_cell_refs(book).at("Скрытый"), (std::vector<std::string>{"A2", "B2", "c7"}));
  EXPECT_EQ(cell_of(book, "Скрытый", "c7").col, 2);
  EXPECT_EQ(cell_of(book, "Скрытый", "c7").row, 6);
}

TEST(Ooxml, RolesHeaderRowAndLeftLabel) {
  const Book book = load_book(make_package(book_parts()));
  struct Case {
    std::string sheet, ref, role;
    std::u32string header;
    bool header_row;
  };
  // The role of a data cell follows its column header. B2 on the hidden sheet has no header and
  // takes its role from the label to its left. A cell of the header row carries its own text as
  // header and gets the role header, which keeps labels apart from data.
  const Case cases[] = {
      {kS1, "A1", "header", U"ФИО", true},
      {kS1, "C1", "header", U"Сумма", true},
      {kS1, "A2", "id:PERSON", U"ФИО", false},
      {kS1, "B2", "id:PHONE", U"Телефон", false},
      {kS1, "C2", "financial", U"Сумма", false},
      {kS1, "D2", "id:DATE", U"Дата", false},
      {"Префикс", "A2", "id:ORG", U"Контрагент", false},
      {"Префикс", "B2", "unknown", U"", false},  // the label on its left names nothing
      {"Скрытый", "B2", "id:INN", U"", false},   // value next to its label
      {"Скрытый", "A1", "unknown", U"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet + "!" + c.ref);
    const Cell& cell = cell_of(book, c.sheet, c.ref);
    EXPECT_EQ(cell.role, c.role);
    EXPECT_EQ(cell.header.str(), c.header);
    EXPECT_EQ(cell.header_row, c.header_row);
  }
}

TEST(Ooxml, PrefixedPartReadsLikeTheNormalizedOne) {
  const Bytes raw = make_package(book_parts());
  const Bytes normalized = normalize_xlsx(raw);
  // Guards the comparison: if nothing had been normalized, the two books would agree without
  // proving anything.
  EXPECT_NE(normalized, raw);
  const Book a = load_book(raw);
  const Book b = load_book(normalized);
  ASSERT_EQ(a.cells.size(), b.cells.size());
  for (size_t i = 0; i < a.cells.size(); ++i) {
    EXPECT_EQ(a.cells[i].text, b.cells[i].text);
    // Equal offsets show that load_book measures in the normalized text even when the part in the
    // package still has its prefix. Offsets into the raw text would be shifted by the length of
    // the prefixes.
    EXPECT_EQ(a.cells[i].xml_start, b.cells[i].xml_start);
  }
  EXPECT_EQ(a.layout_hashes, b.layout_hashes);
}

TEST(Ooxml, LoadFailures) {
  const Parts base = book_parts();
  struct Case {
    const char* name;
    Bytes package;
    std::string expected;
  };
  const std::string no_book = "xlsx-zip: Файл не является книгой XLSX";
  // Three different causes share the message that this is no workbook, while a bad sheet reference
  // names the sheet and its target. The target ../../../sheet1.xml is resolved from xl: the first
  // step up reaches the package root, and the next two leave it.
  const Case cases[] = {
      {"not a zip", "plain text", no_book},
      {"no workbook", make_package(without_part(base, "xl/workbook.xml")), no_book},
      {"no relationships", make_package(without_part(base, "xl/_rels/workbook.xml.rels")), no_book},
      {"sheet part missing", make_package(without_part(base, "xl/worksheets/sheet2.xml")),
       "xlsx-sheet: Лист «Скрытый» книги Excel ссылается на часть, которой нет: "
       "/xl/worksheets/sheet2.xml"},
      {"sheet part outside the package",
       make_package(with_part(base, "xl/_rels/workbook.xml.rels",
                              "<Relationships><Relationship Id=\"rId1\" Type=\"worksheet\" "
                              "Target=\"../../../sheet1.xml\"/></Relationships>")),
       "xlsx-sheet: Лист «Клиенты» книги Excel ссылается на часть за пределами пакета: "
       "../../../sheet1.xml"},
      {"no sheets",
       make_package(with_part(base, "xl/workbook.xml",
                              "<workbook xmlns=\"" + kMainNs + "\"><sheets/></workbook>")),
       "xlsx-sheet: В Excel не удалось прочитать список листов"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of([&] { load_book(c.package); }), c.expected);
  }
  // A cell naming no string of the table, read as empty, would pass analysis unseen.
  const auto shared_a1 = [&](const std::string& value) {
    std::string sheet = kSheet1;
    const std::string cell = "<c r=\"A1\" t=\"s\"><v>0</v></c>";
    sheet.replace(sheet.find(cell), cell.size(), "<c r=\"A1\" t=\"s\"><v>" + value + "</v></c>");
    return make_package(with_part(base, "xl/worksheets/sheet1.xml", sheet));
  };
  // The table has eight strings, 0 to 7, so 8 is the first index without one. The others are
  // negative, not a number, and too large for 64 bits; the last must not wrap round to a valid
  // index.
  for (const std::string value : {"8", "-1", "x", "99999999999999999999999"}) {
    EXPECT_EQ(code_of([&] { load_book(shared_a1(value)); }),
              "xlsx-sheet: Не удалось прочитать лист Excel: ячейка A1 ссылается на "
              "несуществующую строку общей таблицы строк")
        << value;
  }
  // A document type is refused at import, not first when the copy is written.
  const std::string dtd = "<!DOCTYPE sst [<!ENTITY x \"Иванов\">]>";
  // The name stands in the declaration and the item holds just a reference to it, so rewriting the
  // item would leave the name in the file.
  EXPECT_EQ(code_of([&] {
              load_book(make_package(
                  with_part(base, "xl/sharedStrings.xml", dtd + "<sst><si><t>&x;</t></si></sst>")));
            }),
            "xlsx-dtd: Объявления DTD в книге Excel не поддерживаются");
  // A part that is not UTF-8 is a decoding failure, not a refusal.
  EXPECT_THROW(load_book(make_package(with_part(base, "xl/worksheets/sheet1.xml", "<a>\xff</a>"))),
               Utf8Error);
}

// Stored snapshots hold these fingerprints, so they never change for the same sheet; and a sheet
// of a million rows is fingerprinted like a small one.
TEST(Ooxml, LayoutFingerprintIsStableAndScales) {
  // The digest is written out so that a change in how the hash is computed shows up here. Editing
  // the sample sheet changes it as well.
  EXPECT_EQ(_sheet_layout_hash(utf8_to_u32(kSheet1)),
            "0a38cc9cbe73d175d07cd14a147e7f92f6023afd321e51b114b395acc01c8d5d");
  std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Иванов</t></is></c></row>";
  // Adds 999,999 empty rows, close to the 1,048,576 a sheet can have. Time or stack depth growing
  // too fast with the number of rows would show here as a hang or a crash.
  for (int r = 2; r <= 1'000'000; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"/>";
  const Book book =
      load_book(make_package(with_part(book_parts(), "xl/worksheets/sheet1.xml", worksheet(rows))));
  EXPECT_EQ(book.layout_hashes.size(), 3u);
}

TEST(Ooxml, LayoutFingerprint) {
  const std::string base = kSheet1;
  auto hash_of = [](const std::string& sheet) { return _sheet_layout_hash(utf8_to_u32(sheet)); };
  // Changes the first match only. If the sample text is no longer there, the check names it before
  // replace throws, as npos lies past the end.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string h = hash_of(base);
  struct Case {
    const char* name;
    std::string sheet;
    bool same;
  };
  // New contents leave the hash alone, while style, sizes, merged ranges and cell positions count.
  // The write tests rely on this when they compare layout_hashes, even for cells that turn from a
  // number or a formula into an inline string.
  const Case cases[] = {
      {"a value", replaced("<v>1000</v>", "<v>999999</v>"), true},
      {"an inline text", replaced("<t>Итог</t>", "<t>Всего</t>"), true},
      {"a style", replaced("<c r=\"C2\" s=\"4\">", "<c r=\"C2\" s=\"3\">"), false},
      {"a row height", replaced("ht=\"20\"", "ht=\"21\""), false},
      {"a column width", replaced("width=\"30\"", "width=\"31\""), false},
      {"a merged range", replaced("A7:B7", "A7:C7"), false},
      {"a cell moved", replaced("<c r=\"C5\">", "<c r=\"D5\">"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash_of(c.sheet) == h, c.same);
  }
  // Without sheetData the whole part is hashed.
  const std::string bare = "<worksheet><sheetData/></worksheet>";
  // The expected digest is taken from the UTF-8 bytes, so the 32-bit text has to be encoded again
  // before it is hashed.
  EXPECT_EQ(hash_of(bare), sha256_hex(bare));
}

TEST(Ooxml, PartHashes) {
  const Bytes package = make_package(book_parts());
  // Four names are asked for and three come back: a name that is not in the package is left out
  // without an error.
  const auto hashes =
      part_hashes(package, {"xl/styles.xml", "xl/theme/theme1.xml", "xl/workbook.xml", "xl/x"});
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes.at("xl/styles.xml"), sha256_hex(kStyles));
}

TEST(Ooxml, ApplyEdits) {
  struct Case {
    const char* name;
    std::vector<XmlEdit> edits;
    std::u32string expected;  // empty: refused
  };
  // Offsets refer to the original text and the end is exclusive: X shortens the first half of
  // abcdef to one character, yet Y still takes 3 to 6. At one place the later edit lands in front,
  // so 1 then 2 gives 21. List order therefore matters: a replacement followed by an insertion at
  // its start is accepted, the reverse is refused.
  const Case cases[] = {
      {"replace and insert", {{0, 1, U"A"}, {3, 3, U"+"}}, U"Abc+def"},
      {"touching", {{0, 3, U"X"}, {3, 6, U"Y"}}, U"XY"},
      {"two insertions at one place", {{1, 1, U"1"}, {1, 1, U"2"}}, U"a21bcdef"},
      {"insertion before a replacement", {{2, 4, U"R"}, {2, 2, U"I"}}, U"abIRef"},
      {"overlap", {{0, 3, U"X"}, {2, 4, U"Y"}}, U""},
      {"replacement after an insertion at its start", {{2, 2, U"I"}, {2, 4, U"R"}}, U""},
      {"past the end", {{5, 7, U"X"}}, U""},
      {"reversed", {{3, 2, U"X"}}, U""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_EQ(code_of([&] { _apply_edits(U"abcdef", c.edits); }),
                "xlsx-edit: Не удалось обновить книгу");
    } else {
      EXPECT_EQ(_apply_edits(U"abcdef", c.edits), c.expected);
    }
  }
}

// ---- writing -------------------------------------------------------------------------------

struct Written {
  Bytes package;
  Book book;
  std::string strings;
  std::string sheet1;
};

// The book is loaded from the very bytes that are then changed, so its offsets fit. Loading the
// output again proves for each write that the result can be read.
Written write(const CellUpdates& updates, const CellUpdates& formulas = {}, bool sanitize = false,
              const Parts& parts = book_parts()) {
  const Bytes in = make_package(parts);
  Written w;
  w.package = write_updates(in, load_book(in), updates, formulas, sanitize);
  w.book = load_book(w.package);
  w.strings = member(w.package, "xl/sharedStrings.xml");
  w.sheet1 = member(w.package, "xl/worksheets/sheet1.xml");
  return w;
}

// Every cell not named in `changed` reads as before; every member outside `touched` keeps its
// local record byte for byte.
void expect_only(const Bytes& before, const Written& after, const std::set<CellKey>& changed,
                 const std::set<std::string>& touched) {
  const Book old_book = load_book(before);
  // Cells are compared pair by pair by position, so a lost or added cell has to stop the check
  // here.
  ASSERT_EQ(old_book.cells.size(), after.book.cells.size());
  for (size_t i = 0; i < old_book.cells.size(); ++i) {
    const Cell& a = old_book.cells[i];
    const Cell& b = after.book.cells[i];
    EXPECT_EQ(a.ref, b.ref);
    // The reference was already compared, so a changed cell must still be in its place; its new
    // text is for the caller to check.
    if (changed.contains({a.sheet, a.ref})) continue;
    EXPECT_EQ(a.text, b.text) << a.sheet.str() << "!" << a.ref;
    EXPECT_EQ(a.kind, b.kind) << a.sheet.str() << "!" << a.ref;
    EXPECT_EQ(a.formula, b.formula) << a.sheet.str() << "!" << a.ref;
  }
  const auto old_slices = local_slices(before);
  const auto new_slices = local_slices(after.package);
  ASSERT_EQ(old_slices.size(), new_slices.size());
  for (const auto& [name, slice] : old_slices) {
    // Checked both ways: a member listed as touched that came out identical fails too, so the
    // caller must name exactly the rewritten parts.
    if (touched.contains(name)) {
      EXPECT_NE(new_slices.at(name), slice) << name;
    } else {
      EXPECT_EQ(new_slices.at(name), slice) << name;
    }
  }
  EXPECT_EQ(old_book.layout_hashes, after.book.layout_hashes);
}

const std::string kSheetPart = "xl/worksheets/sheet1.xml";
const std::string kStrings = "xl/sharedStrings.xml";

TEST(OoxmlWrite, SharedStringStrategies) {
  const Bytes before = make_package(book_parts());
  struct Case {
    const char* name;
    CellUpdates updates;
    std::map<std::string, std::u32string> expected;  // ref on sheet 1 -> text
    std::set<std::string> touched;
    std::string strings_has;
    std::string unique_count;
  };
  // A2 and A3 share item 2. If both get the same text, the item is rewritten and the sheet stays
  // untouched. If A2 alone changes, A3 still needs the old item, so the text is appended as item
  // 8, A2 is pointed at it and uniqueCount goes from 8 to 9. In the third case A3 is pointed at
  // the Сумма already in the table, so again one string is added. A leading space needs xml:space,
  // or a program reading the file may drop it.
  const Case cases[] = {
      {"both users of a string change alike: the item is rewritten",
       {{{kS1, "A2"}, U"[[PERSON_001]]"}, {{kS1, "A3"}, U"[[PERSON_001]]"}},
       {{"A2", U"[[PERSON_001]]"}, {"A3", U"[[PERSON_001]]"}},
       {kStrings},
       "<si><t>[[PERSON_001]]</t></si>",
       "uniqueCount=\"8\""},
      {"one user changes: a new string is appended",
       {{{kS1, "A2"}, U"[[PERSON_001]]"}},
       {{"A2", U"[[PERSON_001]]"}, {"A3", U"Иванов Иван"}},
       {kStrings, kSheetPart},
       "<si><t>Дата</t></si><si><t>[[PERSON_001]]</t></si></sst>",
       "uniqueCount=\"9\""},
      {"users change differently; one to an existing text",
       {{{kS1, "A2"}, U" [[PERSON_001]]"}, {{kS1, "A3"}, U"Сумма"}},
       {{"A2", U" [[PERSON_001]]"}, {"A3", U"Сумма"}},
       {kStrings, kSheetPart},
       "<si><t xml:space=\"preserve\"> [[PERSON_001]]</t></si></sst>",
       "uniqueCount=\"9\""},
      {"rich text item rewritten as one plain run",
       {{{kS1, "A4"}, U"[[ORG_001]]"}},
       {{"A4", U"[[ORG_001]]"}},
       {kStrings},
       "<si><t>[[ORG_001]]</t></si>",
       "uniqueCount=\"8\""},
      {"escaping",
       {{{kS1, "B4"}, U"a<b & \"c\""}},
       {{"B4", U"a<b & \"c\""}},
       {kStrings},
       "<si><t>a&lt;b &amp; &quot;c&quot;</t></si>",
       "uniqueCount=\"8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write(c.updates);
    for (const auto& [ref, text] : c.expected)
      EXPECT_EQ(cell_of(w.book, kS1, ref).text, text) << ref;
    std::set<CellKey> changed;
    for (const auto& [key, text] : c.updates)
      changed.insert(key);
    expect_only(before, w, changed, c.touched);
    EXPECT_NE(w.strings.find(c.strings_has), std::string::npos) << w.strings;
    EXPECT_NE(w.strings.find(c.unique_count), std::string::npos);
    EXPECT_NE(w.strings.find("count=\"10\""), std::string::npos);  // count is left alone
  }
}

TEST(OoxmlWrite, RichItemTextMatchesReadBack) {
  // The rich item's other users would change too, so only A4 uses it here.
  const Written w = write({{{kS1, "A4"}, U"[[ORG_001]]"}});
  // Still item 3: A4 goes on pointing at it, so the sheet needs no change.
  EXPECT_EQ(w.book.shared[3].text, U"[[ORG_001]]");
  EXPECT_EQ(w.strings.find("ромашка"), std::string::npos);  // phonetic run dropped
}

TEST(OoxmlWrite, ValueCells) {
  const Bytes before = make_package(book_parts());
  struct Case {
    const char* name;
    std::string ref;
    std::u32string update;
    std::string xml;  // expected text in the sheet part
    std::string kind;
  };
  // The new text goes into the cell itself, so the string table stays untouched. The s attribute
  // is kept and t is set to fit the new content. A formula cell loses its formula even when its
  // value stays: E2 with 2000 becomes a plain number, while E3, whose cached result is text,
  // becomes an inline string.
  const Case cases[] = {
      {"inline string with one t", "B2", U"[[PHONE_001]]",
       "<c r=\"B2\" t=\"inlineStr\"><is><t>[[PHONE_001]]</t></is></c>", "inline"},
      {"inline string with runs", "A5", U"[[PERSON_002]]",
       "<c r=\"A5\" t=\"inlineStr\"><is><t>[[PERSON_002]]</t></is></c>", "inline"},
      {"str result", "B3", U"ООО \"[[ORG_001]]\"",
       "<c r=\"B3\" t=\"inlineStr\"><is><t>ООО &quot;[[ORG_001]]&quot;</t></is></c>", "inline"},
      {"number keeps its style", "C2", U"[[X]]",
       "<c r=\"C2\" s=\"4\" t=\"inlineStr\"><is><t>[[X]]</t></is></c>", "inline"},
      {"empty cell with leading space", "D4", U" x",
       "<c r=\"D4\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> x</t></is></c>",
       "inline"},
      {"formula cell, same value: static number", "E2", U"2000",
       "<c r=\"E2\" s=\"4\"><v>2000</v></c>", "number"},
      {"formula cell, new value: inline string", "E2", U"[[Y]]",
       "<c r=\"E2\" s=\"4\" t=\"inlineStr\"><is><t>[[Y]]</t></is></c>", "inline"},
      {"str formula, same value: inline string", "E3", U"Иванов Иван ООО \"Вектор\"",
       "<c r=\"E3\" t=\"inlineStr\"><is><t>Иванов Иван ООО &quot;Вектор&quot;</t></is></c>",
       "inline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write({{{kS1, c.ref}, c.update}});
    EXPECT_NE(w.sheet1.find(c.xml), std::string::npos) << w.sheet1;
    const Cell& cell = cell_of(w.book, kS1, c.ref);
    EXPECT_EQ(cell.text, c.update);
    EXPECT_EQ(cell.kind, c.kind);
    EXPECT_FALSE(cell.formula.has_value());
    expect_only(before, w, {{kS1, c.ref}}, {kSheetPart});
  }
}

TEST(OoxmlWrite, BooleanFormulaKeepsItsType) {
  const Parts parts =
      with_part(book_parts(), "xl/worksheets/sheet2.xml",
                worksheet("<row r=\"1\"><c r=\"A1\" s=\"2\" t=\"b\"><f>1=1</f><v>1</v></c>"
                          "<c r=\"B1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c></row>"));
  // Both updates repeat the cached value, so just the formula goes. The t attribute has to stay:
  // without b the 1 would read as a number, and without e the text #DIV/0! would stand where a
  // number is expected.
  const Written w =
      write({{{"Скрытый", "A1"}, U"1"}, {{"Скрытый", "B1"}, U"#DIV/0!"}}, {}, false, parts);
  const std::string sheet = member(w.package, "xl/worksheets/sheet2.xml");
  EXPECT_NE(sheet.find("<c r=\"A1\" s=\"2\" t=\"b\"><v>1</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B1\" t=\"e\"><v>#DIV/0!</v></c>"), std::string::npos) << sheet;
}

TEST(OoxmlWrite, FormulaUpdates) {
  const Bytes before = make_package(book_parts());
  // Editable formula: its text changes, its cached value stays.
  Written w = write({}, {{{kS1, "B5"}, U"SUM(C2:C4)&\"<\""}});
  // Inside f the & and < are escaped and the quotes stay, unlike in string texts. The cached
  // 1012.5 is 1000 + 12.50 from C2 and C3, the sum of the old range; it is not calculated again.
  EXPECT_NE(w.sheet1.find("<f>SUM(C2:C4)&amp;\"&lt;\"</f><v>1012.5</v>"), std::string::npos);
  EXPECT_EQ(cell_of(w.book, kS1, "B5").formula, U"SUM(C2:C4)&\"<\"");
  expect_only(before, w, {{kS1, "B5"}}, {kSheetPart});
  // A formula written with references is never edited.
  w = write({}, {{{kS1, "E3"}, U"A3"}});
  // The update is dropped without an error, and with nothing else to write the input comes back
  // byte for byte.
  EXPECT_EQ(w.package, before);
  // A value update replaces the whole formula cell; its formula update is moot.
  w = write({{{kS1, "E2"}, U"[[Z]]"}}, {{{kS1, "E2"}, U"C2*3"}});
  EXPECT_EQ(cell_of(w.book, kS1, "E2").formula, std::nullopt);
  EXPECT_EQ(cell_of(w.book, kS1, "E2").text, U"[[Z]]");
}

TEST(OoxmlWrite, NoEffectiveChangeReturnsTheInput) {
  const Bytes before = make_package(book_parts());
  const Book book = load_book(before);
  // One cell each of the shared, inline and number kinds, and a sheet the book does not have,
  // which is ignored. A formula cell would not fit here: given its own value, it still loses its
  // formula.
  const CellUpdates same = {{{kS1, "A2"}, U"Иванов Иван"},
                            {{kS1, "B2"}, U"+7 999 123-45-67"},
                            {{kS1, "C2"}, U"1000"},
                            {{"Нет листа", "A1"}, U"x"}};
  EXPECT_EQ(write_updates(before, book, same), before);
  EXPECT_EQ(write_updates(before, book, {}), before);
}

TEST(OoxmlWrite, SanitizeUnusedBlanksOnlyOrphans) {
  const Bytes before = make_package(book_parts());
  Written w = write({}, {}, true);
  // The unused item is blanked and not removed. Dropping item 6 would move Дата from 7 to 6, and
  // cells pointing at 7 would lose their string.
  EXPECT_NE(w.strings.find("<si><t></t></si><si><t>Дата</t></si>"), std::string::npos);
  EXPECT_EQ(w.strings.find("Забытый"), std::string::npos);
  EXPECT_EQ(w.book.shared.size(), 8u);
  expect_only(before, w, {}, {kStrings});
  // A string every user moved away from holds personal data no cell shows: blanked as well.
  w = write({{{kS1, "A2"}, U"[[PERSON_001]]"}, {{kS1, "A3"}, U"[[PERSON_002]]"}}, {}, true);
  EXPECT_EQ(w.strings.find("Иванов Иван"), std::string::npos) << w.strings;
  EXPECT_EQ(cell_of(w.book, kS1, "A2").text, U"[[PERSON_001]]");
  EXPECT_EQ(cell_of(w.book, kS1, "A3").text, U"[[PERSON_002]]");
  // Eight strings plus one for each of the two cells: the blanked items keep their places and are
  // still counted.
  EXPECT_NE(w.strings.find("uniqueCount=\"10\""), std::string::npos);
}

TEST(OoxmlWrite, RewrittenItemIsNotReusedForItsOldText) {
  // Item 4 ("Сумма") is rewritten in place for C1; A2 then wants "Сумма" and must not point at
  // the rewritten item.
  const Written w = write({{{kS1, "C1"}, U"Итого"}, {{kS1, "A2"}, U"Сумма"}});
  EXPECT_EQ(cell_of(w.book, kS1, "C1").text, U"Итого");
  EXPECT_EQ(cell_of(w.book, kS1, "A2").text, U"Сумма");
  // A3 still uses item 2, so moving A2 away must leave that item as it was.
  EXPECT_EQ(cell_of(w.book, kS1, "A3").text, U"Иванов Иван");
}

TEST(OoxmlWrite, PrefixedPartIsWrittenNormalized) {
  // Normalized beforehand, so the edit is the one reason for a member to differ from this package.
  const Bytes before = normalize_xlsx(make_package(book_parts()));
  const Book book = load_book(before);
  const Bytes after = write_updates(before, book, {{{"Префикс", "A2"}, U"[[ORG_001]]"}});
  const Book again = load_book(after);
  EXPECT_EQ(cell_of(again, "Префикс", "A2").text, U"[[ORG_001]]");
  EXPECT_NE(member(after, "xl/worksheets/sheet3.xml").find("<t>[[ORG_001]]</t>"),
            std::string::npos);
  const auto a = local_slices(before);
  const auto b = local_slices(after);
  for (const auto& [name, slice] : a) {
    if (name != "xl/worksheets/sheet3.xml") {
      EXPECT_EQ(b.at(name), slice) << name;
    }
  }
}

TEST(OoxmlWrite, Failures) {
  // New strings need the shared string part and its end tag (every index the sheets use is
  // there, so the book itself reads).
  std::string unclosed = "<sst>";
  // Eight items keep the indexes 0 to 7 valid for the cells. Without the end tag of sst there is
  // no place to append a ninth.
  for (int i = 0; i < 8; ++i)
    unclosed += "<si><t>ФИО</t></si>";
  Parts broken = with_part(book_parts(), kStrings, unclosed);
  const Bytes p1 = make_package(broken);
  const Book b1 = load_book(p1);
  const std::string strings_failed = "xlsx-strings: Не удалось обновить книгу";
  // Item 0 has no user that keeps its old text, so it is rewritten in place; B2 is an inline
  // string and changes in the sheet. Nothing is appended.
  EXPECT_EQ(code_of([&] {
              write_updates(p1, b1, {{{kS1, "A1"}, U"x"}, {{kS1, "B2"}, U"ФИО"}});
            }),
            "ok");  // in-place rewrite needs no end tag
  // Item 0 now has further users that keep its text, so the new text would have to be appended,
  // and that fails.
  const Parts two_users = with_part(
      broken, "xl/worksheets/sheet2.xml",
      worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>0</v></c>"
                "</row>"));
  const Bytes p2 = make_package(two_users);
  EXPECT_EQ(code_of([&] {
              write_updates(p2, load_book(p2), {{{"Скрытый", "A1"}, U"[[PERSON_001]]"}});
            }),
            strings_failed);
  // A book that does not belong to the package.
  const Bytes other = make_package(with_part(book_parts(), kSheetPart, worksheet("")));
  EXPECT_EQ(code_of([&] {
              write_updates(other, load_book(make_package(book_parts())),
                            {{{kS1, "E5"}, U"x"}, {{kS1, "C5"}, U"y"}});
            }),
            "xlsx-edit: Не удалось обновить книгу");
}

// ---- formula cells put back ----------------------------------------------------------------

TEST(OoxmlRestore, FormulaCellsComeBack) {
  const Bytes original = make_package(book_parts());
  const Book book = load_book(original);
  // Taken from the original package, because the offsets in book fit its texts and not those of
  // the written copy.
  const auto parts = _part_texts(original);
  // As the renderer does: E3's value replaced, E4 shares its formula and keeps its text.
  const CellUpdates updates = {{{kS1, "E3"}, U"[[PERSON_001]] ООО \"Вектор\""},
                               {{kS1, "E4"}, cell_of(book, kS1, "E4").text},
                               {{kS1, "E2"}, U"2000"}};
  const Bytes written = write_updates(original, book, updates);
  const Book copy = load_book(written);
  // E4 was given its own text and still lost the formula, so its record must bring it back
  // although the texts before and after are equal.
  EXPECT_FALSE(cell_of(copy, kS1, "E4").formula.has_value());

  std::vector<CellRecord> records;
  for (const auto& [key, text] : updates) {
    const Cell& c = cell_of(book, key.first, key.second);
    // A record holds the text before, the text after and the complete original element, from which
    // formula, type and cached value all come back.
    records.push_back(
        {key.first, key.second, c.text, text, "xlsx-formula-cell", cell_element_text(parts, c)});
  }
  // Not marked as a formula cell, so its stub element must not reach the sheet.
  records.push_back({kS1, "A2", U"Иванов Иван", U"[[PERSON_001]]", "", U"<c/>"});
  const Bytes restored = restore_formula_cells(written, records);
  const Book back = load_book(restored);
  ASSERT_EQ(back.cells.size(), book.cells.size());
  for (size_t i = 0; i < book.cells.size(); ++i) {
    EXPECT_EQ(back.cells[i].text, book.cells[i].text) << book.cells[i].ref;
    EXPECT_EQ(back.cells[i].formula, book.cells[i].formula) << book.cells[i].ref;
  }
  // Stricter than comparing cells: the part equals the original byte for byte, attributes and
  // escaping included.
  EXPECT_EQ(member(restored, kSheetPart), kSheet1);
  // Nothing to put back: the input itself.
  EXPECT_EQ(restore_formula_cells(written, {records.back()}), written);
  // A cell edited since is left as it is.
  records[0].anonymized = U"другое";
  records[0].original = U"иное";
  const Book partly = load_book(restore_formula_cells(written, records));
  EXPECT_FALSE(cell_of(partly, kS1, "E2").formula.has_value());
  EXPECT_TRUE(cell_of(partly, kS1, "E3").formula.has_value());
}

}  // namespace
}  // namespace anonymizer
