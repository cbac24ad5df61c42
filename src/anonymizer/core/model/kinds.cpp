/*
 * Holds the kind sets of the detection modes and answers lookups of modes, kinds and labels by
 * linear search over small tables. It also compiles the token pattern and writes token texts that
 * the pattern accepts.
 */
#include "anonymizer/core/model/kinds.hpp"

#include <algorithm>
#include <cstdio>

#include "anonymizer/core/base/regex.hpp"

namespace anonymizer {

const std::array<ModeEntry, 3> MODES = {{
    {"quick", {"INN", "ORG", "EMAIL", "PHONE", "PERSON", "ACCOUNT", "ADDRESS", "PASSPORT"}},
    {"standard", KindSet(TYPES.begin(), TYPES.end() - 1)},
    {"full", KindSet(TYPES.begin(), TYPES.end())},
}};

const KindSet& mode_kinds(std::string_view mode) {
  for (const auto& m : MODES) {
    if (m.key == mode) return m.kinds;
  }
  // Position 1 must stay "standard", the fallback for unknown keys.
  return MODES[1].kinds;
}

bool is_mode(std::string_view mode) {
  return std::any_of(MODES.begin(), MODES.end(), [&](const auto& m) { return m.key == mode; });
}

bool is_type(std::string_view code) {
  return std::find(TYPES.begin(), TYPES.end(), code) != TYPES.end();
}

std::string_view type_label(std::string_view code) {
  for (const auto& [c, label] : TYPE_LABELS) {
    if (c == code) return label;
  }
  return code;
}

const Regex& token_regex() {
  static const Regex re(TOKEN_RE_TEXT);
  return re;
}

std::string make_token(std::string_view kind, long long number) {
  char digits[32];
  // Pads but does not cut: ORG with 7 gives [[ORG_007]], with 1234 [[ORG_1234]].
  std::snprintf(digits, sizeof digits, "%03lld", number);
  return "[[" + std::string(kind) + "_" + digits + "]]";
}

}  // namespace anonymizer
