#include "anonymizer/core/package/xmltext.hpp"

#include <cstdint>

namespace anonymizer {
namespace {

void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  std::u32string out;
  out.reserve(s.size());
  size_t last = 0;
  for (size_t at = s.find(from); at != std::u32string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(s, last, std::u32string::npos);
  s.swap(out);
}

}  // namespace

std::u32string xml_escape(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    switch (c) {
      case U'&':
        out += U"&amp;";
        break;
      case U'<':
        out += U"&lt;";
        break;
      case U'>':
        out += U"&gt;";
        break;
      case U'"':
        out += U"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::u32string xml_unescape(std::u32string_view text) {
  std::u32string s(text);
  if (s.find(U'&') == std::u32string::npos) return s;
  replace_all(s, U"&lt;", U"<");
  replace_all(s, U"&gt;", U">");
  replace_all(s, U"&quot;", U"\"");
  replace_all(s, U"&apos;", U"'");
  replace_all(s, U"&amp;", U"&");
  return s;
}

namespace {

struct Entity {
  std::u32string_view name;
  char32_t value;
};
constexpr Entity kEntities[] = {
    {U"lt", U'<'}, {U"gt", U'>'}, {U"quot", U'"'}, {U"apos", U'\''}, {U"amp", U'&'}};

// The character of a "#..." reference body, or 0 when it is not a valid one.
char32_t reference_value(std::u32string_view body) {
  if (body.size() < 2 || body[0] != U'#') return 0;
  const bool hex = body[1] == U'x';
  const std::u32string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t value = 0;
  for (char32_t c : digits) {
    uint32_t d;
    if (c >= U'0' && c <= U'9') {
      d = c - U'0';
    } else if (hex && c >= U'a' && c <= U'f') {
      d = c - U'a' + 10;
    } else if (hex && c >= U'A' && c <= U'F') {
      d = c - U'A' + 10;
    } else {
      return 0;
    }
    value = value * (hex ? 16 : 10) + d;
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return static_cast<char32_t>(value);
}

}  // namespace

std::u32string xml_decode(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find(U'&', pos);
    if (amp == std::u32string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    const size_t semi = text.find(U';', pos);
    // Entity names and references are short; a far semicolon belongs to something else.
    if (semi == std::u32string_view::npos || semi - pos > 10) {
      out += U'&';
      continue;
    }
    const std::u32string_view body = text.substr(pos, semi - pos);
    char32_t value = reference_value(body);
    for (const Entity& e : kEntities) {
      if (body == e.name) value = e.value;
    }
    if (value == 0) {
      out += U'&';
      continue;
    }
    out += value;
    pos = semi + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace anonymizer
