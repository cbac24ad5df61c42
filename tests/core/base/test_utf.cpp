#include "anonymizer/core/base/utf.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace anonymizer {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string text = "Иванов A ё € 😀 \xC2\xA0";
  const std::u32string wide = utf8_to_u32(text);
  EXPECT_EQ(wide, U"Иванов A ё € 😀 \u00A0");
  EXPECT_EQ(u32_to_utf8(wide), text);
}

TEST(Utf, RefusesInvalidUtf8) {
  const char* cases[] = {
      "\xC0\xAF",          // overlong slash
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xD0",              // truncated
      "\x80",              // stray continuation
      "\xC8\xE2\xE0\xED",  // Windows-1251 "Иван"
  };
  for (const char* c : cases) {
    EXPECT_FALSE(is_valid_utf8(c)) << c;
    EXPECT_THROW(utf8_to_u32(c), Utf8Error) << c;
  }
  EXPECT_THROW(u32_to_utf8(std::u32string(1, char32_t{0xD800})), Utf8Error);
}

TEST(Utf, FullCaseFolding) {
  EXPECT_EQ(case_fold(U"ИВАНОВ Straße ЁЛКА"), U"иванов strasse ёлка");
  EXPECT_EQ(case_fold_utf8("Report.TXT"), "report.txt");
  EXPECT_EQ(case_fold(U"𐐀"), U"𐐨");  // Deseret: folding outside the BMP
}

// The quick paths for Russian and English text agree with the Unicode tables character by
// character.
TEST(Utf, QuickPathsAgreeWithTheTables) {
  for (char32_t c = 0; c < 0x2200; ++c) {
    const auto cp = static_cast<UChar32>(c);
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u32string one(1, c);
    std::u32string tables = case_fold(one + U"\U00010400");  // a Deseret letter: the table path
    tables.pop_back();
    ASSERT_EQ(case_fold(one), tables) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_space(c), static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_digit(c), u_charType(cp) == U_DECIMAL_DIGIT_NUMBER)
        << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c = 0x400; c <= 0x481; ++c)
    EXPECT_TRUE(is_word(c));
}

TEST(Utf, CharacterClasses) {
  EXPECT_TRUE(is_space(U'\u00A0'));
  EXPECT_TRUE(is_space(U'\u2028'));
  EXPECT_FALSE(is_space(U'_'));
  EXPECT_TRUE(is_digit(U'٣'));
  EXPECT_FALSE(is_digit(U'²'));
  EXPECT_TRUE(is_word(U'ё'));
  EXPECT_TRUE(is_word(U'_'));
  EXPECT_FALSE(is_word(U'-'));
  EXPECT_EQ(trim(U"\u00A0 x y\n"), U"x y");
}

}  // namespace
}  // namespace anonymizer
