/*
 * Turns recognizer lines and PDF words into items whose boxes are fractions of a page, and works
 * out the pixel rectangles and font size for masks. Both text paths rest on one split into
 * grapheme clusters, which decides what counts as a blank, a letter or a position. Mask boxes go
 * from fractions to pixels, then to whole pixels, and last to a set of rectangles without overlap.
 * The functions share no state between calls, and the one failure raised here is ICU giving no
 * break iterator.
 */
#include "layout.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "failure.hpp"

namespace vistrel {
namespace {

struct Cluster {
  UChar32 first;
  size_t bytes;  // UTF-8 length of the whole cluster
};

// Extended grapheme clusters of a UTF-8 text, through ICU's character break iterator.
std::vector<Cluster> clusters(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) fail(Domain::Backend, 100);
  it->setText(u);
  std::vector<Cluster> out;
  int32_t begin = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; begin = end, end = it->next()) {
    Cluster c{u.char32At(begin), 0};
    for (int32_t i = begin; i < end;) {
      // ICU counts in UTF-16 units while callers cut UTF-8, so both lengths are followed: "e" with
      // a combining acute accent is one cluster of 1 + 2 = 3 bytes. The offsets hold for
      // well-formed UTF-8.
      UChar32 cp = u.char32At(i);
      c.bytes += U8_LENGTH(cp);
      i += U16_LENGTH(cp);
    }
    out.push_back(c);
  }
  return out;
}

Rect unite(const Rect& a, const Rect& b) {
  double l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  double r = std::max(a.right(), b.right()), bo = std::max(a.bottom(), b.bottom());
  return {l, t, r - l, bo - t};
}

Box fraction(const Rect& r, double width, double height) {
  return {r.x / width, r.y / height, r.width / width, r.height / height};
}

}  // namespace

// A span opens at the first non-space cluster and its ends move with each further one, so text
// that stops without a space needs no closing step. "да x" gives bytes 0–4 with clusters 0–2, then
// bytes 5–6 with clusters 3–4.
std::vector<TextSpan> nonSpaceSpans(std::string_view utf8) {
  std::vector<TextSpan> spans;
  size_t byte = 0;
  int64_t index = 0;
  bool open = false;
  for (const Cluster& c : clusters(utf8)) {
    bool space = u_isUWhiteSpace(c.first);
    if (!space && !open) spans.push_back({byte, byte, index, index}), open = true;
    if (space) open = false;
    byte += c.bytes;
    ++index;
    if (open) spans.back().byteEnd = byte, spans.back().end = index;
  }
  return spans;
}

int64_t countLettersAndNumbers(std::string_view utf8) {
  int64_t n = 0;
  for (const Cluster& c : clusters(utf8))
    if (u_isUAlphabetic(c.first) || u_getNumericValue(c.first) != U_NO_NUMERIC_VALUE) ++n;
  return n;
}

Page pageFromLines(const std::vector<RecognizedLine>& lines, int width, int height) {
  Page page;
  // At least 1, so that an empty raster cannot cause a division by zero.
  const double w = std::max(1, width), h = std::max(1, height);
  for (const auto& line : lines) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    std::vector<TextSpan> spans = nonSpaceSpans(text);
    if (spans.empty()) continue;  // a line without text gives no item

    // Recognizer words of the line in order against the \S+ runs: a run's box is the union of
    // the recognizer words that fall in it.
    std::vector<std::optional<Rect>> boxes(spans.size());
    // The search resumes after the last match, so in "a b a" the second "a" finds its own place
    // and not the first one's.
    size_t cursor = 0;
    for (const auto& word : line.words) {
      std::vector<TextSpan> parts = nonSpaceSpans(word.text);
      if (parts.empty()) continue;
      std::string_view needle = std::string_view(word.text).substr(
          parts.front().byteBegin, parts.back().byteEnd - parts.front().byteBegin);
      size_t at = text.find(needle, cursor);
      // An unmatched word leaves the cursor alone, so later words can still be found. A run that
      // no word reaches keeps its text in the item but gets no word entry.
      if (at == std::string::npos) continue;
      size_t end = at + needle.size();
      cursor = end;
      for (size_t i = 0; i < spans.size(); ++i) {
        // Half-open ranges that overlap. The words "foo-" and "bar" both fall in the run "foo-bar"
        // and their boxes are united.
        if (spans[i].byteBegin < end && at < spans[i].byteEnd)
          boxes[i] = boxes[i] ? unite(*boxes[i], word.box) : word.box;
      }
    }

    Item item;
    item.text = text;
    item.box = fraction(line.box, w, h);
    item.confidence = static_cast<float>(line.confidence / 100.0);
    for (size_t i = 0; i < spans.size(); ++i)
      if (boxes[i]) item.words.push_back({spans[i].start, spans[i].end, fraction(*boxes[i], w, h)});
    page.items.push_back(std::move(item));
  }
  return page;
}

