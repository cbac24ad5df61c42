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

}  // namespace anonymizer
