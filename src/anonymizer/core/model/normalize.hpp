// Normal forms: which surfaces count as one value. Pure functions over code-point text.
#pragma once

#include <string>
#include <string_view>

namespace anonymizer {

// Full case folding; typographic quotes and apostrophes become spaces, dashes a hyphen,
// ё becomes е; whitespace runs collapse to one space and the ends are trimmed.
std::u32string fold(std::u32string_view text);
// True when fold leaves nothing of the character but a space (white space, quotes, apostrophes).
bool folds_to_space(char32_t c);
// fold, and a leading long form of "общество с ограниченной ответственностью" becomes "ооо ".
std::u32string norm_org(std::u32string_view text);
// fold, and initials close up: "Иванов И. И." -> "иванов и.и.".
std::u32string norm_person(std::u32string_view text);
// Only the decimal digits (of any script).
std::u32string digits_only(std::u32string_view text);
// The normal form of a surface of the given kind code; the basis of the group key.
std::u32string norm_for(std::string_view kind, std::u32string_view surface);

}  // namespace anonymizer
