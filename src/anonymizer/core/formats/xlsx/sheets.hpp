// Workbook sheet operations. Here: putting back formula cells that anonymization turned into
// static values (when restoring a workbook and when computing the baseline of a built copy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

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
