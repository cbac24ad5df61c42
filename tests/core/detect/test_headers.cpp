/*
 * Checks how a column header gets its role, how cells are classed as empty, number or text, how
 * cells are ordered into rows, and how a sheet's header row is found. The expected roles come from
 * the hand-written kEdgeHeaders and from the key lists themselves, which key_tables pairs with a
 * role and expected_role corrects where an earlier rule wins. The same two sources are then sent
 * through the command line, so its output must agree with column_role. The sheet tests build their
 * input with the sheet helper and number rows and columns from zero.
 */
#include "anonymizer/core/detect/headers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

struct RoleCase {
  std::u32string header;
  // Either a bare word such as "financial" or "id:" followed by a kind, as in "id:INN"; "unknown"
  // is also the answer for an empty or blank header.
  std::string role;
};

// Headers of real registers and the role each one gets.
const std::vector<RoleCase> kEdgeHeaders = {
    {U"Назначение платежа", "purpose"},
    {U"Расчётный счёт", "id:ACCOUNT"},
    {U"Счёт", "accounting"},
    {U"Сумма, руб.", "financial"},
    {U"Клиент", "name"},
    {U"Контрагент", "id:ORG"},
    {U"ИНН получателя", "id:INN"},
    {U"", "unknown"},
    {U"   ", "unknown"},
    {U"Total", "financial"},
    {U"TOTAL, USD", "financial"},
    {U"Subtotal", "unknown"},
    {U"Подсумма", "financial"},
    {U"Ёмкость", "unknown"},
    {U"Корр. счёт", "id:ACCOUNT"},
    {U"Счёт учёта", "accounting"},
    {U"ИНН/КПП", "id:INN"},
    {U"Телефон (моб.)", "id:PHONE"},
    {U"E-mail", "id:EMAIL"},
    {U"Кол-во", "financial"},
    {U"Проект", "id:PROJECT"},
    {U"Бюджет проекта", "id:PROJECT"},
    {U"Бюджет", "financial"},
    {U"Ответственный", "id:PERSON"},
    {U"Площадка", "name"},
    {U"ФИО сотрудника", "id:PERSON"},
    {U"Дата платежа", "id:DATE"},
    {U"Invoice No", "id:DOC"},
    {U"Phone2", "id:PHONE"},
    {U"Smartphone", "unknown"},
    {U"Заказчик", "unknown"},
    {U"Комментарий", "unknown"},
};

TEST(ColumnRole, EdgeHeaders) {
  for (const auto& c : kEdgeHeaders) {
    // The header is printed as UTF-8 because the two roles alone would not tell which case failed.
    EXPECT_EQ(column_role(c.header), c.role) << u32_to_utf8(c.header);
  }
}

// The span only points at the keys, so a table must not outlive the array it was made from.
struct KeyTable {
  std::span<const std::u32string_view> keys;
  std::string role;
};

// Keys that an earlier rule claims first.
std::string expected_role(std::u32string_view key, const std::string& table_role) {
  if (key == U"проект") return "id:PROJECT";  // project keys come before name columns
  if (key == U"клиент") return "name";        // a client column is a name, not an ORG id
  return table_role;
}

// Gives each key list the role its keys lead to, so a key added to a list is tested without an
// edit here. A key found in two lists with different roles needs a line in expected_role, or the
// tests would demand both roles for one header.
std::vector<KeyTable> key_tables() {
  std::vector<KeyTable> tables = {
      {PURPOSE_KEYS, "purpose"},     {ACCOUNT_KEYS, "id:ACCOUNT"}, {ACCOUNTING_KEYS, "accounting"},
      {FINANCIAL_KEYS, "financial"}, {PROJECT_KEYS, "id:PROJECT"}, {RESPONSIBLE_KEYS, "id:PERSON"},
      {BUDGET_KEYS, "financial"},    {NAME_COLUMN_KEYS, "name"},
  };
  for (const IdKeys& entry : ID_KEYS)
    tables.push_back({entry.keys, "id:" + std::string(entry.kind)});
  return tables;
}

// One letter outside ASCII is enough to make a mixed key count as Cyrillic in the boundary test;
// an empty key would count as ASCII.
bool ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u32string upper(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) {
    if (c >= U'a' && c <= U'z') c -= 32;
    // Works because А to Я lie 32 below а to я, as A to Z do below a to z. The letter ё is outside
    // that range and stays small, so "счёт" becomes "СЧёТ".
    if (c >= U'а' && c <= U'я') c -= 32;
  }
  return out;
}

