/*
 * Turns table texts into exact decimals held as digit strings, multiplies them by a factor and
 * writes new numbers into a workbook. The cell text and the factor go through one parser, and
 * multiplied joins them with decimal_multiply and to_plain, so no binary floating point rounds a
 * value on the way. Which cells qualify is a separate path: xlsx_number_formats gathers type tags
 * and style formats from the package the book came from, and eligible and columns then consult
 * them. write_numbers loads the package afresh, relies on none of those results and checks the
 * kind of its target cells itself.
 */
#include "anonymizer/core/formats/xlsx/scaling.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/package/elements.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

// Exponents beyond this are out of every range we test against, and safe to add.
constexpr long long kExponentCap = 1'000'000'000'000LL;

AnonymizerError factor_error() {
  return AnonymizerError("Введите коэффициент от 0,000001 до 1 000 000, например 1,5.",
                         errc::kFactor);
}

// Keeps the form Decimal::is_zero relies on: "007" becomes "7", and a run of zeros becomes the
// single digit "0".
std::string strip_leading_zeros(std::string digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// A decimal text matching the number pattern; digits of any script count.
std::optional<Decimal> parse_decimal(std::u32string_view text) {
  // A digit is needed on at least one side of the point, so "5." and ".5" match while "." and the
  // empty text do not. The full match is what lets the code below index without further checks.
  static const Regex pattern(U"[+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][+-]?\\d+)?");
  if (!pattern.full_match(text)) return std::nullopt;
  Decimal d;
  size_t i = 0;
  if (text[i] == U'+' || text[i] == U'-') d.negative = text[i++] == U'-';
  std::string digits;
  long long fraction = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != U'e' && text[i] != U'E'; ++i) {
    if (text[i] == U'.') {
      in_fraction = true;
      continue;
    }
    // \d also matches digits of other scripts, so the value comes from the Unicode property rather
    // than from subtracting '0'.
    digits += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(text[i])));
    // Digits after the point are joined to the rest and paid back in the exponent: "12.50e3" gives
    // digits 1250, fraction 2 and exponent 3, hence 1250 * 10^1.
    if (in_fraction) ++fraction;
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool minus = false;
    if (text[i] == U'+' || text[i] == U'-') minus = text[i++] == U'-';
    for (; i < text.size(); ++i) {
      // Capping at each step keeps the next multiplication by ten inside long long, however many
      // exponent digits the text has.
      exponent =
          std::min(exponent * 10 + u_charDigitValue(static_cast<UChar32>(text[i])), kExponentCap);
    }
    if (minus) exponent = -exponent;
  }
  d.coefficient = strip_leading_zeros(std::move(digits));
  d.exponent = exponent - fraction;
  return d;
}

