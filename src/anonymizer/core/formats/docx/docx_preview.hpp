// A DOCX shown as HTML: its paragraphs and table rows with bold, italic and underline, and the
// selected findings marked or replaced by their tokens. Links and media are never loaded.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/model/finding.hpp"

namespace anonymizer {

// (part, start of a text node in the part) -> the node's CSS ("font-weight:700;…"), for the
// nodes that have any.
using DocxRunStyles = std::map<std::pair<std::string, size_t>, std::string>;

// The run formatting of every text node of the parts `paragraphs` come from.
DocxRunStyles docx_run_styles(const DocxFile& doc);

struct HtmlPreview {
  std::string html;
  bool clipped = false;  // the document has more paragraphs than were shown
};

// The first `limit` paragraphs as HTML, grouped by part under a small heading. `findings` are
// the document's selected findings; with `replaced` their ranges become their tokens (purple),
// else with `highlight` the ranges are marked (orange). `styles` may be given when kept from an
// earlier call for the same document.
HtmlPreview document_html(const DocxFile& doc, const std::vector<const Finding*>& findings,
                          bool replaced, size_t limit = 300, bool highlight = true,
                          const DocxRunStyles* styles = nullptr);

}  // namespace anonymizer
