// The table of formats: for each kind of source, what importing, analysis, copies, numbers and
// restoration do with it. The session asks the table and never branches on a kind. A kind not
// built yet is an entry whose operations are absent, so that each refuses with its own message.
// Adding a format means adding its folder and one entry.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

struct NumericColumn;

// One unit of text the analysis reads, pointing into the source's model.
struct AnalysisUnit {
  const std::string* sheet = nullptr;
  const std::string* cell = nullptr;
  const std::u32string* text = nullptr;
  std::string_view role = "unknown";
  const std::u32string* formula = nullptr;  // the formula text of a formula cell, when it has one
  bool formula_writable = true;             // the stored formula reads as its text
};
using UnitVisitor = std::function<void(const AnalysisUnit&)>;

// A unit the numeric factor may change, pointing into the source's model.
struct ScaleUnit {
  std::string sheet;
  std::string ref;
  int row = 0;
  int col = 0;
  const std::u32string* text = nullptr;
  bool eligible = false;
};

// Whether a snapshot of an operation has the structure of the returned file.
using StructureMatcher = std::function<bool(const Json& snapshot)>;

struct Format {
  SourceKind kind = SourceKind::txt;
  std::vector<std::string_view> extensions;  // lower case with the dot; files that import as it

  // ---- import ----
  // Package bytes ready for the model (for packages: `prepared_raw`), the same bytes when nothing
  // needs preparing. Absent: the kind is no package, and its model reads the bytes as read.
  SharedBytes (*prepare_package)(const SharedBytes& raw) = nullptr;
  // Fills the model of a source whose bytes are read (and prepared). Absent: such files are
  // refused.
  void (*load)(Source& source, const CancelCheck& cancelled) = nullptr;
  // Sheet names as imported, in workbook order. Absent: none.
  std::vector<std::string> (*sheet_names)(const Source& source) = nullptr;
  // The bytes as imported reduced to the named sheets; `freeze` keeps the last values of
  // formulas that read a dropped sheet. Absent: the kind has no sheets to choose.
  Bytes (*select_sheets)(const Bytes& raw, const std::vector<std::string>& names,
                         bool freeze) = nullptr;

  // ---- analysis ----
  // Visits every unit the detector reads, in document order (header rows left out).
  void (*for_each_unit)(const Source& source, const UnitVisitor& visit) = nullptr;
  // Every place of the source, in document order.
  std::vector<Place> (*places)(const Source& source) = nullptr;
  // The places where known organizations are searched: no header rows, formulas or money.
  std::vector<Place> (*mention_places)(const Source& source) = nullptr;
  // Consecutive places that may hold one value between them. Absent: every place alone.
  std::vector<std::vector<Place>> (*place_groups)(const Source& source) = nullptr;
  // The source is one text: findings anywhere in it share one place, their cells are lines.
  bool whole_text = false;
  // Recognized pages on which regions can be marked.
  bool pages = false;

  // ---- copies ----
  // The written copy without its document properties, which go to the dictionary as "package"
  // records. Absent: the kind keeps none.
  MetadataCleaning (*clean_metadata)(std::string_view copy) = nullptr;
  // Those properties put back into a returned copy where it still holds them as cleaned.
  RestoredMetadata (*restore_metadata)(std::string_view returned,
                                       const std::vector<Occurrence>& records) = nullptr;
  // The places of a written copy the text analysis does not cover, for the pre-save review.
  // Absent: the kind has none.
  std::vector<PackageWarning> (*warnings)(std::string_view copy) = nullptr;
  // The build writes a "mask" audit line per selected finding of the source.
  bool audit_masks = false;
  // The extension of the copy's file name, with the dot.
  std::string (*copy_extension)(const Source& source) = nullptr;
  // Writes "{copy_name}.partial" into the folder and returns it with its payload. Absent: no
  // copies of this kind can be made yet.
  RenderedCopy (*render)(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder,
                         const CancelCheck& cancelled) = nullptr;
  // What the second scan reads in the bytes of a source's copy. Absent: copies cannot be checked
  // yet.
  CopyView (*scan_view)(const Source& source, std::string_view copy,
                        const CancelCheck& cancelled) = nullptr;

  // ---- numbers ----
  // Absent for kinds without numeric columns.
  std::vector<ScaleUnit> (*scale_units)(const Source& source) = nullptr;
  std::vector<NumericColumn> (*numeric_columns)(const Source& source) = nullptr;
  // The text a product is written as, when the cell holds it differently from the
  // multiplication's own text. Absent: the product as it is.
  std::u32string (*scaled_text)(const std::u32string& product) = nullptr;
  // The cell's stored value as the record of a multiplied number keeps it. Absent: its text.
  std::string (*stored_value)(const Source& source, const std::string& sheet,
                              const std::string& cell) = nullptr;
  // The copy's bytes with the changed numbers written.
  Bytes (*write_numbers)(const Bytes& copy, const std::vector<NumericChange>& changes) = nullptr;

  // ---- returned copies ----
  // The comparison with the snapshot, the report and (unless refused) the restored bytes.
  RestoredContent (*restore)(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge, const CancelCheck& cancelled) = nullptr;
  // The comparison alone, for formats whose restoration costs more than comparing. Absent: the
  // restoration without values and acknowledgement gives the comparison.
  Diff (*compare)(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& records) = nullptr;
  // Loads a returned file once for matching by structure; absent (or an empty matcher) when the
  // bytes are not of this kind.
  StructureMatcher (*structure_matcher)(std::string_view bytes) = nullptr;
  // Why returned files of this kind cannot be restored yet.
  const char* restore_refusal = nullptr;
};

// The entry of a kind.
const Format& format_of(SourceKind kind);
// The entry whose extensions hold `extension` (any letter case), or null.
const Format* format_for_extension(std::string_view extension);

// The columns a factor may scale in a source (none for kinds without numbers).
std::vector<NumericColumn> offered_columns(const Source& source);

// "{stem}__обезличено{extension}" of a source, with its format's copy extension.
std::string copy_name(const Source& source);

// The restoration of a returned file by the kind its snapshot names. Raises "restore-kind" for
// a kind that cannot be restored yet or is unknown.
RestoredContent rebuild(const Json& snapshot, std::string_view bytes,
                        const std::vector<Occurrence>& records, const Aliases& aliases,
                        bool acknowledge, const CancelCheck& cancelled);
// The comparison and report alone, as a check shows it.
RestoredContent compare(const Json& snapshot, std::string_view bytes,
                        const std::vector<Occurrence>& records);

// The (source name, snapshot) the returned file belongs to, by the first rule that applies:
// output name, source name, "__обезличено" stem, the only snapshot, then structure. Raises
// "match-ambiguous" for several structural candidates and "match" for none.
std::pair<std::string, Json> _match_snapshot(const std::string& file_name,
                                             const Snapshots& snapshots, std::string_view bytes);

// Raised for a kind this program cannot restore yet, or a kind no version wrote.
[[noreturn]] void refuse_kind(const std::string& kind);

}  // namespace anonymizer
