// Package metadata privacy for DOCX and XLSX copies: document properties are removed before a
// copy is committed and put back at restoration when untouched, and the places of a package
// that the text analysis does not cover are listed as package warnings.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/records.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// Metadata parts in the order they are cleaned: core, custom, application properties.
inline constexpr std::array<std::string_view, 3> METADATA_PARTS = {
    "docProps/core.xml", "docProps/custom.xml", "docProps/app.xml"};
// Application properties that name people, places or paths; the rest of app.xml stays.
inline constexpr std::array<std::string_view, 4> PRIVATE_APP_PROPERTIES = {
    "Company", "Manager", "Template", "HyperlinkBase"};

struct SanitizedPackage {
  Bytes package;
  // One "package" record per changed part: sheet the part name, anonymized the cleaned text,
  // original_raw the Base64 of the part as it was. file_name is left to the caller.
  std::vector<Occurrence> records;
};

// Core and custom properties emptied, private application properties removed; every other
// byte of those parts and every other member stays. The input itself and no records when no
// property was present. Raises "package-duplicate" and "package-metadata"; ZIP errors pass.
SanitizedPackage sanitize_metadata(std::string_view package);

// What cleaning a copy's metadata changes: the records of the parts it cleaned and a writer of
// the cleaned copy, which reads the package it was made from (call it while that lives). No
// records: nothing to change, and no writer.
struct MetadataCleaning {
  std::vector<Occurrence> records;
  std::function<void(const ByteSink&)> write;
};
// The cleaning of sanitize_metadata, written piece by piece: a large package is never held twice.
MetadataCleaning metadata_cleaning(std::string_view package);

struct RestoredMetadata {
  Bytes package;
  std::vector<std::string> changed;  // parts changed or removed since, left as they are
};

// Each record's part put back when the package still holds exactly the cleaned text (a byte
// order mark aside); the input itself when nothing was put back.
RestoredMetadata restore_metadata(std::string_view package, const std::vector<Occurrence>& records);

// A place of a package that the text analysis does not cover; the fields of a remaining item.
struct PackageWarning {
  std::string entity_type = "PACKAGE";
  std::string surface;  // the message
  std::string sheet;
  std::string cell;  // the part name, or "ZIP" for the archive comment
  std::string confidence = "low";
  bool excluded = false;
  bool package_warning = true;
};

// Messages of warnings that more than one format gives.
namespace warning_text {
inline constexpr std::string_view kImage =
    "Изображение может содержать исходные данные; требуется ручная проверка";
inline constexpr std::string_view kAttachment =
    "Вложение или дополнительное содержимое не обезличено";
inline constexpr std::string_view kExternalLink =
    "Внешняя ссылка может раскрывать адрес или путь к исходным данным";
inline constexpr std::string_view kChart = "Данные диаграммы не обезличены";
inline constexpr std::string_view kDrawingText = "Текст рисунка не обезличен";
inline constexpr std::string_view kSheetNotes =
    "Комментарий, имя диапазона или колонтитул не обезличен";
}  // namespace warning_text

// The warnings found so far, each (part, message) once, in order of discovery.
class PackageWarnings {
 public:
  void add(const std::string& part, std::string_view message) {
    if (!seen_.emplace(part, message).second) return;
    PackageWarning w;
    w.surface = std::string(message);
    w.cell = part;
    list_.push_back(std::move(w));
  }
  std::vector<PackageWarning> take() { return std::move(list_); }

 private:
  std::set<std::pair<std::string, std::string_view>> seen_;
  std::vector<PackageWarning> list_;
};

// The warnings of a DOCX or XLSX package, each (part, message) once, in order of discovery.
// The checks of one kind are skipped for the other. Raises "package-xml" for an XML or
// relationship part that cannot be read.
std::vector<PackageWarning> package_warnings(std::string_view package, SourceKind kind);

}  // namespace anonymizer
