/*
 * Tests and computes check digits by turning text into digit values and comparing a weighted sum
 * or a remainder with the digits at the end. The ИНН and ОГРН tests accept nothing but digits, the
 * СНИЛС test skips other characters and the Luhn test skips ordinary spaces. The completing
 * functions share the ИНН weights with inn_valid, so a prefix of nine or ten digits comes back as
 * a number that inn_valid accepts.
 */
#include "anonymizer/core/detect/checksums.hpp"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <vector>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

constexpr std::array<int, 9> kInn10Weights = {2, 4, 10, 3, 5, 9, 4, 6, 8};
constexpr std::array<int, 10> kInn12FirstWeights = {7, 2, 4, 10, 3, 5, 9, 4, 6, 8};
constexpr std::array<int, 11> kInn12SecondWeights = {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8};
constexpr std::array<int, 9> kSnilsWeights = {9, 8, 7, 6, 5, 4, 3, 2, 1};

int digit_value(char32_t c) {
  return u_charDigitValue(static_cast<UChar32>(c));
}

// The digit values of a text made only of digits; absent when any other character occurs.
std::optional<std::vector<int>> all_digits(std::u32string_view text) {
  std::vector<int> out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (!is_digit(c)) return std::nullopt;
    out.push_back(digit_value(c));
  }
  // An empty text gives an empty vector, not an absent one; the length tests of the callers turn
  // it down.
  return out;
}

// The caller must supply at least N digits, since the loop does not test the size. A remainder of
// 10 becomes 0. For 123456789 with the ИНН-10 weights the sum is 279 and 279 % 11 = 4, so
// 1234567894 is valid.
template <size_t N>
int weighted_check(const std::vector<int>& digits, const std::array<int, N>& weights) {
  int sum = 0;
  for (size_t i = 0; i < N; ++i)
    sum += digits[i] * weights[i];
  return sum % 11 % 10;
}

// Remainder of the number formed by the first `count` digits, without building the number.
int prefix_mod(const std::vector<int>& digits, size_t count, int modulus) {
  int rem = 0;
  for (size_t i = 0; i < count; ++i)
    rem = (rem * 10 + digits[i]) % modulus;
  return rem;
}

char32_t digit_char(int value) {
  return static_cast<char32_t>(U'0' + value);
}

// Digit values of the prefix, characters that are not digits counting as 0 (no validation).
std::vector<int> loose_digits(std::u32string_view text) {
  std::vector<int> out;
  out.reserve(text.size());
  for (char32_t c : text)
    out.push_back(is_digit(c) ? digit_value(c) : 0);
  return out;
}

}  // namespace

bool inn_valid(std::u32string_view text) {
  const auto digits = all_digits(text);
  if (!digits) return false;
  const auto& d = *digits;
  if (d.size() == 10) return weighted_check(d, kInn10Weights) == d[9];
  if (d.size() == 12) {
    return weighted_check(d, kInn12FirstWeights) == d[10] &&
           weighted_check(d, kInn12SecondWeights) == d[11];
  }
  return false;
}

std::u32string complete_inn10(std::u32string_view prefix) {
  std::vector<int> d = loose_digits(prefix);
  // Padding a short prefix with zeros keeps weighted_check inside the vector.
  d.resize(9, 0);
  std::u32string out(prefix);
  out += digit_char(weighted_check(d, kInn10Weights));
  return out;
}

std::u32string complete_inn12(std::u32string_view prefix) {
  std::vector<int> d = loose_digits(prefix);
  d.resize(10, 0);
  const int first = weighted_check(d, kInn12FirstWeights);
  // The second check digit covers the first one too, so the first must be appended before the
  // second sum.
  d.push_back(first);
  const int second = weighted_check(d, kInn12SecondWeights);
  std::u32string out(prefix);
  out += digit_char(first);
  out += digit_char(second);
  return out;
}

bool snils_valid(std::u32string_view text) {
  std::vector<int> d;
  for (char32_t c : text) {
    if (is_digit(c)) d.push_back(digit_value(c));
  }
  if (d.size() != 11) return false;
  int sum = 0;
  for (size_t i = 0; i < kSnilsWeights.size(); ++i)
    sum += d[i] * kSnilsWeights[i];
  // Digits 112233445 give the sum 95, which is the check number itself. Larger sums are reduced
  // modulo 101, and a remainder of 100 counts as 0, as with the sum 201.
  int check = 0;
  if (sum < 100) {
    check = sum;
  } else if (sum == 100 || sum == 101) {
    check = 0;
  } else {
    check = sum % 101;
    if (check == 100) check = 0;
  }
  return check == d[9] * 10 + d[10];
}

bool luhn_valid(std::u32string_view text) {
  std::vector<int> d;
  size_t without_spaces = 0;
  for (char32_t c : text) {
    if (c == U' ') continue;
    ++without_spaces;
    if (is_digit(c)) d.push_back(digit_value(c));
  }
  if (d.size() < 13 || d.size() > 19 || d.size() != without_spaces) return false;
  // The last digit must never be doubled. With 16 digits the even indexes are doubled, with 15 the
  // odd ones.
  const size_t parity = d.size() % 2;
  int total = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int v = d[i];
    if (i % 2 == parity) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    total += v;
  }
  return total % 10 == 0;
}

bool ogrn_valid(std::u32string_view text) {
  const auto digits = all_digits(text);
  if (!digits) return false;
  const auto& d = *digits;
  // The remainder can have two digits, and its last one is compared: 10 counts as 0, 12 as 2.
  if (d.size() == 13) return prefix_mod(d, 12, 11) % 10 == d[12];
  if (d.size() == 15) return prefix_mod(d, 14, 13) % 10 == d[14];
  return false;
}

}  // namespace anonymizer
