// The vocabulary every part speaks: entity kinds, detection modes and the token syntax.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace anonymizer {

class Regex;

// The eighteen kind codes in their fixed order; every walk over kinds uses this order.
inline constexpr std::array<std::string_view, 18> TYPES = {
    "PERSON", "ORG",      "PHONE", "EMAIL", "INN",      "KPP",     "OGRN",    "BIK",  "ACCOUNT",
    "CARD",   "PASSPORT", "SNILS", "DOC",   "CONTRACT", "PROJECT", "ADDRESS", "DATE", "CUSTOM"};

// Kind code -> label shown by the interface, in the order of TYPES.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> TYPE_LABELS = {{
    {"PERSON", "ФИО"},
    {"ORG", "Организация"},
    {"PHONE", "Телефон"},
    {"EMAIL", "Почта"},
    {"INN", "ИНН"},
    {"KPP", "КПП"},
    {"OGRN", "ОГРН"},
    {"BIK", "БИК"},
    {"ACCOUNT", "Счёт"},
    {"CARD", "Карта"},
    {"PASSPORT", "Паспорт"},
    {"SNILS", "СНИЛС"},
    {"DOC", "Документ"},
    {"CONTRACT", "Договор"},
    {"PROJECT", "Проект"},
    {"ADDRESS", "Адрес"},
    {"DATE", "Дата"},
    {"CUSTOM", "Пользовательский тип"},
}};

// Mode key -> label, in selector order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MODE_LABELS = {{
    {"quick", "Быстрый"},
    {"standard", "Стандартный"},
    {"full", "Полный"},
}};

using KindSet = std::set<std::string, std::less<>>;

struct ModeEntry {
  std::string_view key;
  KindSet kinds;
};

// Mode key -> kinds that detection may report in that mode.
extern const std::array<ModeEntry, 3> MODES;

// Kinds of a mode; an unknown key yields the kinds of "standard".
const KindSet& mode_kinds(std::string_view mode);
bool is_mode(std::string_view mode);
bool is_type(std::string_view code);
// Label of a kind code; the code itself when it is not a kind.
std::string_view type_label(std::string_view code);

// A token: [[KIND_NNN]]; group 1 is the kind, group 2 the number.
inline constexpr std::u32string_view TOKEN_RE_TEXT =
    U"\\[\\[(PERSON|ORG|PHONE|EMAIL|INN|KPP|OGRN|BIK|ACCOUNT|CARD|PASSPORT|SNILS|DOC|CONTRACT|"
    U"PROJECT|ADDRESS|DATE|CUSTOM)_(\\d{3,})\\]\\]";

// TOKEN_RE_TEXT compiled once.
const Regex& token_regex();

// The token text for a kind and number: at least three digits, never truncated.
std::string make_token(std::string_view kind, long long number);

}  // namespace anonymizer