TEST(ColumnRole, EveryKeyGivesItsRole) {
  for (const auto& table : key_tables()) {
    for (std::u32string_view key : table.keys) {
      const std::string want = expected_role(key, table.role);
      EXPECT_EQ(column_role(key), want) << u32_to_utf8(key);
      EXPECT_EQ(column_role(upper(key)), want) << u32_to_utf8(upper(key));
      // Leading spaces and a second word after a comma show that a key is found inside a longer
      // header, not only when it is the whole header.
      EXPECT_EQ(column_role(U"  " + std::u32string(key) + U", итог"), want) << u32_to_utf8(key);
    }
  }
}

TEST(ColumnRole, AsciiKeysNeedBoundariesCyrillicKeysDoNot) {
  for (const auto& table : key_tables()) {
    for (std::u32string_view key : table.keys) {
      const std::u32string k(key);
      if (ascii(key)) {
        // "payment amount" ends with the key "amount", which keeps its own boundary.
        if (key != U"payment amount") {
          // A Latin letter in front hides the key, just as "Smartphone" is not a phone column.
          EXPECT_EQ(column_role(U"x" + k), "unknown") << u32_to_utf8(key);
        }
        EXPECT_EQ(column_role(k + U"s"), "unknown") << u32_to_utf8(key);
        // Digits and Cyrillic letters are boundaries.
        EXPECT_EQ(column_role(U"1" + k + U"ы"), expected_role(key, table.role)) << u32_to_utf8(key);
      } else {
        // Cyrillic keys match inside a word, which is why "Подсумма" is financial while "Subtotal"
        // is unknown. A short new Cyrillic key can therefore capture longer words that belong to a
        // later rule.
        EXPECT_EQ(column_role(U"под" + k + U"ы"), expected_role(key, table.role))
            << u32_to_utf8(key);
      }
    }
  }
}

TEST(Has, FoldsTextAndKeys) {
  constexpr std::u32string_view keys[] = {U"расчётный счёт", U"source text"};
  // Needs three foldings at once: capitals, Е for ё, and a run of three spaces taken as one.
  EXPECT_TRUE(_has(U"РАСЧЕТНЫЙ   СЧЕТ", keys));
  EXPECT_TRUE(_has(U"Source\u00a0Text:", keys));
  // The key's letters are all there in sequence, but "re" before and "s" after break its
  // boundaries.
  EXPECT_FALSE(_has(U"resource texts", keys));
  EXPECT_FALSE(_has(U"", keys));
}

TEST(CellKind, Table) {
  // One character left after trimming still counts as empty, so " 7 " is not a number. Digits may
  // be mixed with spaces, signs and separators, which makes phones and dates numbers, while a
  // single letter turns "1e5" into text.
  const std::vector<std::pair<std::u32string, std::string>> cases = {
      {U"", "empty"},
      {U" 7 ", "empty"},
      {U"А", "empty"},
      {U"12", "number"},
      {U"1 234,50", "number"},
      {U"12\u00a0000", "number"},
      {U"+7 999 123-45-67", "number"},
      {U"15%", "number"},
      {U"01.02.2024", "number"},
      {U"1–2", "number"},
      {U"10/20", "number"},
      {U"Иванов", "text"},
      {U"12 шт", "text"},
      {U"1e5", "text"},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(_cell_kind(text), kind) << u32_to_utf8(text);
  }
}

// Builds sheet rows from a list of rows; an empty string is an existing empty cell.
SheetRows sheet(const std::vector<std::vector<std::u32string>>& rows, int first_row = 0) {
  std::vector<std::pair<std::pair<int, int>, std::u32string>> cells;
  for (size_t r = 0; r < rows.size(); ++r) {
    // Rows may differ in length: a short row gets no cells past its end, which is not the same as
    // an empty string there.
    for (size_t c = 0; c < rows[r].size(); ++c)
      cells.push_back({{first_row + static_cast<int>(r), static_cast<int>(c)}, rows[r][c]});
  }
  // The vector is local, so its strings are handed over to the result that leaves this function.
  return SheetRows::owning(std::move(cells));
}

