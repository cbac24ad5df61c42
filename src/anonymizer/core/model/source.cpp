/*
 * Translates between SourceKind and its stored name through one table, so both directions agree. A
 * new kind needs a row here and a larger array size.
 */
#include "anonymizer/core/model/source.hpp"

#include <array>
#include <utility>

namespace anonymizer {
namespace {

constexpr std::array<std::pair<SourceKind, std::string_view>, 7> kNames = {{
    {SourceKind::txt, "txt"},
    {SourceKind::csv, "csv"},
    {SourceKind::docx, "docx"},
    {SourceKind::xlsx, "xlsx"},
    {SourceKind::xls, "xls"},
    {SourceKind::pdf, "pdf"},
    {SourceKind::image, "image"},
}};

}  // namespace

std::string_view kind_name(SourceKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // A kind without a row yields an empty name.
  return {};
}

std::optional<SourceKind> kind_named(std::string_view name) {
  for (const auto& [k, known] : kNames) {
    // The comparison is exact, so "XLSX" finds nothing.
    if (known == name) return k;
  }
  return std::nullopt;
}

}  // namespace anonymizer
