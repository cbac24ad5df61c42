// Finding: one sensitive fragment, detected or marked by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "anonymizer/core/base/shared_text.hpp"

namespace anonymizer {

// A hand-drawn page rectangle, as fractions (0 to 1) of the page width and height.
struct Region {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A rectangle to cover on a page of a scan (0-based page), with the token printed in it (may be
// empty).
struct Mask {
  int page = 0;
  Region box;
  std::string label;
};

// The texts a finding starts with, one copy for all of them.
inline const SharedText<std::string>& finding_default(std::string_view which) {
  static const SharedText<std::string> high("high");
  static const SharedText<std::string> value("value");
  return which == "high" ? high : value;
}

// Texts that repeat over many findings (a value's surface and normal form, the file, the sheet,
// the reason) are shared: a register holds a finding for every few dozen bytes.
struct Finding {
  std::string id;                       // "f" + session sequence number, at least four digits
  SharedText<std::string> entity_type;  // a kind code
  SharedText<std::u32string> surface;   // the text exactly as written
  SharedText<std::u32string> norm;      // normal form; equal kind and norm mean one value
  SharedText<std::string> file_id;
  SharedText<std::string> file_name;
  SharedText<std::string> sheet;  // location, first half (sheet, part name, page)
  std::string cell;               // location, second half (A1 reference, paragraph, "line-{n}")
  size_t start = 0;               // code-point offsets in the text of the location; end exclusive
  size_t end = 0;
  SharedText<std::string> reason;
  SharedText<std::string> confidence = finding_default("high");
  bool selected = true;
  SharedText<std::string> group;  // link group; empty means none
  std::string token;
  SharedText<std::string> origin = finding_default("value");  // "value", "formula" or "region"
  SharedText<std::string> reserved_token;
  SharedText<std::string> reserved_key;
  bool manual = false;
  bool continuation = false;
  bool overridden = false;
  std::optional<Region> region;
};

}  // namespace anonymizer
