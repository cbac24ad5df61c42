/*
 * Escapes text for XML and resolves the predefined entities again, working on code points.
 * Escaping is a single pass, unescaping one pass per entity.
 */
#include "anonymizer/core/xmltext.hpp"

namespace anonymizer {
namespace {

// The search resumes behind each match, so inserted text is not scanned again. `from` must not be
// empty, or the loop would never advance.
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
  // Last, so that "&amp;lt;" becomes "&lt;" and is not resolved a second time to "<".
  replace_all(s, U"&amp;", U"&");
  return s;
}

}  // namespace anonymizer
