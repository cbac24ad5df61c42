/*
 * Fixes the results expected when numbers in tables and workbooks are scaled by a factor the user
 * types. The first half works on plain text: a factor is parsed and range-checked, a cell text is
 * read as a number, and the two are multiplied in decimal with 40 significant digits. Separate
 * rules then decide which table units may be scaled and group those by column for display. The
 * workbook half builds a package in memory, loads the book, derives number formats from that same
 * package and book, and uses them to choose cells. New values go back into the package bytes,
 * which are read again to check the result.
 */
#include "anonymizer/core/formats/xlsx/scaling.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using namespace anonymizer::testing;

using test_support::code_of;

// The text that code_of gives for a refused factor, with the error code before the colon and the
// message after it. A call that does not fail gives "ok" instead. Two tests compare against this
// constant, so the wording and the limits in it must change together.
const std::string kFactorError =
    "factor: Введите коэффициент от 0,000001 до 1 000 000, например 1,5.";

// The range is inclusive at both ends and checked on the exact value: 1000000.000 passes with its
// trailing zeros kept, while 1000000.0001 is refused. Outer spaces are dropped and a comma counts
// as the decimal point, but a space inside, as in "1 000", is refused, although cell texts may
// contain one.
TEST(Scaling, FactorValue) {
  struct Case {
    std::u32string text;
    std::string plain;  // empty: refused
  };
  const Case cases[] = {
      {U"1,5", "1.5"},
      {U"0.000001", "0.000001"},
      {U"1000000", "1000000"},
      {U" 2 ", "2"},
      {U"1e3", "1000"},
      {U"1000000.000", "1000000.000"},
      {U"0", ""},
      {U"0.0000009", ""},
      {U"1000001", ""},
      {U"1000000.0001", ""},
      {U"1 000", ""},
      {U"abc", ""},
      {U"-1", ""},
      {U"", ""},
      {U"NaN", ""},
      {U"1e99999999999", ""},
      {U"1,5,0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u32_to_utf8(c.text));
    if (c.plain.empty()) {
      // Every refusal gives the same code and message, whether the text is empty, malformed, out
      // of range or has a huge exponent, so a caller has one error to show.
      EXPECT_EQ(code_of([&] { factor_value(c.text); }), kFactorError);
    } else {
      EXPECT_EQ(to_plain(factor_value(c.text)), c.plain);
    }
  }
}

// Cell texts are read more loosely than factors in grouping, since ordinary, no-break and narrow
// no-break spaces may separate thousands. Limits still apply: 1e100 is read and 1e101 is not, and
// a text of 129 characters is refused. Zero escapes the exponent limit, so "0e500" is simply 0.
TEST(Scaling, Numeric) {
  struct Case {
    std::u32string text;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {U"1 234,56", "1234.56"},
      {U"1\u00A0000\u202F000", "1000000"},
      {U"-12.50", "-12.50"},
      {U"+.5", "0.5"},
      {U"5.", "5"},
      {U"1e100", "1" + std::string(100, '0')},
      {U"0e500", "0"},
      {U"\u0661\u0662", "12"},  // digits of another script
      {U"1,234.56", std::nullopt},
      {U"12%", std::nullopt},
      {U"1e101", std::nullopt},
      {U"1e-101", std::nullopt},
      {U"", std::nullopt},
      {U"-", std::nullopt},
      {U"1 2\t3", std::nullopt},  // a tab is not a thousands separator
      {std::u32string(129, U'1'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u32_to_utf8(c.text));
    const auto value = numeric(c.text);
    EXPECT_EQ(value.has_value(), c.plain.has_value());
    // Both sides are tested before they are dereferenced because the check above is an EXPECT and
    // lets the loop run on after a mismatch.
    if (value && c.plain) {
      EXPECT_EQ(to_plain(*value), *c.plain);
    }
  }
  EXPECT_TRUE(numeric(U"0." + std::u32string(99, U'0') + U"1").has_value());  // 1e-100, 102 long
}

// Products are written in plain notation with trailing fraction zeros removed: 12,50 times 2 gives
// 25, not 25.00. A factor of 1 still rounds to 40 digits, which is how the rounding cases isolate
// that step. For example, 41 nines round up to a 1 followed by 41 zeros.
TEST(Scaling, MultipliedExactlyWithFortyDigits) {
  struct Case {
    std::u32string text;
    std::u32string factor;
    std::optional<std::string> expected;
  };
  const std::string z38(38, '0');
  const Case cases[] = {
      {U"12,50", U"2", "25"},
      {U"1 000", U"1,5", "1500"},
      {U"0,1", U"3", "0.3"},
      {U"-3", U"0,5", "-1.5"},
      {U"0,00", U"1,5", "0"},
      {U"1000", U"0.000001", "0.001"},
      // Half to even at the 41st digit; a 5 followed by more digits rounds up.
      {utf8_to_u32("1" + z38 + "05"), U"1", "1" + z38 + "00"},
      {utf8_to_u32("1" + z38 + "15"), U"1", "1" + z38 + "20"},
      {utf8_to_u32("1" + z38 + "25"), U"1", "1" + z38 + "20"},
      {utf8_to_u32("1" + z38 + "251"), U"1", "1" + z38 + "300"},
      {utf8_to_u32(std::string(41, '9')), U"1", "1" + std::string(41, '0')},
      // 50 digits keep 40 significant ones and are padded to their magnitude.
      {U"12345678901234567890123456789012345678901234567890", U"1,5",
       "18518518351851851835185185183518518518350000000000"},
      {U"1e-100", U"0.000001", "0." + std::string(105, '0') + "1"},
      {U"текст", U"2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u32_to_utf8(c.text) + " * " + u32_to_utf8(c.factor));
    const auto product = multiplied(c.text, c.factor);
    // ASSERT rather than EXPECT, because a product without an expected value would make the
    // dereference below undefined.
    ASSERT_EQ(product.has_value(), c.expected.has_value());
    if (product) {
      EXPECT_EQ(u32_to_utf8(*product), *c.expected);
    }
  }
  // The upper limit applies to the product, not just to the input: 1e100 is accepted as a number
  // and survives a factor of 1, but doubling it overflows. There is no matching lower limit here,
  // as the 1e-106 case above shows.
  EXPECT_EQ(code_of([] { multiplied(U"1e100", U"2"); }),
            "factor-overflow: Число после умножения слишком велико.");
  EXPECT_EQ(code_of([] { multiplied(U"1e100", U"1"); }), "ok");
  EXPECT_EQ(code_of([] { multiplied(U"5", U"0"); }), kFactorError);
  EXPECT_FALSE(multiplied(U"x", U"0").has_value());  // not a number: the factor is not read
}

// Role and text decide together. Ten digits with an unknown role are held back even with spaces
// around them, while the "financial" role lets the same digits through, and eight digits pass with
// an unknown role. An identifier or name role, a header row, a percent sign or a formula excludes
// a unit even if its text looks numeric.
TEST(Scaling, SharedRulesForTableUnits) {
  struct Case {
    const char* name;
    TextUnit unit;
    bool eligible;
  };
  auto unit = [](std::u32string text, std::string role, bool header_row = false) {
    TextUnit u;
    u.text = std::move(text);
    u.role = std::move(role);
    u.header_row = header_row;
    return u;
  };
  TextUnit with_formula = unit(U"5", "unknown");
  with_formula.formula = U"A1";
  const Case cases[] = {
      {"plain number", unit(U"1 500,25", "unknown"), true},
      {"financial", unit(U"100", "financial"), true},
      {"ten digits, unknown role", unit(U" 1234567890 ", "unknown"), false},
      {"ten digits, financial role", unit(U"1234567890", "financial"), true},
      {"eight digits", unit(U"12345678", "unknown"), true},
      {"identifier role", unit(U"7707083893", "id:INN"), false},
      {"name role", unit(U"5", "name"), false},
      {"header row", unit(U"2024", "header", true), false},
      {"percent", unit(U"12%", "financial"), false},
      {"formula", with_formula, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eligible(c.unit), c.eligible);
  }
}

// Columns come out in ascending order, and only those with at least one eligible unit appear, so
// the identifier column 0 is missing. The count covers eligible units alone: column 1 holds "10"
// and "x" and reports 1. A title can also come from the unit's own header, as for column 3, which
// has no header-row unit.
TEST(Scaling, TableColumns) {
  auto unit = [](int col, std::u32string text, std::string role, std::u32string header,
                 bool header_row) {
    TextUnit u;
    u.col = col;
    u.text = std::move(text);
    u.role = std::move(role);
    u.header = std::move(header);
    u.header_row = header_row;
    return u;
  };
  const std::vector<TextUnit> units = {
      unit(0, U"ИНН", "header", U"", true),
      unit(1, U"Сумма", "header", U"", true),
      unit(2, U"", "header", U"", true),
      unit(0, U"7707083893", "id:INN", U"ИНН", false),
      unit(1, U"10", "financial", U"Сумма", false),
      unit(2, U"3", "unknown", U"", false),
      unit(1, U"x", "financial", U"Сумма", false),
      unit(3, U"4", "unknown", U"Кол", false),
  };
  const auto cols = columns(units);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].col, 1);
  EXPECT_EQ(cols[0].header, U"Сумма");
  EXPECT_EQ(cols[0].count, 1);
  EXPECT_TRUE(cols[0].recommended);
  EXPECT_EQ(cols[1].col, 2);
  EXPECT_EQ(cols[1].header, U"");  // an empty header-row text does not replace the title
  EXPECT_FALSE(cols[1].recommended);
  EXPECT_EQ(cols[2].header, U"Кол");
  // A stricter predicate (as for legacy workbooks) leaves nothing.
  EXPECT_TRUE(columns(units, [](const TextUnit&) { return false; }).empty());
}

// ---- XLSX ----------------------------------------------------------------------------------

const std::string kS1 = "Клиенты";

// Returns a reference into book.cells, so the book must outlive it. A missing cell throws, which
// makes a wrong reference in a test table fail loudly instead of comparing against an empty cell.
const Cell& cell_of(const Book& book, const std::string& sheet, const std::string& ref) {
  for (const Cell& c : book.cells) {
    if (c.sheet == sheet && c.ref == ref) return c;
  }
  throw std::runtime_error("no cell " + sheet + "!" + ref);
}

// Gives the second sheet cells that differ only in type and style attributes, so each reason for
// accepting or refusing a number can be seen alone. Its values are all numeric, so the text never
// decides the outcome.
Parts typed_parts() {
  return with_part(
      book_parts(), "xl/worksheets/sheet2.xml",
      worksheet("<row r=\"1\"><c r=\"A1\" t=\"d\"><v>45000</v></c><c r=\"B1\" t=\"n\"><v>5</v></c>"
                "<c r=\"C1\" s=\"9\"><v>6</v></c><c r=\"D1\" s=\"x\"><v>7</v></c>"
                "<c r=\"E1\" s=\"0\"><v>8</v></c></row>"));
}

TEST(ScalingXlsx, Eligibility) {
  const Bytes package = make_package(typed_parts());
  const Book book = load_book(package);
  const XlsxNumberFormats formats = xlsx_number_formats(package, book);
  // The position in this list is the style index a cell carries in its s attribute. C3 has s="3",
  // which leads to format 165 and from there to the custom code checked below. With six entries,
  // s="9" lies past the end.
  EXPECT_EQ(formats.xf_formats, (std::vector<long long>{0, 14, 164, 165, 4, 0}));
  EXPECT_EQ(formats.custom.at(165), U"0.00\" days\"");
  struct Case {
    std::string sheet, ref;
    bool eligible;
  };
  const Case cases[] = {
      {kS1, "C2", true},         // built-in number format 4
      {kS1, "C3", true},         // custom format with a quoted "d"
      {kS1, "C5", true},         // no style
      {kS1, "D2", false},        // built-in date format 14
      {kS1, "D3", false},        // custom dd.mm.yyyy
      {kS1, "C4", false},        // boolean
      {kS1, "E2", false},        // formula
      {kS1, "A2", false},        // shared string
      {kS1, "C1", false},        // header row
      {"Скрытый", "A1", false},  // t="d"
      {"Скрытый", "B1", true},   // t="n"
      {"Скрытый", "C1", true},   // style index beyond the list: General
      {"Скрытый", "D1", false},  // unreadable style: kept away
      {"Скрытый", "E1", true},  {"Префикс", "B2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet + "!" + c.ref);
    EXPECT_EQ(eligible(cell_of(book, c.sheet, c.ref), formats), c.eligible);
  }
}

// The built-in entries probe the edges of the date ranges: 14 and 22, 27 and 36, 45 and 47, 50 and
// 58 count as dates, while 23, 37 and 59 just outside do not. In custom codes, date letters count
// only when they are live: [h]:mm is a date, but an escaped d, quoted words and a locale prefix in
// brackets are not.
TEST(ScalingXlsx, DateFormats) {
  XlsxNumberFormats f;
  f.xf_formats = {0, 14, 22, 27, 36, 45, 47, 50, 58, 23, 37, 59, 164, 165, 166, 167, 168};
  f.custom = {{164, U"[h]:mm"},
              {165, U"#,##0\\ \"₽\""},
              {166, U"0\\d"},
              {167, U"\"день \"0"},
              {168, U"[$-419]0.00"}};
  const bool expected[] = {false, true,  true,  true, true,  true,  true,  true, true,
                           false, false, false, true, false, false, false, false};
  for (size_t i = 0; i < f.xf_formats.size(); ++i) {
    SCOPED_TRACE(i);
    // The argument is the style index as text, not the format number: "1" selects the second
    // entry, 14, and is therefore a date.
    EXPECT_EQ(date_style(f, std::to_string(i)), expected[i]);
  }
  EXPECT_FALSE(date_style(f, std::nullopt));
}

// Column numbers start at zero, so 2 is column C. Its count of 3 comes from C2, C3 and C5; C4 is a
// boolean and is left out.
TEST(ScalingXlsx, Columns) {
  const Bytes package = make_package(book_parts());
  const Book book = load_book(package);
  const auto cols = columns(book, xlsx_number_formats(package, book));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].sheet, kS1);
  EXPECT_EQ(cols[0].col, 2);
  EXPECT_EQ(cols[0].header, U"Сумма");
  EXPECT_EQ(cols[0].count, 3);
  EXPECT_TRUE(cols[0].recommended);
  EXPECT_EQ(cols[1].sheet, "Префикс");
  EXPECT_EQ(cols[1].col, 1);
  EXPECT_FALSE(cols[1].recommended);
}