Rect displayedBox(const Rect& box, int rotation) {
  if (rotation == 90 || rotation == 270) return {0, 0, box.height, box.width};
  return {0, 0, box.width, box.height};
}

// Boxes come in unrotated user space with y growing upwards, so bottom() is the upper edge; the
// result has y growing downwards. For media 0,0,600,800 and crop 50,100,400,600 the corner is (50,
// 100) at 0°, (100, 50) at 90°, (150, 100) at 180° and (100, 150) at 270°.
Rect cropInMedia(const Rect& m, const Rect& c, int rotation) {
  Rect shown = displayedBox(c, rotation);
  switch (rotation) {
    case 90:  // the left edge is on top, the bottom edge on the left
      shown.x = c.y - m.y, shown.y = c.x - m.x;
      break;
    case 180:
      shown.x = m.right() - c.right(), shown.y = c.y - m.y;
      break;
    case 270:  // the left edge is at the bottom, the top edge on the left
      shown.x = m.bottom() - c.bottom(), shown.y = m.right() - c.right();
      break;
    default:
      shown.x = c.x - m.x, shown.y = m.bottom() - c.bottom();
  }
  return shown;
}

std::vector<Item> textLayerItems(const std::vector<TextWord>& words, const Rect& media,
                                 const Rect& crop, int rotation) {
  // The space after each word keeps a combining mark at the start of one word from joining the
  // cluster before it.
  std::string all;
  for (const auto& w : words)
    all += w.text, all += ' ';
  if (countLettersAndNumbers(all) < kTextLayerMinimum) return {};

  const Rect shown = displayedBox(media, rotation);
  const Rect offset = cropInMedia(media, crop, rotation);
  if (shown.width <= 0 || shown.height <= 0) return {};

  std::vector<Item> items;
  std::string runText;
  Rect run;
  auto flush = [&] {
    if (runText.empty()) return;
    // Word boxes count from the crop corner but fractions are of the media box, hence the offset.
    Rect r{run.x + offset.x, run.y + offset.y, run.width, run.height};
    items.push_back({{}, runText, fraction(r, shown.width, shown.height), 1.0f});
    runText.clear();
    run = {};
  };

  const TextWord* previous = nullptr;
  for (const auto& word : words) {
    if (nonSpaceSpans(word.text).empty()) continue;
    const Rect& b = word.box;
    if (previous) {
      const Rect& p = previous->box;
      double shift = std::abs((b.y + b.height / 2) - (p.y + p.height / 2));
      // Beyond half the word's height between the centres, or a start left of the previous word's
      // start. At height 10 a shift of 4 stays on the line and 6 leaves it.
      if (shift > b.height / 2 || b.x < p.x) flush();  // a new line
    }
    // The gap allowed grows with the run: 12 points at height 10, 16 at height 20. After a flush
    // the run is empty and this test is skipped.
    if (!runText.empty() && b.x - run.right() > std::max(12.0, 0.8 * run.height)) flush();
    const bool empty = runText.empty();
    if (!empty) runText += ' ';
    runText += word.text;
    run = empty ? b : unite(run, b);
    previous = &word;
  }
  // The last run has no following word to end it.
  flush();
  return items;
}

Rect maskRect(const Box& box, int width, int height) {
  return {box.x * width, box.y * height, box.width * width, box.height * height};
}

