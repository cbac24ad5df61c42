// Numeric scaling: which table cells are plain numbers that may be multiplied (never
// identifiers, dates, booleans, formulas or header cells), which columns qualify, exact decimal
// multiplication, and patching the new numbers into an XLSX package without touching their
// types or styles.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"

namespace anonymizer {

// An exact decimal number: (-1)^negative * coefficient * 10^exponent.
struct Decimal {
  bool negative = false;
  std::string coefficient = "0";  // ASCII digits, no leading zeros; "0" for zero
  long long exponent = 0;

  bool is_zero() const { return coefficient == "0"; }
  // Exponent of the most significant digit (0 for zero).
  long long adjusted() const;
};

// Significant digits kept by a product.
inline constexpr size_t SCALING_PRECISION = 40;

// The product rounded half to even to `digits` significant digits.
Decimal decimal_multiply(const Decimal& a, const Decimal& b, size_t digits = SCALING_PRECISION);
// Plain positional notation, never an exponent ("1500", "0.00001", "12.50").
std::string to_plain(const Decimal& value);

// The factor the user typed (a comma is a decimal point), exactly. Raises "factor" unless it is
// a number from 0.000001 to 1000000.
Decimal factor_value(std::u32string_view text);

// The cell text as a number: spaces (also no-break and narrow no-break) are dropped, a comma is
// the decimal point; absent for anything else, for texts over 128 characters and for
// magnitudes beyond 1e±100.
std::optional<Decimal> numeric(std::u32string_view text);

// text * factor with 40 significant digits, trailing fractional zeros removed; absent when the
// text is not a number. Raises "factor" and "factor-overflow" (beyond 1e100).
std::optional<std::u32string> multiplied(std::u32string_view text, std::u32string_view factor);

// The rules every kind of unit shares: not in the header row, no formula, role "unknown" or
// "financial", a number by `numeric`, and under an unknown role not a bare run of nine or more
// digits (those look like identifiers).
bool _plain_number(bool header_row, bool has_formula, std::string_view role,
                   std::u32string_view text);

// CSV units: the shared rules only. (Legacy XLS units further need the reader's number type.)
bool eligible(const TextUnit& unit);

// What decides XLSX eligibility beyond the cell itself; computed once per package.
struct XlsxNumberFormats {
  std::set<CellKey> typed_cells;               // number cells tagged t="b", "e" or "d"
  std::map<long long, std::u32string> custom;  // numFmtId -> formatCode, references resolved
  std::vector<long long> xf_formats;           // numFmtId of each cellXfs xf, in order
};

// Reads the number cells' start tags and xl/styles.xml of the package `book` was loaded from.
XlsxNumberFormats xlsx_number_formats(std::string_view package, const Book& book);

// True when the style index (the s attribute, 0 when absent) selects a built-in date or time
// format, or a custom format whose code, without quoted literals and escaped characters, holds
// y, m, d, h, i or s. An s attribute that is not a number counts as a date, to stay safe.
bool date_style(const XlsxNumberFormats& formats, const std::optional<std::string>& style);

// A number cell by the shared rules, of kind "number", not typed as boolean, error or date and
// not date-formatted.
bool eligible(const Cell& cell, const XlsxNumberFormats& formats);

// One column the user may scale.
struct NumericColumn {
  std::string sheet;
  int col = 0;
  std::u32string header;     // the header-row text of the column, else the units' column title
  int count = 0;             // eligible units
  bool recommended = false;  // an eligible unit has the role "financial"
};

// Columns with at least one eligible unit, in the order they are first met.
std::vector<NumericColumn> columns(const Book& book, const XlsxNumberFormats& formats);
// Table units (CSV, XLS): eligibility by `is_eligible`, the CSV rules when it is empty.
std::vector<NumericColumn> columns(const std::vector<TextUnit>& units,
                                   const std::function<bool(const TextUnit&)>& is_eligible = {});

// The package with each (sheet, reference) number cell's value replaced by the new number
// text; type and style stay. The input itself without updates. Raises "factor-type" when a
// cell is missing, has a formula, is not a number cell or has no value.
Bytes write_numbers(std::string_view package, const std::map<CellKey, std::string>& updates);

}  // namespace anonymizer
