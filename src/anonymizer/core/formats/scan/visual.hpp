// Scans as the program reads them: one plain text per recognized page with a box for every word,
// the rectangles that cover the chosen values, and the reader's rendering of a page or of the
// whole masked file. Coordinates are fractions of the page, origin top-left.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// Largest scan the program loads.
inline constexpr size_t kMaxVisualInput = 64'000'000;

// A word of a page text: code-point offsets into the page's text (end exclusive) and its box. A
// coarse word is a recognized line without word boxes; it can only be covered whole.
struct VisualWord {
  size_t start = 0;
  size_t end = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool coarse = false;
};

struct VisualBook {
  Json pages = Json::array();  // as recognized, one map per page with its "items"
  std::vector<std::u32string> texts;
  std::vector<std::vector<VisualWord>> words;
  std::vector<std::string> locations;  // "page-{i}", the sheet and cell of each page's place
};

// The pages' texts and word boxes out of the reader's pages (the assembly alone).
VisualBook visual_book(Json pages);

// Recognizes the scan and builds its book; the summary is the visual recognition summary. Raises
// "visual-size" above kMaxVisualInput, and the reader's errors.
std::pair<VisualBook, Json> load_visual(std::string_view raw, const std::string& suffix,
                                        const CancelCheck& cancelled = {});

// The suffix the reader is told for a scan: its path's extension in lower case, with the dot.
std::string visual_suffix(const Source& source);

// The page index of a location "page-{i}" (the number after the last "-"); -1 when there is none.
int page_index(const std::string& location);

// The rectangles of the selected, not overridden findings of the source, in findings order: a
// region as drawn, recognized text as one box per row of its words (the token on the first).
// Raises "visual-geometry" when a finding cannot be placed.
std::vector<Mask> masks(const Source& source, const std::vector<Finding>& findings);

// The reader's rendering: a PNG of one page with the masks drawn (preview), or the whole masked
// file in the source's format (export).
Bytes render_visual(const Bytes& raw, const std::string& suffix, int page = 0,
                    const std::vector<Mask>& regions = {}, bool export_file = false,
                    const CancelCheck& cancelled = {});

// The masks as the reader's "masks" list (and as the page view keys them).
Json masks_json(const std::vector<Mask>& regions);

// The command line the reader gets for a rendering, as UTF-8 with ASCII only.
std::string visual_command(const Bytes& raw, const std::string& suffix, int page,
                           const std::vector<Mask>& regions, bool export_file);

// The region identity of a hand-drawn rectangle: equal rectangles of one page of one file are one
// value.
std::u32string region_identity(const std::string& file_id, int page, const Region& region);

}  // namespace anonymizer
