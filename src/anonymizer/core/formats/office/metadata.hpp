// Package metadata privacy for DOCX and XLSX copies: document properties are removed before a
// copy is committed and put back at restoration when untouched, and the places of a package
// that the text analysis does not cover are listed as package warnings.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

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

// The warnings of a DOCX or XLSX package, each (part, message) once, in order of discovery.
// The checks of one kind are skipped for the other. Raises "package-xml" for an XML or
// relationship part that cannot be read.
std::vector<PackageWarning> package_warnings(std::string_view package, SourceKind kind);

}  // namespace anonymizer
