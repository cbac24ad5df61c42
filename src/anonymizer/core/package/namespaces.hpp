// SpreadsheetML parts written with a prefix for the main namespace (x:c instead of c) are
// rewritten into the unprefixed form the workbook model reads, with proof that the element
// tree did not change.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

inline constexpr std::string_view SPREADSHEETML_NS =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The part without main-namespace element prefixes, or the text unchanged.
// Raises "xlsx-namespace"; malformed XML throws XmlParseError.
std::u32string normalize_xml(std::u32string_view text);
// Every "xl/*.xml" part normalized; the input itself when nothing changed.
Bytes normalize_xlsx(std::string_view package);
// The "xl/*.xml" parts normalization changes, with their new bytes; every other member is
// checked as normalize_xlsx checks it.
std::map<std::string, Bytes> normalized_parts(std::string_view package);

}  // namespace anonymizer
