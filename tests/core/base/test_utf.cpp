#include "anonymizer/core/base/utf.hpp"

#include <gtest/gtest.h>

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
