/*
 * Turns a JSON tree into text by recursive descent, appending to one string that dumps() owns.
 * write_value picks the form by type and passes the nesting level down, newline() turns that level
 * into spaces, and strings and keys share one escaping routine. The style is passed along
 * unchanged, so one call writes the whole tree in one layout. The remaining helpers read and
 * compare stored values.
 */
#include "anonymizer/core/base/json_writer.hpp"

#include <algorithm>
#include <vector>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  const auto hex4 = [&](unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(v >> shift) & 0xF];
  };
  // Decoded to code points first, because escapes are chosen per character and not per UTF-8 byte.
  std::u32string text = utf8_to_u32(s);
  for (char32_t c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          hex4(c);
        } else if (c < 0x80 || !ensure_ascii) {
          out += u32_to_utf8(std::u32string_view(&c, 1));
        } else if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          hex4(0xD800 + (v >> 10));
          hex4(0xDC00 + (v & 0x3FF));
        } else {
          hex4(c);
        }
    }
  }
  out += '"';
}

void newline(std::string& out, const JsonStyle& style, int level) {
  if (style.indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(style.indent * level), ' ');
}

void write_value(std::string& out, const Json& v, const JsonStyle& style, int level) {
  // With indentation the item separator loses its trailing space, as line breaks follow.
  std::string item_sep = style.item_separator;
  if (style.indent >= 0) {
    while (!item_sep.empty() && item_sep.back() == ' ')
      item_sep.pop_back();
  }
  switch (v.type()) {
    case Json::value_t::object: {
      // An empty container stays on one line even with indentation.
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Members are taken with their values: looking a key up in an ordered object is a
      // linear search, which would make writing a large object quadratic.
      std::vector<std::pair<const std::string*, const Json*>> members;
      // The pointers refer into v, which must stay unchanged until the loop below ends.
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        members.emplace_back(&it.key(), &it.value());
      if (style.sort_keys) {
        // Keys compare byte by byte, so "B" sorts before "a".
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += item_sep;
        newline(out, style, level + 1);
        write_string(out, *members[i].first, style.ensure_ascii);
        out += style.key_separator;
        write_value(out, *members[i].second, style, level + 1);
      }
      newline(out, style, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += item_sep;
        newline(out, style, level + 1);
        write_value(out, v[i], style, level + 1);
      }
      newline(out, style, level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
      return;
    default:
      out += v.dump();  // numbers, booleans and null have one spelling
  }
}

}  // namespace

JsonStyle compact_style() {
  JsonStyle s;
  s.item_separator = ",";
  s.key_separator = ":";
  s.ensure_ascii = true;
  return s;
}

JsonStyle pretty_style() {
  JsonStyle s;
  s.indent = 2;
  return s;
}

std::string dumps(const Json& value, const JsonStyle& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

const Json& json_member(const Json& object, const char* key) {
  // Static, so that the reference returned for an absent key stays valid after the call. A found
  // member is a reference into `object` and lives only as long as that does.
  static const Json empty_object = Json::object();
  const auto it = object.find(key);
  return it == object.end() ? empty_object : *it;
}

std::string json_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

bool json_same(const Json& a, const Json& b) {
  // Parsing into plain nlohmann::json, whose objects are sorted by key, drops the member order
  // that ordered_json keeps. Array order still counts.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace anonymizer
