// Check digits of Russian identifiers and payment cards. Pure functions over text: no state,
// nothing raised. A "digit" is any Unicode decimal digit, read by its numeric value, so that
// these tests agree with the detector's Unicode-aware `\d`.
#pragma once

#include <string>
#include <string_view>

namespace anonymizer {

// A 10- or 12-digit ИНН (digits only, nothing else) with correct check digits.
bool inn_valid(std::u32string_view text);
// The nine given digits followed by their ИНН-10 check digit. The input is not validated.
std::u32string complete_inn10(std::u32string_view prefix);
// The ten given digits followed by their two ИНН-12 check digits. The input is not validated.
std::u32string complete_inn12(std::u32string_view prefix);
// Exactly 11 digits among the text's characters (others are skipped) with a correct СНИЛС
// check number.
bool snils_valid(std::u32string_view text);
// 13 to 19 digits, only ordinary spaces besides, passing the Luhn test.
bool luhn_valid(std::u32string_view text);
// A 13-digit ОГРН or 15-digit ОГРНИП (digits only) with a correct check digit.
bool ogrn_valid(std::u32string_view text);

}  // namespace anonymizer
