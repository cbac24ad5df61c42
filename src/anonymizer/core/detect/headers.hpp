// Column roles from table headers, and the header row of a sheet. The detector uses a cell's
// role to accept unlabelled identifiers, to take whole values as names and to keep away from
// money and quantity columns.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace anonymizer {

// Roles: "unknown", "purpose", "accounting", "financial", "name", "id:" + kind code; the
// table readers add "header" for the cells of the header row.

// Key lists, in matching order. ASCII keys match between non-letters (a-z); other keys match
// as substrings of the folded text.
inline constexpr std::u32string_view PURPOSE_KEYS[] = {
    U"назначение платежа", U"назначение",      U"исходный текст",  U"входной текст",
    U"source text",        U"payment purpose", U"payment details", U"remittance information"};
inline constexpr std::u32string_view ACCOUNT_KEYS[] = {U"расчетный счет",
                                                       U"расчётный счёт",
                                                       U"банковский счет",
                                                       U"номер счета",
                                                       U"р/с",
                                                       U"р/сч",
                                                       U"корсчет",
                                                       U"корр. счет",
                                                       U"bank account",
                                                       U"account number",
                                                       U"iban",
                                                       U"beneficiary account"};
inline constexpr std::u32string_view ACCOUNTING_KEYS[] = {U"счет учета", U"счёт учета", U"счет",
                                                          U"счёт"};
inline constexpr std::u32string_view FINANCIAL_KEYS[] = {
    U"выручка", U"доход",         U"расход",     U"себестоимость",
    U"прибыль", U"убыток",        U"маржа",      U"рентабельность",
    U"остаток", U"сальдо",        U"оборот",     U"дебет",
    U"кредит",  U"ндс",           U"налог",      U"фот",
    U"зарплат", U"сумма",         U"количество", U"кол-во",
    U"цена",    U"стоимость",     U"оплата",     U"приход",
    U"баланс",  U"актив",         U"пассив",     U"скидка",
    U"наценка", U"амортизац",     U"дивиденд",   U"процент",
    U"revenue", U"income",        U"expense",    U"profit",
    U"loss",    U"margin",        U"balance",    U"turnover",
    U"debit",   U"credit",        U"vat",        U"payroll",
    U"salary",  U"amount",        U"quantity",   U"price",
    U"cost",    U"total",         U"discount",   U"percentage",
    U"tax",     U"payment amount"};
inline constexpr std::u32string_view PROJECT_KEYS[] = {U"проект", U"project"};
inline constexpr std::u32string_view RESPONSIBLE_KEYS[] = {U"ответственный", U"responsible person",
                                                           U"owner"};
inline constexpr std::u32string_view BUDGET_KEYS[] = {U"бюджет", U"budget"};
inline constexpr std::u32string_view NAME_COLUMN_KEYS[] = {U"клиент", U"проект", U"площадк",
                                                           U"client", U"site"};
// Note words: a column titled with one of these is never promoted to "name".
inline constexpr std::u32string_view NOTE_HEADERS[] = {
    U"примечан", U"комментар", U"описан", U"заметк",  U"пояснен",     U"тип теста",
    U"ожидаем",  U"expected",  U"note",   U"comment", U"description", U"memo"};

// One entry of ID_KEYS: the keys that name a column of this kind.
struct IdKeys {
  std::string_view kind;
  std::span<const std::u32string_view> keys;
};

namespace id_keys {
inline constexpr std::u32string_view INN[] = {U"инн"};
inline constexpr std::u32string_view KPP[] = {U"кпп"};
inline constexpr std::u32string_view OGRN[] = {U"огрнип", U"огрн"};
inline constexpr std::u32string_view BIK[] = {U"бик", U"swift", U"bic"};
inline constexpr std::u32string_view PHONE[] = {U"телефон", U"мобильный", U"phone", U"telephone",
                                                U"mobile"};
inline constexpr std::u32string_view EMAIL[] = {U"e-mail", U"email", U"электронная почта"};
inline constexpr std::u32string_view PASSPORT[] = {U"паспорт", U"passport"};
inline constexpr std::u32string_view SNILS[] = {U"снилс"};
inline constexpr std::u32string_view CARD[] = {U"номер карты", U"банковская карта"};
inline constexpr std::u32string_view ADDRESS[] = {U"юридический адрес", U"фактический адрес",
                                                  U"адрес", U"address"};
inline constexpr std::u32string_view CONTRACT[] = {U"номер договора", U"договор", U"контракт",
                                                   U"contract", U"agreement"};
inline constexpr std::u32string_view DOC[] = {U"номер документа", U"document number",
                                              U"invoice number", U"invoice no"};
inline constexpr std::u32string_view PERSON[] = {
    U"фио",       U"сотрудник", U"физическое лицо", U"директор", U"full name",      U"first name",
    U"last name", U"surname",   U"employee",        U"director", U"contact person", U"signatory"};
inline constexpr std::u32string_view ORG[] = {
    U"контрагент", U"организация", U"наименование", U"покупатель",   U"поставщик",
    U"клиент",     U"company",     U"organization", U"organisation", U"counterparty",
    U"supplier",   U"customer",    U"vendor"};
inline constexpr std::u32string_view DATE[] = {U"дата", U"date"};
}  // namespace id_keys

