// Escaping text for splicing into XML element content or double-quoted attribute values.
#pragma once

#include <string>
#include <string_view>

namespace anonymizer {

// & < > " become entity references; the apostrophe stays.
std::u32string xml_escape(std::u32string_view text);
// The five predefined entities resolved, "&amp;" last; numeric references stay as written.
std::u32string xml_unescape(std::u32string_view text);

}  // namespace anonymizer
