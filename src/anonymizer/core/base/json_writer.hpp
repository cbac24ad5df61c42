// The one JSON writer for stored layouts (registry, journals, snapshots, preferences).
// Reading uses nlohmann::json directly; writing goes through here so that key order,
// separators, escaping and indentation are exactly the layout each file promises.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace anonymizer {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool sort_keys = false;
  int indent = -1;            // < 0: one line; otherwise spaces per level and line breaks
  bool ensure_ascii = false;  // true: every non-ASCII character as \uXXXX (surrogate pairs)
  std::string item_separator = ", ";
  std::string key_separator = ": ";
};

// Common layouts.
JsonStyle compact_style();  // "," and ":", non-ASCII escaped
JsonStyle pretty_style();   // indent 2, "," and ": ", non-ASCII as is

std::string dumps(const Json& value, const JsonStyle& style = {});

// Reading helpers for stored maps that may lack keys.
// The member under `key`, or an empty object when absent.
const Json& json_member(const Json& object, const char* key);
// The string under `key`, or empty when absent or not a string.
std::string json_text(const Json& object, const char* key);
// Equality where objects compare by content, whatever their key order.
bool json_same(const Json& a, const Json& b);

}  // namespace anonymizer
