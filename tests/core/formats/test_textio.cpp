#include "anonymizer/core/formats/text/textio.hpp"

#include <gtest/gtest.h>

namespace anonymizer {
namespace {

const std::string kIvanovCp1251 = "\xC8\xE2\xE0\xED\xEE\xE2";
const std::string kIvanovUtf8 = "Иванов";

TEST(TextIo, DecodeAndEncodeRoundTrip) {
  struct Case {
    std::string bytes;
    std::string encoding;
    std::u32string text;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + kIvanovUtf8, "utf-8-sig", U"Иванов"},
      {kIvanovUtf8, "utf-8", U"Иванов"},
      {kIvanovCp1251, "cp1251", U"Иванов"},
      {"plain ascii", "utf-8", U"plain ascii"},
      {"", "utf-8", U""},
      {"\xB9 15\r\n\xA8\xEB\xEA\xE0 \x96 \xAB\xF1\xEB\xEE\xE2\xEE\xBB", "cp1251",
       U"№ 15\r\nЁлка – «слово»"},
      // Windows "Unicode" text: UTF-16 with its mark, either byte order, pairs for U+1F600.
      {std::string("\xFF\xFE\x18\x04\x1D\x04\x1D\x04 \x00"
                   "7\x00\r\x00\n\x00",
                   16),
       "utf-16-le", U"ИНН 7\r\n"},
      {std::string("\xFE\xFF\x04\x18\x00 \xD8\x3D\xDE\x00", 10), "utf-16-be", U"И 😀"},
      {"\xFF\xFE", "utf-16-le", U""},
  };
  for (const auto& c : cases) {
    const DecodedText d = decode_bytes(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding) << c.bytes;
    EXPECT_EQ(d.text, c.text) << c.bytes;
    EXPECT_EQ(encode_text(d.text, d.encoding), c.bytes) << c.bytes;
  }
}

TEST(TextIo, EveryDefinedCp1251ByteRoundTrips) {
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b) {
    if (b != 0x98) all += static_cast<char>(b);
  }
  const DecodedText d = decode_bytes(all);
  EXPECT_EQ(d.encoding, "cp1251");
  EXPECT_EQ(d.text.size(), all.size());
  EXPECT_EQ(encode_text(d.text, "cp1251"), all);
}

TEST(TextIo, RefusalsAreErrorsNotReplacements) {
  EXPECT_THROW(decode_bytes(kIvanovCp1251 + "\x98"), TextCodecError);
  // A byte order mark promises UTF-8: no fallback to Windows-1251.
  EXPECT_THROW(decode_bytes("\xEF\xBB\xBF" + kIvanovCp1251), TextCodecError);
  EXPECT_THROW(encode_text(U"Иванов 😀", "cp1251"), TextCodecError);
  EXPECT_THROW(encode_text(U"ĳ", "cp1251"), TextCodecError);
  EXPECT_THROW(encode_text(U"x", "koi8-r"), TextCodecError);
}

// UTF-8 text with one damaged byte is not Windows-1251: read as such, every Cyrillic name
// would become noise. The damaged byte and its position are named.
TEST(TextIo, DamagedUtf8IsRefusedWithTheByteAndPosition) {
  try {
    decode_bytes("ИНН Иванова: " + std::string("\xFF") + "7707083893");
    ADD_FAILURE() << "accepted";
  } catch (const TextCodecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Файл в кодировке UTF-8 повреждён: байт 0xFF в позиции 23 не является частью "
              "символа. Исправьте файл или сохраните его заново в UTF-8.");
  }
  // Windows-1251 Russian text, whose bytes rarely form UTF-8, is still read as it is.
  EXPECT_EQ(decode_bytes(kIvanovCp1251 + " \xD0\xB0").encoding, "cp1251");
}

TEST(TextIo, TextThatWouldBeMisreadIsRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-32 LE", std::string("\xFF\xFE\x00\x00\x31\x00\x00\x00", 8)},
      {"UTF-32 BE", std::string("\x00\x00\xFE\xFF\x00\x00\x00\x31", 8)},
      {"UTF-16 without a mark", std::string("7\x00"
                                            "7\x00"
                                            "0\x00"
                                            "7\x00",
                                            8)},
      {"UTF-16 cut in a character", std::string("\xFF\xFE\x31\x00\x32", 5)},
      {"UTF-16 lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4)},
      {"UTF-16 high surrogate at the end", std::string("\xFE\xFF\xD8\x3D", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_bytes(c.bytes), TextCodecError) << c.name;
  }
}

TEST(TextIo, NewlineAndTxtLoading) {
  EXPECT_EQ(_newline(U"a\nb\r\nc\nd"), "\r\n");
  EXPECT_EQ(_newline(U"a\rb\rc"), "\n");
  EXPECT_EQ(_newline(U""), "\n");
  const std::string mixed = "a\nb\r\nc\rd\n";
  const TxtFile txt = load_txt(mixed);
  EXPECT_EQ(txt.newline, "\r\n");
  EXPECT_EQ(encode_text(txt.text, txt.encoding), mixed);
  const TxtFile empty = load_txt("");
  EXPECT_EQ(empty.text, U"");
  EXPECT_EQ(empty.encoding, "utf-8");
  EXPECT_EQ(empty.newline, "\n");
}

}  // namespace
}  // namespace anonymizer
