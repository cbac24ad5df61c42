// Bytes <-> text for TXT and CSV files: UTF-8 (with or without the byte order mark) or
// Windows-1251, decided from the bytes; the same encoding is used to write the copy back.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "anonymizer/core/utf.hpp"

namespace anonymizer {

// Bytes that cannot be decoded, or text that the encoding cannot represent.
class TextCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedText {
  std::u32string text;
  std::string encoding;  // "utf-8-sig", "utf-8" or "cp1251"
};

// BOM -> UTF-8 without fallback; valid UTF-8 -> "utf-8"; else strict Windows-1251 (0x98 fails).
DecodedText decode_bytes(std::string_view bytes);
// Strict: a character the encoding cannot hold throws TextCodecError.
Bytes encode_text(std::u32string_view text, std::string_view encoding);
// "\r\n" when the text has at least one CR LF, else "\n".
std::string _newline(std::u32string_view text);

struct TxtFile {
  std::u32string text;  // line endings exactly as in the file
  std::string encoding;
  std::string newline;  // informative only
};

TxtFile load_txt(std::string_view bytes);

}  // namespace anonymizer
