/*
 * Turns file bytes into code points and back while remembering which encoding was found.
 * decode_bytes() tries the UTF-8 mark, then plain UTF-8, then Windows-1251, and returns the
 * encoding name that encode_text() accepts for writing. Both directions are strict: they throw
 * TextCodecError rather than substitute a character. load_txt() adds the line ending style to the
 * decoded result.
 */
#include "anonymizer/core/textio.hpp"

#include <array>
#include <cstdio>
#include <unordered_map>

namespace anonymizer {
namespace {

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. 0x98 is undefined (0).
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
};

char32_t cp1251_char(unsigned char b) {
  if (b < 0x80) return b;
  // The upper 64 bytes are contiguous in Unicode, so an offset is enough: 0xE0 gives 0x0410 + 0x20
  // = U+0430.
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kCp1251High[b - 0x80];
}

const std::unordered_map<char32_t, unsigned char>& cp1251_reverse() {
  // Built once on first use; initialisation of a local static is thread-safe, and the table is
  // only read afterwards.
  static const auto table = [] {
    std::unordered_map<char32_t, unsigned char> m;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char32_t c = cp1251_char(static_cast<unsigned char>(b));
      // Zero marks the undefined byte, which must not become a way to write U+0000.
      if (c != 0) m.emplace(c, static_cast<unsigned char>(b));
    }
    return m;
  }();
  return table;
}

std::string hex_byte(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

DecodedText decode_bytes(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    // The mark settles the encoding, so bad bytes after it are an error and never fall through to
    // Windows-1251.
    try {
      return {utf8_to_u32(bytes.substr(3)), "utf-8-sig"};
    } catch (const Utf8Error& e) {
      throw TextCodecError(std::string("Файл с меткой UTF-8 содержит неверные байты: ") + e.what());
    }
  }
  // This test must come before Windows-1251, which accepts nearly every byte sequence and would
  // turn UTF-8 text into wrong letters.
  if (is_valid_utf8(bytes)) return {utf8_to_u32(bytes), "utf-8"};
  std::u32string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char32_t c = cp1251_char(static_cast<unsigned char>(bytes[i]));
    // cp1251_char() returns 0 both for a real NUL byte and for the undefined 0x98; only the latter
    // is an error. The reported position is a byte offset counted from 0.
    if (c == 0 && bytes[i] != '\0') {
      throw TextCodecError("Кодировка не распознана: файл не в UTF-8, а байт " +
                           hex_byte(static_cast<unsigned char>(bytes[i])) + " в позиции " +
                           std::to_string(i) + " не определён в Windows-1251");
    }
    text += c;
  }
  return {std::move(text), "cp1251"};
}

Bytes encode_text(std::u32string_view text, std::string_view encoding) {
  if (encoding == "utf-8" || encoding == "utf-8-sig") {
    try {
      // decode_bytes() strips the mark, so it is put back here, even for empty text.
      std::string out = encoding == "utf-8-sig" ? "\xEF\xBB\xBF" : "";
      out += u32_to_utf8(text);
      return out;
    } catch (const Utf8Error& e) {
      throw TextCodecError(std::string("Текст нельзя записать в UTF-8: ") + e.what());
    }
  }
  if (encoding == "cp1251") {
    const auto& reverse = cp1251_reverse();
    Bytes out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char32_t c = text[i];
      // ASCII is the same in both encodings and is absent from the reverse table, which starts at
      // 0x80.
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      const auto it = reverse.find(c);
      if (it == reverse.end()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
        throw TextCodecError(std::string("Символ ") + buf + " в позиции " + std::to_string(i) +
                             " нельзя записать в кодировке Windows-1251");
      }
      out += static_cast<char>(it->second);
    }
    return out;
  }
  throw TextCodecError("Неизвестная кодировка: " + std::string(encoding));
}

std::string _newline(std::u32string_view text) {
  // One CR LF decides for a mixed file; a lone CR does not count and gives "\n".
  return text.find(U"\r\n") != std::u32string_view::npos ? "\r\n" : "\n";
}

TxtFile load_txt(std::string_view bytes) {
  DecodedText d = decode_bytes(bytes);
  // Must be computed before the next line moves the text out of d.
  std::string nl = _newline(d.text);
  return {std::move(d.text), std::move(d.encoding), std::move(nl)};
}

}  // namespace anonymizer
