// UTF-8 <-> UTF-32 conversion and the Unicode character facts the engine relies on.
// Engine text is std::u32string: one element per code point, so every offset is an index.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace anonymizer {

// Raw bytes of a file or of a stored blob.
using Bytes = std::string;

// Invalid UTF-8 input (or an unencodable code point on output). Never replaced silently.
class Utf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTF-16 as files store it: surrogate pairs joined, a lone surrogate becomes U+FFFD.
std::u32string utf16_to_u32(std::u16string_view s);

// Strict decoding: overlong forms, surrogates and values above U+10FFFF throw Utf8Error.
std::u32string utf8_to_u32(std::string_view bytes);
// Same check without throwing.
bool is_valid_utf8(std::string_view bytes);

// How much of a text's non-ASCII bytes belong to valid UTF-8 sequences, and where the first
// byte that does not is: text in UTF-8 with a damaged byte looks unlike a legacy encoding.
struct Utf8Profile {
  size_t high = 0;        // bytes 0x80 and above
  size_t valid_high = 0;  // of them, bytes of valid multi-byte sequences
  std::optional<size_t> first_invalid;
};
Utf8Profile utf8_profile(std::string_view bytes);
// Throws Utf8Error for surrogates and values above U+10FFFF.
std::string u32_to_utf8(std::u32string_view text);

// Unicode full case folding (ß -> ss), as used for every case-insensitive comparison.
std::u32string case_fold(std::u32string_view text);
// Full case folding of UTF-8 text; the result is UTF-8.
std::string case_fold_utf8(std::string_view text);
// Simple case folding of one code point (the fold of case-insensitive pattern matching).
char32_t fold_simple_table(char32_t c);
inline char32_t fold_simple(char32_t c) {
  // The common alphabets inline: detection folds every character of its texts.
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x430 && c <= 0x45F) return c;
  return fold_simple_table(c);
}

// Unicode White_Space (no-break space and line separators included).
bool is_space(char32_t c);
// Decimal digit of any script (general category Nd).
bool is_digit(char32_t c);
// Word character as in regular expressions: letter, number or underscore.
bool is_word(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);

// Leading and trailing Unicode whitespace removed.
std::u32string_view trim(std::u32string_view text);

}  // namespace anonymizer
