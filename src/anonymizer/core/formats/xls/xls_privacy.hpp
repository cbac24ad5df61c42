// Privacy of legacy workbooks beyond their cells: the document properties of the compound file
// and the name of the last user who saved it are removed from a copy and put back at
// restoration when untouched, and what the cells do not show (headers and footers, comments,
// pictures, objects, names, links, other streams) is listed for the pre-save review.
#pragma once

#include <string_view>
#include <vector>

#include "anonymizer/core/formats/office/metadata.hpp"

namespace anonymizer {

// The summary and document summary property sets with the properties that name people,
// places or paths removed (every summary property but the code page; category, manager and
// company of the document summary; every user-defined property), and the WRITEACCESS user
// name blanked. One "package" record per changed stream or record: `sheet` its name,
// `anonymized` the Base64 of the cleaned bytes, `original_raw` the Base64 of the original
// ones. The input itself and no records when nothing was present. Raises "package-metadata"
// for a property set that cannot be read.
SanitizedPackage sanitize_xls_metadata(std::string_view workbook);
// The same as the copies' metadata cleaning of the table of formats.
MetadataCleaning xls_metadata_cleaning(std::string_view workbook);

// Each record's stream or record put back when the workbook still holds exactly the cleaned
// bytes; the others are listed as changed.
RestoredMetadata restore_xls_metadata(std::string_view workbook,
                                      const std::vector<Occurrence>& records);

// The places of a workbook its cells do not show, each (place, message) once, in order of
// discovery; the place is a sheet name, "Книга" for the workbook's globals, or a stream name.
std::vector<PackageWarning> xls_warnings(std::string_view workbook);

}  // namespace anonymizer