// Only the content of v is replaced, so the s and t attributes stay as they were. C4 shows that
// writing is less strict than eligibility: a boolean cell is never offered for scaling, yet it can
// be written and remains t="b".
TEST(ScalingXlsx, WriteNumbersKeepsTypeAndStyle) {
  const Bytes before = make_package(book_parts());
  const Bytes after =
      write_numbers(before, {{{kS1, "C2"}, "1500"}, {{kS1, "C3"}, "18.75"}, {{kS1, "C4"}, "0"}});
  Bytes sheet;
  ASSERT_TRUE(read_zip_member(after, "xl/worksheets/sheet1.xml", sheet));
  EXPECT_NE(sheet.find("<c r=\"C2\" s=\"4\"><v>1500</v></c>"), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"C3\" s=\"3\"><v>18.75</v></c>"), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"C4\" t=\"b\"><v>0</v></c>"), std::string::npos);
  const Book book = load_book(after);
  EXPECT_EQ(cell_of(book, kS1, "C2").text, U"1500");
  EXPECT_EQ(cell_of(book, kS1, "C2").kind, "number");
  const auto a = local_slices(before);
  const auto b = local_slices(after);
  // Members other than the edited sheet must keep their local slices byte for byte, so they are
  // copied and not compressed again.
  for (const auto& [name, slice] : a) {
    if (name != "xl/worksheets/sheet1.xml") {
      EXPECT_EQ(b.at(name), slice) << name;
    }
  }
  // With nothing to write, the whole package comes back identical.
  EXPECT_EQ(write_numbers(before, {}), before);
}

// Writing checks the cell again instead of relying on an earlier selection. Here E2 holds a
// formula and A2 a shared string, and overwriting either as a plain number would change what the
// cell is. Each reference gets its own call, so one refusal cannot hide another.
TEST(ScalingXlsx, WriteNumbersRefusesChangedCells) {
  const Bytes package = make_package(book_parts());
  const std::string refused = "factor-type: Числовая ячейка изменила тип. Проверьте файл.";
  for (const std::string ref : {"E2", "A2", "B2", "D4", "Z99"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(code_of([&] { write_numbers(package, {{{kS1, ref}, "1"}}); }), refused);
  }
}

}  // namespace
}  // namespace anonymizer
