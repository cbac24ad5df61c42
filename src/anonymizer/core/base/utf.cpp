/*
 * Converts between UTF-8, UTF-16 and UTF-32, folds case and classifies characters. The UTF-8
 * readers share one strict decoder and differ in their answer to a bad sequence: utf8_to_u32
 * throws, is_valid_utf8 returns false, utf8_profile counts it and goes on. Folding and the
 * character classes settle common ASCII and Cyrillic input by range and ask ICU's tables about the
 * rest.
 */
#include "anonymizer/core/base/utf.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace anonymizer {
namespace {

// Decodes one code point at bytes[i]; returns its length or 0 when the sequence is invalid.
size_t decode_one(std::string_view bytes, size_t i, char32_t& out) {
  // The caller guarantees that i is inside the text; only the bytes after the lead are checked
  // against the end.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  size_t len;
  char32_t cp;
  // The smallest value that needs this length; anything below it is an overlong form, such as E0
  // 80 80 for zero.
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > bytes.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: D0 90 starts as 0x10 and becomes 0x410.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Surrogates are refused, as the decoder does, so text written here can be read back.
    if (cp >= 0xD800 && cp <= 0xDFFF) throw Utf8Error("суррогатный код символа в тексте");
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw Utf8Error("код символа вне диапазона Unicode");
  }
}

}  // namespace

std::u32string utf8_to_u32(std::string_view bytes) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the string never
  // regrows.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t len = decode_one(bytes, i, cp);
    if (len == 0) {
      throw Utf8Error("неверная последовательность UTF-8 в позиции " + std::to_string(i));
    }
    out += cp;
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t len = decode_one(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Measures how far the bytes above 0x7F form valid UTF-8, without failing. For D0 41, high is 1,
// valid_high is 0 and first_invalid is 0.
Utf8Profile utf8_profile(std::string_view bytes) {
  Utf8Profile profile;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decode_one(bytes, i, cp);
    if (len == 0) {
      if (!profile.first_invalid) profile.first_invalid = i;
      ++profile.high;
      // Steps over one byte only, so a valid sequence right after a bad lead byte is still
      // recognised.
      ++i;
      continue;
    }
    profile.high += len;
    profile.valid_high += len;
    i += len;
  }
  return profile;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text)
    append_utf8(out, cp);
  return out;
}

namespace {

// Characters whose folding is known without the tables: ASCII, the basic Cyrillic block and
// the punctuation of Russian texts (no-break space, guillemets, dashes, quotes, №); µ (U+00B5)
// folds to a Greek letter and is left to the tables.
bool folds_simply(char32_t c) {
  return c < 0x80 || (c >= 0x400 && c <= 0x45F) || (c >= 0xA0 && c <= 0xBF && c != 0xB5) ||
         (c >= 0x2000 && c <= 0x206F) || c == 0x2116;
}

char32_t fold_simply(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // Ѐ to Џ lie 0x50 below their small letters, not 0x20: Ё U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

}  // namespace

// The result may be longer than the input, since full folding turns ß into "ss"; positions in the
// folded text need not fit the original.
std::u32string case_fold(std::u32string_view text) {
  // Russian and English texts fold without a round trip through UTF-16 and the tables.
  if (std::all_of(text.begin(), text.end(), folds_simply)) {
    std::u32string out(text);
    for (char32_t& c : out)
      c = fold_simply(c);
    return out;
  }

  std::vector<UChar> utf16;
  utf16.reserve(text.size() + 8);
  for (char32_t cp : text) {
    if (cp >= 0x10000) {
      // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same step: U+1F600
      // gives D83D and then DE00.
      utf16.push_back(static_cast<UChar>(0xD7C0 + (cp >> 10)));
      utf16.push_back(static_cast<UChar>(0xDC00 | (cp & 0x3FF)));
    } else {
      utf16.push_back(static_cast<UChar>(cp));
    }
  }
  // Full folding grows UTF-16 text at most threefold. A buffer that was too small would be
  // reported as a failure and throw, not cut the text.
  std::vector<UChar> folded(utf16.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), utf16.data(),
                            static_cast<int32_t>(utf16.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) throw std::runtime_error("ошибка свёртки регистра");
  std::u32string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const UChar u = folded[static_cast<size_t>(i)];
    // A pair is joined and its second unit consumed by the ++i inside; a surrogate without a
    // partner passes through unchanged.
    if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(folded[static_cast<size_t>(i) + 1])) {
      out += static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, folded[static_cast<size_t>(++i)]));
    } else {
      out += static_cast<char32_t>(u);
    }
  }
  return out;
}

// One character in, one out, so lengths are kept: ß stays ß here, while case_fold makes it "ss".
char32_t fold_simple_table(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string case_fold_utf8(std::string_view text) {
  // Invalid UTF-8 throws Utf8Error during decoding, before any folding.
  return u32_to_utf8(case_fold(utf8_to_u32(text)));
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  // The Cyrillic block holds no white space, so the table lookup can be skipped; the no-break
  // space U+00A0 does reach the table and counts as space.
  if (c >= 0x400 && c <= 0x4FF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c >= 0x400 && c <= 0x4FF) return false;
  // Decimal digits of other scripts count, but ² does not, although is_word accepts it as a
  // number.
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  if (c >= 0x400 && c <= 0x481) return true;  // Cyrillic letters
  // Combining marks fall to the default and are not word characters.
  const int8_t t = u_charType(static_cast<UChar32>(c));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Returns a view into the caller's text, which must outlive it; text of spaces only gives an empty
// view.
std::u32string_view trim(std::u32string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b]))
    ++b;
  while (e > b && is_space(text[e - 1]))
    --e;
  return text.substr(b, e - b);
}

std::u32string utf16_to_u32(std::u16string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200, that is U+1F600; the extra ++i then skips the
      // second half.
      out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      out += U'\uFFFD';  // a lone surrogate is no character
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace anonymizer