// |a| compared with |b|: -1, 0 or 1.
int compare_abs(const Decimal& a, const Decimal& b) {
  // Zero is settled first because its adjusted() is 0, the same as for the numbers 1 to 9.
  if (a.is_zero() || b.is_zero()) return a.is_zero() == b.is_zero() ? 0 : (a.is_zero() ? -1 : 1);
  if (a.adjusted() != b.adjusted()) return a.adjusted() < b.adjusted() ? -1 : 1;
  // With equal leading positions the digits line up from the left, and missing ones count as zero:
  // 15 * 10^-1 and 150 * 10^-2 compare equal.
  const size_t n = std::max(a.coefficient.size(), b.coefficient.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = i < a.coefficient.size() ? a.coefficient[i] : '0';
    const char y = i < b.coefficient.size() ? b.coefficient[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// For constants that match the number pattern; the result is dereferenced without a check.
Decimal literal(const char* text) {
  std::u32string wide;
  for (const char* p = text; *p; ++p)
    wide += static_cast<char32_t>(*p);
  return *parse_decimal(wide);
}

// Rounds the coefficient half to even to at most `digits` digits.
void round_half_even(Decimal& d, size_t digits) {
  // `digits` must be at least 1, since the last kept digit is read below. A short enough
  // coefficient stays as it is, trailing zeros included.
  if (d.coefficient.size() <= digits) return;
  const size_t dropped = d.coefficient.size() - digits;
  const std::string rest = d.coefficient.substr(digits);
  std::string kept = d.coefficient.substr(0, digits);
  bool up;
  if (rest[0] != '5') {
    up = rest[0] > '5';
  } else if (rest.find_first_not_of('0', 1) != std::string::npos) {
    up = true;
  } else {
    // An exact tie goes to the even neighbour: at two digits 125 becomes 12 * 10^1 and 135 becomes
    // 14 * 10^1, while 1251 is no tie and becomes 13 * 10^2.
    up = (kept.back() - '0') % 2 == 1;
  }
  long long exponent = d.exponent + static_cast<long long>(dropped);
  if (up) {
    size_t i = kept.size();
    // The carry runs through trailing nines. When they were all nines, 997 at two digits leaves
    // "00", which becomes "10" with the exponent raised once more: 10 * 10^2.
    while (i > 0 && kept[i - 1] == '9')
      kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
      kept.pop_back();
      ++exponent;
    } else {
      ++kept[i - 1];
    }
  }
  d.coefficient = strip_leading_zeros(kept);
  d.exponent = exponent;
}

bool identifier_like(std::u32string_view text) {
  const std::u32string_view t = trim(text);
  // Inner spaces break the run: "123456789" looks like an identifier, "123 456 789" does not.
  return t.size() >= 9 && std::all_of(t.begin(), t.end(), is_digit);
}

// Column grouping shared by every kind of unit.
struct ColumnGroups {
  std::vector<NumericColumn> order;
  // (sheet, column) -> position in `order`, which keeps the order of first sight that the map
  // would lose.
  std::map<std::pair<std::string, int>, size_t> at;

  void add(const std::string& sheet, int col, std::u32string_view header, bool header_row,
           std::u32string_view text, bool is_eligible, std::string_view role) {
    // order.size() is the position a new column is about to take; for a known column emplace
    // changes nothing and returns the stored position.
    auto [it, fresh] = at.emplace(std::make_pair(sheet, col), order.size());
    if (fresh) order.push_back({sheet, col, std::u32string(header), 0, false});
    NumericColumn& column = order[it->second];
    if (header_row && !text.empty()) column.header = std::u32string(text);
    // Ineligible units have already registered their column and perhaps its header by now;
    // result() drops the columns whose count stayed 0.
    if (!is_eligible) return;
    ++column.count;
    if (role == "financial") column.recommended = true;
  }

  std::vector<NumericColumn> result() && {
    std::vector<NumericColumn> out;
    for (NumericColumn& c : order) {
      if (c.count > 0) out.push_back(std::move(c));
    }
    return out;
  }
};

// Both ends of a range belong to it: 22 counts as a date format, 23 does not.
bool builtin_date_format(long long id) {
  static constexpr std::pair<long long, long long> kRanges[] = {
      {14, 22}, {27, 36}, {45, 47}, {50, 58}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [&](const auto& r) { return id >= r.first && id <= r.second; });
}

// The whole text must be one number: empty text, "12a", " 12" and values too large for long long
// give nothing. A minus sign is accepted, so callers that need an index check for negatives.
std::optional<long long> integer(std::string_view text) {
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

AnonymizerError type_changed() {
  return AnonymizerError("Числовая ячейка изменила тип. Проверьте файл.", errc::kFactorType);
}

}  // namespace

long long Decimal::adjusted() const {
  // 1250 * 10^-2 gives -2 + 4 - 1 = 1, as 12.50 begins in the tens.
  return is_zero() ? 0 : exponent + static_cast<long long>(coefficient.size()) - 1;
}

Decimal decimal_multiply(const Decimal& a, const Decimal& b, size_t digits) {
  // Long multiplication: the product of digits i and j lands in slot i + j + 1. For 12 * 15 the
  // slots hold 0, 1, 7, 10 before carrying and 0, 1, 8, 0 after it.
  std::vector<int> acc(a.coefficient.size() + b.coefficient.size(), 0);
  for (size_t i = a.coefficient.size(); i-- > 0;) {
    for (size_t j = b.coefficient.size(); j-- > 0;) {
      acc[i + j + 1] += (a.coefficient[i] - '0') * (b.coefficient[j] - '0');
    }
  }
  // One pass from the right settles the carries. Slot 0 ends as a single digit because a product
  // has no more digits than its factors together.
  for (size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string product;
  product.reserve(acc.size());
  for (int d : acc)
    product += static_cast<char>('0' + d);
  Decimal out;
  out.negative = a.negative != b.negative;
  out.coefficient = strip_leading_zeros(std::move(product));
  out.exponent = a.exponent + b.exponent;
  round_half_even(out, digits);
  return out;
}

std::string to_plain(const Decimal& value) {
  std::string out = value.negative ? "-" : "";
  if (value.exponent >= 0) {
    out += value.coefficient;
    // A zero with a positive exponent stays "0" instead of growing into a row of zeros.
    if (!value.is_zero()) out.append(static_cast<size_t>(value.exponent), '0');
    return out;
  }
  const size_t fraction = static_cast<size_t>(-value.exponent);
  // No digit is left for the whole part: 5 * 10^-3 has three fraction places and one digit, so two
  // zeros go in between and give "0.005".
  if (value.coefficient.size() <= fraction) {
    out += "0.";
    out.append(fraction - value.coefficient.size(), '0');
    out += value.coefficient;
  } else {
    const size_t whole = value.coefficient.size() - fraction;
    out += value.coefficient.substr(0, whole) + "." + value.coefficient.substr(whole);
  }
  return out;
}

Decimal factor_value(std::u32string_view text) {
  std::u32string t(trim(text));
  // A comma used for grouping is refused this way: "1,000,000" becomes "1.000.000", which is no
  // number.
  std::replace(t.begin(), t.end(), U',', U'.');
  const auto value = parse_decimal(t);
  static const Decimal low = literal("0.000001");
  static const Decimal high = literal("1000000");
  // The sign is tested on its own because compare_abs ignores it. Both limits are allowed values,
  // and zero fails the lower one.
  if (!value || value->negative || compare_abs(*value, low) < 0 || compare_abs(*value, high) > 0) {
    throw factor_error();
  }
  return *value;
}

std::optional<Decimal> numeric(std::u32string_view text) {
  std::u32string t;
  t.reserve(text.size());
  for (char32_t c : text) {
    if (c == U' ' || c == U'\u00A0' || c == U'\u202F') continue;
    t += c == U',' ? U'.' : c;
  }
  // Counted after the spaces are dropped, so grouping spaces do not use up the limit.
  if (t.size() > 128) return std::nullopt;
  auto value = parse_decimal(t);
  if (!value) return std::nullopt;
  // The leading digit's position is what is limited: 9.9e100 passes and 1e101 does not. Zero has
  // no magnitude to test.
  if (!value->is_zero() && (value->adjusted() < -100 || value->adjusted() > 100)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::u32string> multiplied(std::u32string_view text, std::u32string_view factor) {
  // The text is judged before the factor is parsed, so for a text that is no number a bad factor
  // raises nothing.
  const auto value = numeric(text);
  if (!value) return std::nullopt;
  const Decimal product = decimal_multiply(*value, factor_value(factor));
  static const Decimal limit = literal("1e100");
  // Exactly 1e100 is still allowed. A text such as 9.9e100 passes `numeric` and is stopped here
  // even with the factor 1.
  if (compare_abs(product, limit) > 0) {
    throw AnonymizerError("Число после умножения слишком велико.", errc::kFactorOverflow);
  }
  std::string plain = to_plain(product);
  // Zeros are trimmed only behind a point, or 1500 would turn into 15. 12.50 * 2 gives "25.00",
  // then "25.", then "25".
  if (plain.find('.') != std::string::npos) {
    plain.erase(plain.find_last_not_of('0') + 1);
    if (plain.back() == '.') plain.pop_back();
  }
  return utf8_to_u32(plain);
}

bool _plain_number(bool header_row, bool has_formula, std::string_view role,
                   std::u32string_view text) {
  if (header_row || has_formula) return false;
  if (role != "unknown" && role != "financial") return false;
  if (!numeric(text)) return false;
  return !(role == "unknown" && identifier_like(text));
}

bool eligible(const TextUnit& unit) {
  return _plain_number(unit.header_row, unit.formula.has_value(), unit.role, unit.text);
}

XlsxNumberFormats xlsx_number_formats(std::string_view package, const Book& book) {
  static const Regex typed(U"\\bt=\"(?:b|e|d)\"");
  static const Regex num_fmt(
      U"<numFmt\\b[^>]*?\\bnumFmtId=\"([0-9]+)\"[^>]*?\\bformatCode=\"([^\"]*)\"");
  static const Regex xf(U"<xf\\b([^>]*)>");
  static const Regex fmt_id(U"\\bnumFmtId=\"([^\"]*)\"");

  XlsxNumberFormats formats;
  const auto parts = _part_texts(package);
  for (const Cell& cell : book.cells) {
    if (cell.kind != "number") continue;
    const auto part = parts.find(cell.part);
    if (part == parts.end()) continue;
    const std::u32string_view text = part->second;
    // Only the cell's start tag is searched, from its "<" to the first ">", so nothing in the
    // cell's content can look like a type attribute.
    const size_t tag_end = text.find(U'>', cell.xml_start);
    const std::u32string_view tag = text.substr(cell.xml_start, tag_end - cell.xml_start + 1);
    if (typed.search(tag)) formats.typed_cells.insert({cell.sheet, cell.ref});
  }
  const auto styles = parts.find("xl/styles.xml");
  // Without a styles part the tables stay empty, and date_style then falls back to format 0.
  if (styles == parts.end()) return formats;
  const std::u32string_view text = styles->second;
  num_fmt.for_each(text, [&](const Match& m) {
    if (auto id = integer(u32_to_utf8(m.str(1)))) formats.custom[*id] = xml_decode(m.str(2));
    return true;
  });
  // The s attribute counts the xf elements of cellXfs alone; those of cellStyleXfs would shift the
  // positions.
  if (const auto xfs = first_element(text, U"cellXfs")) {
    const std::u32string_view body =
        text.substr(xfs->content_start, xfs->content_end - xfs->content_start);
    xf.for_each(body, [&](const Match& m) {
      const auto id = fmt_id.search(m.str(1));
      const auto value = id ? integer(u32_to_utf8(id->str(1))) : std::nullopt;
      // An xf without a readable numFmtId still takes a place, as format 0, so later entries keep
      // the position the s attribute refers to.
      formats.xf_formats.push_back(value.value_or(0));
      return true;
    });
  }
  return formats;
}

bool date_style(const XlsxNumberFormats& formats, const std::optional<std::string>& style) {
  // Letters shown literally must not count: 0" days" is reduced to 0 and so is no date code.
  static const Regex literals(U"\"[^\"]*\"|\\\\.");
  long long index = 0;
  if (style) {
    const auto parsed = integer(*style);
    if (!parsed || *parsed < 0) return true;
    index = *parsed;
  }
  // An index beyond the table is read as format 0.
  const long long id = static_cast<size_t>(index) < formats.xf_formats.size()
                           ? formats.xf_formats[static_cast<size_t>(index)]
                           : 0;
  // Built-in ids are judged by number before the custom table is asked, so a custom code stored
  // under such an id cannot make it a plain number.
  if (builtin_date_format(id)) return true;
  const auto custom = formats.custom.find(id);
  if (custom == formats.custom.end()) return false;
  const std::u32string code = literals.replace(custom->second, U"");
  return code.find_first_of(U"yYmMdDhHiIsS") != std::u32string::npos;
}

bool eligible(const Cell& cell, const XlsxNumberFormats& formats) {
  return _plain_number(cell.header_row, cell.formula.has_value(), cell.role, cell.text) &&
         cell.kind == "number" && !formats.typed_cells.contains({cell.sheet, cell.ref}) &&
         !date_style(formats, cell.style);
}

std::vector<NumericColumn> columns(const Book& book, const XlsxNumberFormats& formats) {
  ColumnGroups groups;
  for (const Cell& cell : book.cells) {
    groups.add(cell.sheet, cell.col, cell.header.str(), cell.header_row, cell.text,
               eligible(cell, formats), cell.role);
  }
  return std::move(groups).result();
}

std::vector<NumericColumn> columns(const std::vector<TextUnit>& units,
                                   const std::function<bool(const TextUnit&)>& is_eligible) {
  ColumnGroups groups;
  for (const TextUnit& unit : units) {
    const bool ok = is_eligible ? is_eligible(unit) : eligible(unit);
    groups.add(unit.sheet, unit.col, unit.header.str(), unit.header_row, unit.text, ok, unit.role);
  }
  return std::move(groups).result();
}

Bytes write_numbers(std::string_view package, const std::map<CellKey, std::string>& updates) {
  if (updates.empty()) return Bytes(package);
  const Book book = load_book(package);
  const auto index = cell_index(book);
  std::map<std::string, std::vector<XmlEdit>> edits;
  for (const auto& [key, number] : updates) {
    const auto at = index.find(key);
    // Throwing while edits are still being collected means one bad target stops the whole call
    // before a package is built.
    if (at == index.end()) throw type_changed();
    const Cell& cell = book.cells[at->second];
    if (cell.kind != "number" || cell.formula || !cell.v_start) throw type_changed();
    // Just the content of v is replaced, so the attributes of the start tag, type and style among
    // them, are not touched.
    edits[cell.part].push_back({*cell.v_start, *cell.v_end, xml_escape(utf8_to_u32(number))});
  }
  // The offsets in `book` refer to these texts, so both have to come from the same package bytes.
  const auto parts = _part_texts(package);
  std::map<std::string, Bytes> changed;
  for (auto& [name, list] : edits) {
    changed[name] = u32_to_utf8(_apply_edits(parts.at(name), std::move(list)));
  }
  return rebuild_zip(package, changed);
}

}  // namespace anonymizer
