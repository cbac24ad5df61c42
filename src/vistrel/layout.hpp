// Platform-independent geometry and text logic: recognized lines to items, PDF text layers to
// items, page boxes under rotation, mask rectangles and label sizes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "records.hpp"

namespace vistrel {

// A run of non-space characters: byte range in the UTF-8 text and grapheme-cluster range.
struct TextSpan {
  size_t byteBegin = 0, byteEnd = 0;
  int64_t start = 0, end = 0;
  bool operator==(const TextSpan&) const = default;
};

// Every match of \S+ in order (white space = Unicode White_Space of a cluster's first code point).
std::vector<TextSpan> nonSpaceSpans(std::string_view utf8);

// Characters (grapheme clusters) whose first code point is alphabetic or has a numeric value.
int64_t countLettersAndNumbers(std::string_view utf8);

// One recognized raster of width × height pixels as a Page.
Page pageFromLines(const std::vector<RecognizedLine>& lines, int width, int height);

// The media box as displayed: width and height exchanged for 90° and 270°.
Rect displayedBox(const Rect& box, int rotation);
// Where the displayed crop box's top-left corner lies in the displayed media box, in points.
Rect cropInMedia(const Rect& media, const Rect& crop, int rotation);

// The least letters and numbers a text layer needs to be used instead of recognition.
inline constexpr int64_t kTextLayerMinimum = 30;

// Items of a PDF text layer (empty when it holds too few letters and numbers): words grouped into
// lines, lines split at wide gaps, boxes as fractions of the displayed media box.
std::vector<Item> textLayerItems(const std::vector<TextWord>& words, const Rect& media,
                                 const Rect& crop, int rotation);

struct PixelRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A mask in pixels of a width × height raster, before widening.
Rect maskRect(const Box& box, int width, int height);
// The smallest whole-pixel rectangle containing r.
PixelRect widen(const Rect& r);
// The part of a width × height raster that the boxes cover, as rectangles that do not overlap:
// each pixel is filled once however many boxes lie on it, so the work stays within the raster's
// size whatever the caller sends.
std::vector<PixelRect> coverOf(const std::vector<PixelRect>& boxes, int64_t width, int64_t height);
// Font size in pixels of a label in r, given the label's width at 12 px.
double labelPixelSize(const Rect& r, double widthAt12);

inline constexpr Color kLabelColor{0.38, 0.30, 0.92};

}  // namespace vistrel