// Cells come in any order; rows are read top to bottom, cells left to right, and of two cells
// at one position the later one counts (as a workbook's last write does).
TEST(SheetRowsTable, OrdersCellsAndKeepsTheLaterOfTwo) {
  // Named strings declared before the rows keep their text valid for as long as the rows are read.
  const std::u32string a = U"a", b = U"b", c = U"c", d = U"d", e = U"e";
  // Five cells become four in rows 1, 3 and 5, because d replaces b at row 1, column 3.
  const SheetRows rows({{5, 2, a}, {1, 3, b}, {5, 0, c}, {1, 3, d}, {3, 1, e}});
  ASSERT_EQ(rows.rows().size(), 3u);
  EXPECT_EQ(rows.rows()[0].index, 1);
  ASSERT_EQ(rows.rows()[0].cells.size(), 1u);
  EXPECT_EQ(rows.rows()[0].cells[0].text, U"d");
  EXPECT_EQ(rows.rows()[2].cells[0].text, U"c");
  // The argument of find is a column number, not a place in the list: column 2 is the second cell
  // of this row.
  EXPECT_EQ(rows.rows()[2].find(2)->text, U"a");
  EXPECT_EQ(rows.rows()[2].find(1), nullptr);
  // Here 3 is the row number in the sheet, whereas rows()[2] above is a place in the sorted list.
  // A row without cells gives null.
  EXPECT_EQ(rows.row(3)->cells[0].text, U"e");
  EXPECT_EQ(rows.row(4), nullptr);
  // The bound itself is left out: after row 1 come rows 3 and 5. That is why -1 is needed to get
  // every row, row 0 included.
  ASSERT_EQ(rows.rows_after(1).size(), 2u);
  EXPECT_EQ(rows.rows_after(1).front().index, 3);
  EXPECT_TRUE(rows.rows_after(5).empty());
  EXPECT_EQ(rows.rows_after(-1).size(), 3u);
}

TEST(HeaderRow, TitleLineAboveTheHeaderIsSkipped) {
  const auto rows = sheet({
      {U"Отчёт за 2024 год"},
      {U""},
      {U"№", U"Контрагент", U"ИНН", U"Сумма, руб.", U"Назначение платежа"},
      {U"1", U"ООО «Ромашка»", U"7707083893", U"15 000,00", U"Оплата по договору 15"},
      {U"2", U"АО «Вектор»", U"500301234503", U"2 500,00", U"Аванс"},
  });
  // The title and the blank line keep their numbers, so the header is row 2.
  EXPECT_EQ(header_row(rows), 2);
  const auto roles = roles_for_sheet(rows);
  EXPECT_EQ(roles.header_row, 2);
  EXPECT_EQ(roles.roles,
            (std::map<int, std::string>{
                {0, "unknown"}, {1, "id:ORG"}, {2, "id:INN"}, {3, "financial"}, {4, "purpose"}}));
  // Titles keep the header as written, with its capitals and punctuation.
  EXPECT_EQ(roles.titles.at(3), U"Сумма, руб.");
}

TEST(HeaderRow, FirstPassRefusesRowsThatLookLikeData) {
  // Row 0 names two kinds but holds an e-mail and a long number: it is data, not a header.
  const auto rows = sheet({
      {U"ИНН 7707083893", U"Телефон ivanov@mail.ru"},
      {U"ФИО", U"Телефон", U"Примечание"},
      {U"Иванов Иван", U"+7 999 123-45-67", U"звонить после обеда"},
  });
  // Both rows name two kinds, so the choice of row 1 rests on refusing row 0.
  EXPECT_EQ(header_row(rows), 1);
}

TEST(HeaderRow, NotesColumnIsNeverPromoted) {
  const auto rows = sheet({
      {U"ФИО", U"Телефон", U"Заказчик", U"Комментарий", U"Примечание", U"Код", U"Город"},
      {U"Иванов И.И.", U"89991234567", U"Ромашка", U"Петров", U"Сидоров", U"12", U"Москва"},
      {U"Петров П.П.", U"89991234568", U"Вектор", U"Смирнов", U"", U"13", U"Тула"},
      {U"Сидоров С.С.", U"89991234569", U"Альфа", U"", U"", U"14x", U"15"},
  });
  const auto roles = roles_for_sheet(rows);
  EXPECT_EQ(roles.header_row, 0);
  // Cell contents can raise an unknown column to "name": "Заказчик" is unknown by its header
  // alone, but holds three texts. "Комментарий" stays unknown although it holds surnames, and
  // "Код" does too, with two numbers against one text.
  EXPECT_EQ(roles.roles, (std::map<int, std::string>{{0, "id:PERSON"},
                                                     {1, "id:PHONE"},
                                                     {2, "name"},
                                                     {3, "unknown"},
                                                     {4, "unknown"},
                                                     {5, "unknown"},
                                                     {6, "name"}}));
}

