#include "anonymizer/core/copies/restore.hpp"

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {
namespace {

constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kRestoredSuffix = "__восстановлено";
constexpr const char* kDifferences =
    "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.";
constexpr const char* kNoDifferences = "Расхождений со снимком нет.";

// (stem, extension) split at the last dot, as the unique-name rule splits names.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

bool is_package_token(std::string_view token) {
  return token == "package" || token == "docx-cleanup" || token == "package-objects";
}

std::u32string _substitute(std::u32string_view text, const Aliases& aliases) {
  return token_regex().replace(text, [&](const Match& m) {
    const auto it = aliases.find(u32_to_utf8(m.str()));
    return it == aliases.end() ? std::u32string(m.str()) : it->second;
  });
}

std::vector<std::string> count_lines(const Diff& d) {
  return {"Токенов в снимке: " + std::to_string(d.tokens_expected),
          "Найдено: " + std::to_string(d.tokens_found),
          "Отсутствует: " + std::to_string(d.tokens_missing.size())};
}

std::string extra_line(const Diff& d) {
  return "Дополнительные или неизвестные токены: " + std::to_string(d.tokens_extra.size()) + " — " +
         join(d.tokens_extra);
}

std::string verdict_line(bool critical) {
  return critical ? kDifferences : kNoDifferences;
}

std::string restored_name(const std::string& file_name) {
  const auto [stem, ext] = split_name(file_name);
  const std::string tail = kRestoredSuffix + ext;
  const size_t room = kMaxMadeNameBytes > tail.size() ? kMaxMadeNameBytes - tail.size() : 0;
  return utf8_prefix(stem, room) + tail;
}

std::optional<std::string> source_of_copy_name(const std::string& file_name) {
  const auto [stem, ext] = split_name(file_name);
  const std::string suffix = kCopySuffix;
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) {
    return stem.substr(0, stem.size() - suffix.size()) + ext;
  }
  return std::nullopt;
}

}  // namespace anonymizer
