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

}  // namespace anonymizer