TEST(HeaderRow, AllNumericSheetHasNoHeaderRow) {
  const auto rows = sheet({
      {U"1", U"100", U"2024"},
      {U"2", U"200,50", U"2025"},
      {U"3", U"300", U"01.02.2024"},
  });
  EXPECT_EQ(header_row(rows), std::nullopt);
  const auto roles = roles_for_sheet(rows);
  // Callers must expect this state: no header row, and both maps empty.
  EXPECT_EQ(roles.header_row, std::nullopt);
  EXPECT_TRUE(roles.roles.empty());
  EXPECT_TRUE(roles.titles.empty());
}

TEST(HeaderRow, SheetOfTestExamplesByItsWords) {
  // Only one header has a known role; the pair of words marks a sheet of examples.
  const auto rows = sheet({
      {U"Исходный текст", U"Ожидаемый результат"},
      {U"Иванов Иван", U"PERSON"},
  });
  EXPECT_EQ(header_row(rows), 0);
}

TEST(HeaderRow, ScoringFindsAHeaderBelowRowTen) {
  // Twelve filler rows, 0 to 11, push the real header down to row 12.
  std::vector<std::vector<std::u32string>> data(12, std::vector<std::u32string>{U"Сводка"});
  data.push_back({U"Клиент", U"ИНН", U"Сумма"});
  data.push_back({U"Ромашка", U"7707083893", U"100"});
  const auto rows = sheet(data);
  EXPECT_EQ(header_row(rows), 12);
}

TEST(HeaderRow, ScoringKeepsTheEarlierRowOnEqualScores) {
  // Rows 11 and 12 both score 4; rows beyond 40 are not looked at.
  std::vector<std::vector<std::u32string>> data(11, std::vector<std::u32string>{U""});
  data.push_back({U"ИНН", U"Сумма"});
  data.push_back({U"КПП", U"Цена"});
  data.push_back({U"7707083893", U"1"});
  EXPECT_EQ(header_row(sheet(data)), 11);
  // Three known headers are not enough at row 41; first_row puts them there without filler rows.
  EXPECT_EQ(header_row(sheet({{U"ИНН", U"Сумма", U"Дата"}}, 41)), std::nullopt);
}

TEST(HeaderRow, LabelsPassNeedsDataBelow) {
  const auto rows = sheet({
      {U"Объект", U"Город", U"Состояние"},
      {U"Склад", U"Тула", U"Готов"},
  });
  EXPECT_EQ(header_row(rows), 0);
  const auto roles = roles_for_sheet(rows);
  EXPECT_EQ(roles.roles.at(0), "name");
  // A lone label row with nothing below it is not a header.
  EXPECT_EQ(header_row(sheet({{U"Объект", U"Город", U"Состояние"}, {U"", U" "}})), std::nullopt);
}

TEST(HeaderRow, LabelsPassTakesTheRowWithMostTexts) {
  // Row 1 wins with three texts against two, and the numbers in row 2 serve as the data below it.
  const auto rows = sheet({
      {U"Объект", U"Город"},
      {U"Склад", U"Тула", U"Готов"},
      {U"12", U"13", U"14"},
  });
  EXPECT_EQ(header_row(rows), 1);
}

// Escapes only quotes and backslashes, so the text must hold no line breaks or other control
// characters. Going byte by byte is sound because no byte of a multi-byte UTF-8 letter equals
// either of those signs.
std::string json_text(std::u32string_view s) {
  std::string out = "\"";
  for (char c : u32_to_utf8(s)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(RoleCommand, PrintsOneRolePerLine) {
  std::string input;
  std::string expected;
  for (const auto& c : kEdgeHeaders) {
    input += "{\"header\": " + json_text(c.header) + "}\n";
    expected += "{\"role\": \"" + c.role + "\"}\n";
  }
  for (const auto& table : key_tables()) {
    for (std::u32string_view key : table.keys) {
      input += "{\"header\": " + json_text(key) + "}\n";
      expected += "{\"role\": \"" + expected_role(key, table.role) + "\"}\n";
    }
  }
  // The whole output is compared at once, so a missing line, a changed order or different spacing
  // in the JSON fails too.
  EXPECT_EQ(test_support::run_cli("role --jsonl", input).out, expected);
}

}  // namespace
}  // namespace anonymizer
