// Putting real values back into a returned anonymized copy, as every format does it: tokens
// replaced by their values, the rows that hold package content set apart, the lines a report
// opens and closes with, and the restored file's name. Each format's rebuild lives with the
// format; the session adds the store, the lock and the commit around them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/model/records.hpp"
#include "anonymizer/core/store/dictionary.hpp"

namespace anonymizer {

// Token -> the value it stands for.
using Aliases = std::map<std::string, std::u32string>;

// Snapshots of an operation as (source name, snapshot), in the order they were stored.
using Snapshots = std::vector<std::pair<std::string, Json>>;

// The dictionary of an operation as a check or a restoration reads it.
struct StoredDictionary {
  Snapshots snapshots;
  Aliases aliases;  // the first row of a token wins
  Database db;

  // The stored dump; a dump that cannot be read (damaged, or not a dictionary at all) is refused
  // with errc::kDictionaryDamaged.
  static StoredDictionary parse(const Bytes& dump);
  // Every row of one source, in stored order.
  std::vector<Occurrence> rows(const std::string& name);
};

// Tokens of the rows that hold package content rather than text.
bool is_package_token(std::string_view token);

// One value to put back into a unit of returned text: where its token stands and what goes there.
struct ValueEdit {
  size_t start = 0;
  size_t end = 0;
  std::u32string value;
  std::string token;    // the token it stands for, as the operation wrote it
  std::string written;  // the token as it stands in the text when that differs (empty: unchanged)
};

// Every token in `text` that names a token of the operation, with the value to put back. Besides
// the exact form, the forms people and tools leave ("[[ PERSON_001 ]]", "[[person_001]]",
// "[PERSON_001]", "PERSON_001", Markdown's "[[PERSON\_001]]") are taken when they name a token of
// the operation. When `unit` is this place's record, each token that still stands for one of its
// recorded mentions gets that mention's own original wording ("Техносфера", not the alias "ООО
// «Техносфера»"), however the text around it was edited: the returned tokens are aligned with
// the recorded ones on the tokens and the text between them. A token the other side added takes
// the wording its token has in this unit when that is one, else the alias.
std::vector<ValueEdit> value_edits(std::u32string_view text, const Aliases& aliases,
                                   const Occurrence* unit = nullptr);

// The text with the edits (in order, not overlapping) applied.
std::u32string apply_value_edits(std::u32string_view text, const std::vector<ValueEdit>& edits);

// The text with its values back (value_edits applied); the changed token forms it met, as written,
// are added to `changed_forms` when given.
std::u32string restore_values(std::u32string_view text, const Aliases& aliases,
                              const Occurrence* unit = nullptr,
                              std::vector<std::string>* changed_forms = nullptr);

// "Восстановлены токены в изменённой записи: …", put before the report's last line; the report
// as it was when there are none.
std::string with_changed_forms(const std::string& report, const std::vector<std::string>& forms);

// "Не восстановлены токены: …" (each token of the operation still in the restored texts), put
// before the report's last line; the report as it was when there are none.
std::string with_tokens_left(const std::string& report, const std::vector<std::u32string>& texts,
                             const Aliases& aliases);

// Every token with an alias replaced by its value; tokens without one stay.
std::u32string _substitute(std::u32string_view text, const Aliases& aliases);

// What rebuilding one returned file gives: the comparison with its snapshot, the report and,
// unless refused, the restored bytes.
struct RestoredContent {
  Diff diff;
  std::string report;
  std::optional<Bytes> bytes;  // absent when differences were found and not acknowledged
};

// The report of a restoration the user acknowledged: its last line says the differences were
// accepted instead of that nothing is put back without confirmation.
std::string acknowledged_report(const std::string& report);

// "stem__восстановлено.ext" of a returned file name, the stem cut to keep the name within
// kMaxMadeNameBytes.
std::string restored_name(const std::string& file_name);

// The source name a copy's file name stands for: "{stem}{ext}" of "{stem}__обезличено{ext}";
// absent for any other name.
std::optional<std::string> source_of_copy_name(const std::string& file_name);

}  // namespace anonymizer
