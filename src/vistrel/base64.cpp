#include "base64.hpp"

#include <array>
#include <cstdint>

namespace vistrel {
namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kLetters[i])] = i;
  return v;
}();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, size_t maxBytes) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t length = text.size() / 4 * 3 - padding;
  if (length > maxBytes) return std::nullopt;
  std::string out;
  out.reserve(length);
  const size_t letters = text.size() - padding;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < letters; ++i) {
    int v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16), out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0, count = 0;
    }
  }
  if (count == 3) out += static_cast<char>(bits >> 10), out += static_cast<char>(bits >> 2);
  if (count == 2) out += static_cast<char>(bits >> 4);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t b = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kLetters[(b >> s) & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t b = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) b |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kLetters[(b >> 18) & 63], out += kLetters[(b >> 12) & 63];
    out += rest == 2 ? kLetters[(b >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vistrel
