#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel {

// Strict standard base64: only the 64 letters and '=' padding at the end, length a multiple of
// four; anything else (line breaks included) is refused. Nullopt also when the result would be
// longer than maxBytes.
std::optional<std::string> decodeBase64(std::string_view text, size_t maxBytes);
std::string encodeBase64(std::string_view bytes);

}  // namespace vistrel
