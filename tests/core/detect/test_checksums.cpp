/*
 * Checks the control-digit validators for INN, SNILS, card and OGRN numbers, and the two functions
 * that append INN control digits. Validator tests pass a table of texts and expected verdicts
 * through one shared loop, while the completion tests compare exact results and feed two of them
 * back into the validator. No state is shared, so the tests can run in any order.
 */
#include "anonymizer/core/detect/checksums.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace anonymizer {
namespace {

struct Case {
  const char32_t* text;
  bool valid;
};

void expect_all(const std::function<bool(std::u32string_view)>& check,
                std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // The message gives the length of the text, not its row, because a UTF-32 string has no stream
    // output; rows of equal length look alike in a failure.
    EXPECT_EQ(check(c.text), c.valid) << "text #" << std::u32string(c.text).size() << " chars";
  }
}

// For 7707083893 the weights 2, 4, 10, 3, 5, 9, 4, 6, 8 give 267, and 267 mod 11 is 3, the last
// digit. A remainder of 10 is written as 0.
TEST(Checksums, InnTenAndTwelveDigits) {
  expect_all(inn_valid, {
                            {U"7707083893", true},
                            {U"7707083894", false},
                            {U"7700000070", true},  // weighted sum mod 11 is 10: check digit 0
                            {U"7700000071", false},
                            {U"770708389324", true},
                            {U"770708389325", false},  // second check digit wrong
                            {U"770708389314", false},  // first check digit wrong
                            {U"500301234503", true},
                            {U"77070838930", false},  // eleven digits
                            {U"770708 3893", false},  // a space inside
                            {U"7707083893 ", false},
                            {U"", false},
                            {U"77070838a3", false},
                            // Digits of another script count by their value, as `\d` finds them.
                            {U"٧٧٠٧٠٨٣٨٩٣", true},
                        });
}

TEST(Checksums, CompleteInnAppendsCheckDigits) {
  EXPECT_EQ(complete_inn10(U"770708389"), U"7707083893");
  EXPECT_EQ(complete_inn10(U"770000007"), U"7700000070");
  // The second digit depends on the first: the ten digits give 310, mod 11 is 2, and the eleven
  // digits with that 2 give 279, mod 11 is 4.
  EXPECT_EQ(complete_inn12(U"7707083893"), U"770708389324");
  EXPECT_EQ(complete_inn12(U"5003012345"), U"500301234503");
  EXPECT_TRUE(inn_valid(complete_inn10(U"123456789")));
  EXPECT_TRUE(inn_valid(complete_inn12(U"1234567890")));
}

// Only the length is checked: one character is added to an empty text and two to "12ab", so odd
// input still gets its full number of check digits.
TEST(Checksums, CompleteInnNeverFailsOnOddInput) {
  EXPECT_EQ(complete_inn10(U"").size(), 1u);
  EXPECT_EQ(complete_inn12(U"12ab").size(), 6u);
}

// The nine digits are weighted 9 down to 1: 112233445 gives 95, which is the control pair itself.
TEST(Checksums, Snils) {
  expect_all(snils_valid, {
                              {U"11223344595", true},
                              {U"112-233-445 95", true},
                              {U"112 233 445 95", true},
                              {U"112-233-445-95", true},
                              {U"11223344596", false},
                              {U"03251511199", true},  // sum 99: the sum itself
                              {U"61040020800", true},  // sum 100: 00
                              {U"61040020801", false},
                              {U"30133244600", true},    // sum 101: 00
                              {U"44322092849", true},    // sum 150: 150 mod 101
                              {U"63047595700", true},    // sum 201: mod 101 gives 100, so 00
                              {U"1122334459", false},    // ten digits
                              {U"112233445950", false},  // twelve digits
                              {U"00000000000", true},    // no lower bound on the number
                              {U"", false},
                          });
}

// All-zero texts have a sum of 0, which passes the checksum, so those rows test the length limits
// of 13 and 19 alone.
TEST(Checksums, Luhn) {
  expect_all(luhn_valid, {
                             {U"4111111111111111", true},
                             {U"4111 1111 1111 1111", true},
                             {U"4111-1111-1111-1111", false},  // only spaces are allowed
                             {U"4111\t1111\t1111\t1111", false},
                             {U"4111111111111112", false},
                             {U"0000000000000", true},          // 13 digits
                             {U"000000000000", false},          // 12 digits
                             {U"0000000000000000000", true},    // 19 digits
                             {U"00000000000000000000", false},  // 20 digits
                             {U"5500000000000004", true},
                             {U"", false},
                         });
}

// Thirteen digits use mod 11 and fifteen use mod 13: 102770013219 mod 11 is 5, and 30450011600015
// mod 13 is 7. The longer prefix does not fit in 32 bits.
TEST(Checksums, OgrnAndOgrnip) {
  expect_all(ogrn_valid, {
                             {U"1027700132195", true},
                             {U"1027700132196", false},
                             {U"304500116000157", true},  // the 14-digit prefix as one number
                             {U"304500116000158", false},
                             {U"312774600123451", true},
                             {U"10277001321950", false},  // 14 digits
                             {U" 1027700132195", false},
                             {U"1027700132195 ", false},
                             {U"", false},
                         });
}

}  // namespace
}  // namespace anonymizer
