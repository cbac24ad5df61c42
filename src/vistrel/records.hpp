// The records exchanged with the caller and their JSON form. Coordinates are fractions of the
// page: x from the left edge, y from the top edge; x,y is the top-left corner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

struct Word {
  int64_t start = 0;  // extended grapheme clusters into the item's text
  int64_t end = 0;    // exclusive
  Box box;
  bool operator==(const Word&) const = default;
};

struct Item {
  std::vector<Word> words;  // empty when unknown, always empty for text-layer items
  std::string text;
  Box box;
  float confidence = 0;  // 0..1, exactly 1 for text-layer items
  bool operator==(const Item&) const = default;
};

struct Page {
  std::vector<Item> items;
  bool operator==(const Page&) const = default;
};

struct Mask {
  int64_t page = 0;  // 0-based
  Box box;
  std::string label;  // may be empty
  bool operator==(const Mask&) const = default;
};

struct VisualCommand {
  std::string action;  // "export" = masked export of all pages, anything else renders one page
  std::string data;    // file bytes in standard base64
  std::string kind;    // lower-case extension without the dot
  std::optional<int64_t> page;
  std::vector<Mask> masks;
  std::optional<double> dpi;
  bool operator==(const VisualCommand&) const = default;
};

// Compact UTF-8 JSON, keys in record order, shortest round-trip numbers. A non-finite number or
// text that is not UTF-8 throws Failure(Json).
std::string toJson(const std::vector<Page>& pages);
std::string toJson(const Page& page);
std::string toJson(const Item& item);
std::string toJson(const Word& word);
std::string toJson(const Mask& mask);
std::string toJson(const VisualCommand& command);

// Strict readers: every key required (VisualCommand: "page" and "dpi" optional, null = absent),
// types checked, unknown keys ignored. Throw Failure(Json) on any problem.
std::vector<Page> pagesFromJson(std::string_view json);
Page pageFromJson(std::string_view json);
Item itemFromJson(std::string_view json);
Word wordFromJson(std::string_view json);
Mask maskFromJson(std::string_view json);
VisualCommand visualCommandFromJson(std::string_view json);

}  // namespace vistrel