// Tried in this order; the first kind with a matching key gives the role "id:" + kind.
inline constexpr IdKeys ID_KEYS[] = {
    {"INN", id_keys::INN},           {"KPP", id_keys::KPP},           {"OGRN", id_keys::OGRN},
    {"BIK", id_keys::BIK},           {"PHONE", id_keys::PHONE},       {"EMAIL", id_keys::EMAIL},
    {"PASSPORT", id_keys::PASSPORT}, {"SNILS", id_keys::SNILS},       {"CARD", id_keys::CARD},
    {"ADDRESS", id_keys::ADDRESS},   {"CONTRACT", id_keys::CONTRACT}, {"DOC", id_keys::DOC},
    {"PERSON", id_keys::PERSON},     {"ORG", id_keys::ORG},           {"DATE", id_keys::DATE}};

// The cells of a sheet in reading order, as views of texts the caller keeps (or texts given to
// it to keep). Built once from cells in any order; a later cell at a position replaces an
// earlier one. Absent rows and cells simply have no entry. Flat, so that a register of a
// million cells costs two small records per cell rather than a tree of copied texts.
class SheetRows {
 public:
  struct Cell {
    int row = 0;
    int col = 0;
    std::u32string_view text;
  };
  struct Row {
    int index = 0;
    std::span<const Cell> cells;  // by column
    // The cell of that column, or null.
    const Cell* find(int col) const;
  };

  SheetRows() = default;
  // Cells whose texts outlive this object.
  explicit SheetRows(std::vector<Cell> cells);
  // Cells whose texts this object keeps.
  static SheetRows owning(std::vector<std::pair<std::pair<int, int>, std::u32string>> cells);
  // Rows written as row -> column -> text (small tables, tests).
  static SheetRows of(const std::map<int, std::map<int, std::u32string>>& rows);

  SheetRows(SheetRows&&) = default;
  SheetRows& operator=(SheetRows&&) = default;
  SheetRows(const SheetRows&) = delete;
  SheetRows& operator=(const SheetRows&) = delete;

  // Rows that have at least one cell, top to bottom.
  std::span<const Row> rows() const { return rows_; }
  // The rows below row `index`.
  std::span<const Row> rows_after(int index) const;
  // The row of that index, or null.
  const Row* row(int index) const;

 private:
  void index_rows();
  std::vector<std::u32string> owned_;
  std::vector<Cell> cells_;
  std::vector<Row> rows_;
};

// The roles of a sheet's columns as decided from its header row.
struct SheetRoles {
  std::optional<int> header_row;         // absent when the sheet has no header row
  std::map<int, std::string> roles;      // column -> role; empty without a header row
  std::map<int, std::u32string> titles;  // column -> trimmed header text
};

// True when any key occurs in the folded text (ASCII keys need a non-a-z boundary on both
// sides; other keys are substrings, inside words too).
bool _has(std::u32string_view text, std::span<const std::u32string_view> keys);

// The role of a column with this header text ("unknown" when nothing matches).
std::string column_role(std::u32string_view header);

// The role a label gives the value beside it: its column role, unless the label is itself a
// person's name (keys are found inside words: "инн" in "Инна").
std::string label_role(std::u32string_view label);

// "empty" (under 2 characters once trimmed), "number" (digits, spaces and . , % + - – — /
// only) or "text".
std::string _cell_kind(std::u32string_view text);

// Index of the header row (explicit headers, then scoring, then labels), or absent.
std::optional<int> header_row(const SheetRows& rows);

// Header row, each header cell's column role and title, with "unknown" text columns whose
// title is not a note promoted to "name".
SheetRoles roles_for_sheet(const SheetRows& rows);

// Columns of money: "financial" and "accounting" roles.
bool money_role(std::string_view role);

}  // namespace anonymizer
