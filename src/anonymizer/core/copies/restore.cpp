#include "anonymizer/core/copies/restore.hpp"

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/model/kinds.hpp"

namespace anonymizer {

namespace {

AnonymizerError damaged(const std::string& detail) {
  return AnonymizerError("Словарь операции повреждён и не может быть прочитан: " + detail,
                         errc::kDictionaryDamaged);
}

}  // namespace

StoredDictionary StoredDictionary::parse(const Bytes& dump) {
  try {
    StoredDictionary d{{}, {}, load_db(dump)};
    for (const auto& row : d.db.query("SELECT file_name, payload FROM snapshots ORDER BY rowid")) {
      Json snapshot = integrity::loads(row.at(1).value_or("{}"));
      if (!snapshot.is_object()) throw damaged("снимок файла не является объектом");
      d.snapshots.emplace_back(row.at(0).value_or(""), std::move(snapshot));
    }
    for (const auto& row : d.db.query("SELECT token, surface FROM aliases ORDER BY rowid")) {
      d.aliases.try_emplace(row.at(0).value_or(""), utf8_to_u32(row.at(1).value_or("")));
    }
    return d;
  } catch (const AnonymizerError&) {
    throw;
  } catch (const std::exception& e) {
    // SQL that does not run, JSON that does not parse, text that is not UTF-8.
    throw damaged(e.what());
  }
}

std::vector<Occurrence> StoredDictionary::rows(const std::string& name) {
  std::vector<Database::Row> found;
  try {
    found = db.query(
        "SELECT file_name, sheet, cell, original, anonymized, token, original_raw, value_type "
        "FROM occurrences WHERE file_name = ? ORDER BY rowid",
        {name});
  } catch (const std::runtime_error& e) {
    throw damaged(e.what());
  }
  std::vector<Occurrence> out;
  for (const auto& row : found) {
    out.push_back({row.at(0).value_or(""), row.at(1).value_or(""), row.at(2).value_or(""),
                   row.at(3).value_or(""), row.at(4).value_or(""), row.at(5).value_or(""),
                   row.at(6).value_or(""), row.at(7).value_or("text")});
  }
  return out;
}
namespace {

constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kRestoredSuffix = "__восстановлено";
constexpr const char* kAcknowledged = "Есть расхождения. Восстановлено с подтверждением.";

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

std::string acknowledged_report(const std::string& report) {
  const std::string differences = verdict_line(true);
  if (!report.ends_with(differences)) return report;
  return report.substr(0, report.size() - differences.size()) + kAcknowledged;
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