PixelRect widen(const Rect& r) {
  double l = std::min(r.x, r.right()), t = std::min(r.y, r.bottom());
  double ri = std::max(r.x, r.right()), b = std::max(r.y, r.bottom());
  // Clamped so absurd masks from the caller cannot overflow the conversion.
  auto whole = [](double v) { return static_cast<int64_t>(std::clamp(v, -1e12, 1e12)); };
  int64_t x0 = whole(std::floor(l)), y0 = whole(std::floor(t));
  int64_t x1 = whole(std::ceil(ri)), y1 = whole(std::ceil(b));
  return {x0, y0, x1 - x0, y1 - y0};
}

// Boxes 0,0,4,4 and 2,2,4,4 change the cover at rows 0, 2, 4 and 6, which gives three bands:
// columns 0–4, 0–6 and 2–6, each two rows high.
std::vector<PixelRect> coverOf(const std::vector<PixelRect>& boxes, int64_t width, int64_t height) {
  // Rows where boxes begin (+1 over their columns) and end (-1), as differences along the row.
  struct Edge {
    int64_t y, x0, x1;
    int delta;
  };
  std::vector<Edge> edges;
  for (const PixelRect& b : boxes) {
    const int64_t x0 = std::max<int64_t>(b.x, 0), y0 = std::max<int64_t>(b.y, 0);
    const int64_t x1 = std::min(b.x + b.width, width), y1 = std::min(b.y + b.height, height);
    // Empty boxes and those wholly outside the raster add no edges.
    if (x0 >= x1 || y0 >= y1) continue;
    edges.push_back({y0, x0, x1, 1});
    edges.push_back({y1, x0, x1, -1});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y < b.y; });

  // Between two such rows every row is covered alike: a band, whose covered runs are found in
  // one pass along the row, so the work stays within the raster's size whatever the boxes.
  std::vector<PixelRect> out;
  // One slot more than the columns, since a box reaching the right side ends at index width.
  std::vector<int32_t> difference(edges.empty() ? 0 : static_cast<size_t>(width) + 1, 0);
  // The rectangles ending at the band's top, by run: one that goes on is made taller.
  std::map<std::pair<int64_t, int64_t>, size_t> above, here;
  for (size_t e = 0; e < edges.size();) {
    const int64_t top = edges[e].y;
    // All edges of a row are applied before the scan, so their order within the row does not
    // matter.
    for (; e < edges.size() && edges[e].y == top; ++e) {
      difference[static_cast<size_t>(edges[e].x0)] += edges[e].delta;
      difference[static_cast<size_t>(edges[e].x1)] -= edges[e].delta;
    }
    // The last row holds only ends, so nothing is covered below it.
    if (e == edges.size()) break;
    const int64_t bottom = edges[e].y;
    int64_t covering = 0, left = -1;
    for (int64_t x = 0; x <= width; ++x) {
      covering += difference[static_cast<size_t>(x)];
      if (covering > 0 && left < 0) left = x;
      if ((covering <= 0 || x == width) && left >= 0) {
        const int64_t right = x;
        const auto same = above.find({left, right});
        // Only an identical run is extended: 0,0,4,2 above 0,2,4,2 becomes one rectangle of height
        // 4.
        if (same != above.end() && out[same->second].y + out[same->second].height == top) {
          out[same->second].height = bottom - out[same->second].y;
          here[{left, right}] = same->second;
        } else {
          here[{left, right}] = out.size();
          out.push_back({left, top, right - left, bottom - top});
        }
        left = -1;
      }
    }
    above.swap(here);
    here.clear();
  }
  return out;
}

// The smaller of 72% of the height and the size at which the label fits the width less 2 pixels,
// but at least 1. With a label 60 wide at 12 px, a 100 × 20 box gives 14.4 and a 50 × 20 box gives
// 9.6.
double labelPixelSize(const Rect& r, double widthAt12) {
  return std::max(
      1.0, std::min(0.72 * r.height, 12.0 * std::max(1.0, r.width - 2) / std::max(1.0, widthAt12)));
}

}  // namespace vistrel
