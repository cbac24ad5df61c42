// Rendering one source into its anonymized copy: the selected findings become tokens, every
// other byte of the file stays, and the writer reads its own output back before it is kept.
// Each renderer returns the payload the build stores (snapshot, occurrence rows, aliases) and
// the path of the written ".partial" file. Findings and sources are only read, so previews use
// the same functions.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/store/dictionary.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/session/session.hpp"

namespace anonymizer {

// One (token, surface) per token: findings taken in text order of their id, the first finding
// carrying a token gives its surface.
std::vector<std::pair<std::string, std::string>> _aliases(const std::vector<Finding>& findings);

// "{stem}__обезличено{extension}" of a source: the kind's extension, for xlsx the display
// name's own (letter case kept).
std::string copy_name(const Source& source);

// Every renderer writes "{copy_name}.partial" into `folder` and returns it with the payload.
// Dispatch by kind. XLS, PDF and images raise "format": their writers do not exist here.
RenderedCopy _render(const Source& source, const std::vector<Finding>& findings,
                     const std::filesystem::path& folder);

// The selected "value" findings replaced in the whole text, written in the source's encoding;
// one record holding the whole text before and after.
RenderedCopy _render_txt(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder);
// The table written with its own delimiter, line ending and encoding. Raises "financial" when
// a value of a financial column would change.
RenderedCopy _render_csv(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder);
// Paragraph texts spliced into their text nodes. Raises "docx-paragraph", "docx-structure"
// (the structure map changed) and "docx-text" (a paragraph does not read as expected).
RenderedCopy _render_docx(const Source& source, const std::vector<Finding>& findings,
                          const std::filesystem::path& folder);
// Cell texts and formulas replaced, unused shared strings emptied. Raises "financial".
RenderedCopy _render_xlsx(const Source& source, const std::vector<Finding>& findings,
                          const std::filesystem::path& folder);

struct CellMaps {
  CellUpdates values;
  CellUpdates formulas;
  std::vector<Occurrence> records;
};

// The workbook updates of the selected findings, with the records that undo them. Formula
// cells that become static keep their element text; so do the other cells of a shared formula
// one of whose cells changes.
CellMaps _cell_maps(const Source& source, const std::vector<Finding>& findings);

}  // namespace anonymizer
