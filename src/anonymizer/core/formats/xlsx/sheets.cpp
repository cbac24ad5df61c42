#include "anonymizer/core/formats/xlsx/sheets.hpp"

#include <map>
#include <set>

#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {

Bytes restore_formula_cells(std::string_view package, const std::vector<CellRecord>& records) {
  std::vector<const CellRecord*> saved;
  for (const CellRecord& r : records) {
    if (r.value_type == kFormulaCell || r.value_type == kNumberCell) saved.push_back(&r);
  }
  if (saved.empty()) return Bytes(package);

  const Bytes normalized = normalize_xlsx(package);
  const Book book = load_book(normalized);
  const auto index = cell_index(book);
  std::map<std::string, std::vector<XmlEdit>> edits;
  std::set<CellKey> done;
  for (const CellRecord* r : saved) {
    const CellKey key{r->sheet, r->cell};
    const auto at = index.find(key);
    if (at == index.end() || done.contains(key)) continue;
    const Cell& cell = book.cells[at->second];
    if (cell.text != r->original && cell.text != r->anonymized) continue;
    done.insert(key);
    edits[cell.part].push_back({cell.xml_start, cell.xml_end, r->original_raw});
  }
  const auto parts = _part_texts(normalized);
  std::map<std::string, Bytes> changed;
  for (auto& [name, list] : edits)
    changed[name] = u32_to_utf8(_apply_edits(parts.at(name), std::move(list)));
  return rebuild_zip(normalized, changed);
}

}  // namespace anonymizer
