#include "anonymizer/core/formats/format.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"

namespace anonymizer {
namespace {

// Indexed by kind, in the order of SourceKind.
const std::array<const Format*, 7>& table() {
  static const std::array<const Format*, 7> entries = {
      &txt_format(), &csv_format(), &docx_format(), &xlsx_format(),
      &xls_format(), &pdf_format(), &image_format()};
  return entries;
}

}  // namespace

const Format& format_of(SourceKind kind) {
  return *table().at(static_cast<size_t>(kind));
}

std::vector<NumericColumn> offered_columns(const Source& source) {
  const Format& format = format_of(source.kind);
  return format.numeric_columns ? format.numeric_columns(source) : std::vector<NumericColumn>();
}

const Format* format_for_extension(std::string_view extension) {
  const std::string lowered = lower_ascii(std::string(extension));
  for (const Format* f : table()) {
    if (std::find(f->extensions.begin(), f->extensions.end(), lowered) != f->extensions.end()) {
      return f;
    }
  }
  return nullptr;
}

std::string copy_name(const Source& source) {
  return copy_file_name(source.name, format_of(source.kind).copy_extension(source));
}

void refuse_kind(const std::string& kind) {
  const std::optional<SourceKind> known = kind_named(kind);
  if (known && format_of(*known).restore_refusal) {
    throw AnonymizerError(format_of(*known).restore_refusal, errc::kRestoreKind);
  }
  throw AnonymizerError("Неизвестный вид файла в снимке операции", errc::kRestoreKind);
}

RestoredContent rebuild(const Json& snapshot, std::string_view bytes,
                        const std::vector<Occurrence>& records, const Aliases& aliases,
                        bool acknowledge, const CancelCheck& cancelled) {
  const std::string kind = json_text(snapshot, "kind");
  const std::optional<SourceKind> known = kind_named(kind);
  if (!known || !format_of(*known).restore) refuse_kind(kind);
  return format_of(*known).restore(bytes, snapshot, records, aliases, acknowledge, cancelled);
}

RestoredContent compare(const Json& snapshot, std::string_view bytes,
                        const std::vector<Occurrence>& records) {
  const std::optional<SourceKind> known = kind_named(json_text(snapshot, "kind"));
  if (known && format_of(*known).compare) {
    RestoredContent out;
    out.diff = format_of(*known).compare(snapshot, bytes, records);
    out.report = report_text(out.diff);
    return out;
  }
  return rebuild(snapshot, bytes, records, {}, false, {});
}

namespace {

// A renamed or re-saved file is still matched when the user names its source.
constexpr const char* kChooseSource =
    " Если файл переименован или пересохранён, выберите исходный файл операции вручную (в "
    "командной строке: --source ИМЯ).";

// The snapshots whose structure the returned file has, in stored order. Each kind reads the
// file once, and only when a snapshot of that kind is there to compare with.
std::vector<Snapshots::const_iterator> structural_candidates(const Snapshots& snapshots,
                                                             std::string_view bytes) {
  std::map<SourceKind, StructureMatcher> matchers;
  std::vector<Snapshots::const_iterator> found;
  for (auto it = snapshots.begin(); it != snapshots.end(); ++it) {
    const std::optional<SourceKind> kind = kind_named(json_text(it->second, "kind"));
    if (!kind || !format_of(*kind).structure_matcher) continue;
    auto matcher = matchers.find(*kind);
    if (matcher == matchers.end()) {
      matcher = matchers.emplace(*kind, format_of(*kind).structure_matcher(bytes)).first;
    }
    if (matcher->second && matcher->second(it->second)) found.push_back(it);
  }
  return found;
}

}  // namespace

std::pair<std::string, Json> _match_snapshot(const std::string& file_name,
                                             const Snapshots& snapshots, std::string_view bytes) {
  for (const auto& [name, snapshot] : snapshots) {
    if (json_text(snapshot, "output_name") == file_name) return {name, snapshot};
  }
  for (const auto& [name, snapshot] : snapshots) {
    if (name == file_name) return {name, snapshot};
  }
  if (const std::optional<std::string> source = source_of_copy_name(file_name)) {
    for (const auto& [name, snapshot] : snapshots) {
      if (name == *source) return {name, snapshot};
    }
  }
  if (snapshots.size() == 1) return snapshots.front();
  const auto candidates = structural_candidates(snapshots, bytes);
  if (candidates.size() > 1) {
    throw AnonymizerError(
        "В пакете несколько файлов с одинаковой структурой. Верните обработанному файлу имя "
        "соответствующей обезличенной копии, чтобы выбрать правильный снимок." +
            std::string(kChooseSource),
        errc::kMatchAmbiguous);
  }
  if (candidates.empty()) {
    throw AnonymizerError("Не удалось сопоставить файл с операцией." + std::string(kChooseSource),
                          errc::kMatch);
  }
  return *candidates.front();
}

}  // namespace anonymizer
