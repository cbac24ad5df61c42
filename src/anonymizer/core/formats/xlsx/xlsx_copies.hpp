// Anonymized copies of XLSX workbooks, their comparison with a returned workbook and its
// restoration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// Cell texts and formulas replaced, unused shared strings emptied. Raises "financial".
RenderedCopy _render_xlsx(const Source& source, const std::vector<Finding>& findings,
                          const std::filesystem::path& folder, const CancelCheck& cancelled = {});

struct CellMaps {
  CellUpdates values;
  CellUpdates formulas;
  std::vector<Occurrence> records;
};

// The workbook updates of the selected findings, with the records that undo them. Formula
// cells that become static keep their element text; so do the other cells of a shared formula
// one of whose cells changes.
CellMaps _cell_maps(const Source& source, const std::vector<Finding>& findings);

// The snapshot of a written workbook (keys kind, sheets, formulas, financial, cells, layout,
// tokens, parts).
Json snapshot_xlsx(std::string_view bytes, const Json& financial, const Json& tokens);

// The snapshot measures of a returned workbook, every cell's text, and the workbook itself.
struct XlsxView {
  Json snapshot;
  Book book;
  // The text of the first cell at (sheet, ref), or null when there is none.
  const std::u32string* text(const std::string& sheet, const std::string& ref) const;

  std::vector<uint32_t> by_key;  // book.cells positions sorted by (sheet, ref, position)
};
XlsxView capture_xlsx_view(std::string_view bytes);
// What the second scan reads of a copy's workbook; takes the cells' texts.
CopyView workbook_scan_view(Book book);

Diff compare_xlsx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records);

// The XLSX with values, formulas, saved formula cells and multiplied numbers put back.
RestoredContent _restore_xlsx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled = {});

}  // namespace anonymizer
