// Putting real values back into a returned anonymized copy: which snapshot of an operation the
// file is, how it differs from that snapshot, and the restored bytes of each format. The
// session (validate_restoration, restore) adds the store, the lock and the commit around these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/store/dictionary.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// Token -> the value it stands for.
using Aliases = std::map<std::string, std::u32string>;

// Snapshots of an operation as (source name, snapshot), in the order they were stored.
using Snapshots = std::vector<std::pair<std::string, Json>>;

// Tokens of the rows that hold package content rather than text.
bool is_package_token(std::string_view token);

// Every token with an alias replaced by its value; tokens without one stay.
std::u32string _substitute(std::u32string_view text, const Aliases& aliases);

// The (source name, snapshot) the returned file belongs to, by the first rule that applies:
// output name, source name, "__обезличено" stem, the only snapshot, then structure. Raises
// "match-ambiguous" for several structural candidates and "match" for none.
std::pair<std::string, Json> _match_snapshot(const std::string& file_name,
                                             const Snapshots& snapshots, std::string_view bytes);

// What rebuilding one returned file gives: the comparison with its snapshot, the report and,
// unless refused, the restored bytes.
struct RestoredContent {
  Diff diff;
  std::string report;
  std::optional<Bytes> bytes;  // absent when differences were found and not acknowledged
};

// The CSV restored in the returned table's delimiter, line ending and encoding: untouched cells
// get their original back, edited ones (with acknowledgement) the substitution of their text.
RestoredContent _restore_csv(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge);

// The TXT restored: the original text when unchanged, else (with acknowledgement) the
// substitution of the returned text; encoded as the returned bytes were.
RestoredContent _restore_txt(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge);

// The DOCX with every token replaced by its value; paragraphs still as written get their exact
// text nodes back while the document's structure is unchanged.
RestoredContent _restore_docx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled = {});

// The XLSX with values, formulas, saved formula cells and multiplied numbers put back.
RestoredContent _restore_xlsx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled = {});

// "stem__восстановлено.ext" of a returned file name.
std::string restored_name(const std::string& file_name);

// Raised for a kind this program cannot restore yet (XLS workbooks, PDF files and images).
[[noreturn]] void refuse_kind(const std::string& kind);

}  // namespace anonymizer
