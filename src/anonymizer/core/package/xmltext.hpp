// Escaping text for splicing into XML element content or double-quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace anonymizer {

// & < > " become entity references; the apostrophe stays.
std::u32string xml_escape(std::u32string_view text);
// The five predefined entities resolved, "&amp;" last; numeric references stay as written.
std::u32string xml_unescape(std::u32string_view text);
// Character data as an XML reader sees it: the five entities and decimal or hexadecimal
// character references resolved in one pass ("&amp;#1048;" stays "&#1048;"). A reference to
// something that is not a Unicode scalar value (zero, a surrogate, beyond U+10FFFF) stays as
// written.
std::u32string xml_decode(std::u32string_view text);

}  // namespace anonymizer
