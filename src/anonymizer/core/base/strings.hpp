// Small string helpers that several layers need.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace anonymizer {

// The items with the separator between them.
inline std::string join(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// ASCII letters lowered; every other byte as it is.
inline std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// ASCII letters raised; every other byte as it is.
inline std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// `digits` random lowercase hexadecimal digits, for names nobody else picks.
inline std::string random_hex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  while (out.size() < digits) {
    unsigned value = rd();
    for (int i = 0; i < 8 && out.size() < digits; ++i, value >>= 4)
      out += kHex[value & 0xF];
  }
  return out;
}

// The longest prefix of UTF-8 `text` of at most `bytes` bytes that ends between characters.
inline std::string utf8_prefix(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

// File names the program makes stay this short in bytes, so that a prefix, a " (n)" and the
// staging suffix still fit the 255 bytes file systems allow.
inline constexpr size_t kMaxMadeNameBytes = 200;

}  // namespace anonymizer
