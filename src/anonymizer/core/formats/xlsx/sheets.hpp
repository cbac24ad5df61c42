// Workbook sheet operations: a workbook reduced to some of its sheets, and putting back formula
// cells that anonymization turned into static values (when restoring a workbook and when
// computing the baseline of a built copy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// The normalized package reduced to the named sheets: nothing of the other sheets is left (no
// part, relationship, defined name, pivot cache or title in the document properties) and every
// part only they used is dropped. A formula of a kept sheet that reads a dropped sheet is refused
// ("sheet-dependency"), or with `freeze_dependencies` keeps its last value as a static cell.
// Every sheet named: the normalized package as it is. Raises "sheet-selection" when no sheet or
// a name that is not a sheet is given, "sheet-dependency" also for pivot tables on a kept sheet,
// "xlsx-zip" for a package without a workbook or with a member that cannot be read; namespace,
// XML and UTF-8 errors pass through.
Bytes select_xlsx(std::string_view package, const std::vector<std::string>& names,
                  bool freeze_dependencies = false);

// The fields of a dictionary row that formula-cell restoration reads.
// Value types of records that keep a cell's whole element for restoration.
inline constexpr const char* kFormulaCell = "xlsx-formula-cell";
inline constexpr const char* kNumberCell = "xlsx-number-cell";

struct CellRecord {
  std::string sheet;
  std::string cell;  // A1 reference
  std::u32string original;
  std::u32string anonymized;
  std::string value_type;       // kFormulaCell or kNumberCell mark a saved cell element
  std::u32string original_raw;  // for those: the cell's whole c element before anonymization
};

// The normalized package with every saved formula or number cell whose current text is still
// its original or anonymized text put back as it was; the input itself when no record saved a
// cell element. The first record of a cell wins.
Bytes restore_formula_cells(std::string_view package, const std::vector<CellRecord>& records);

}  // namespace anonymizer
