// Session operations that render and build anonymized copies, with the numeric factor and the
// second scan of every copy.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/parallel.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/formats/byte_leaks.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/staged_commit.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// _stage_copy attaches this text as a package warning to each source that has ocr_info, so a build
// without a review callback stops on such a source.
constexpr const char* kOcrWarning =
    "PDF / изображение обработано локально: проверьте все страницы, числа и реквизиты перед "
    "передачей копии.";
constexpr const char* kNameWarning =
    "Имя файла или листа содержит потенциально чувствительные данные. Переименуйте их перед "
    "передачей.";
// Suffix that staged file names carry. build_copy cuts it off by length, without comparing the
// characters, so a renderer must end the name of its staged file with exactly this text.
constexpr const char* kPartial = ".partial";
// How much of a mapped copy is written out before its pages are given back.
constexpr size_t kReleaseStep = size_t{1} << 20;

// Kinds whose findings in a number cell still let the factor change it: they are not values
// the copy hides.
const std::set<std::string, std::less<>> kScalableFindingKinds = {"DATE", "CUSTOM", "PROJECT"};

// Built once on the first call. C++ makes the initialization of a local static thread-safe, which
// matters because the detection tasks in _remaining_values call this too.
const KindSet& all_kinds() {
  static const KindSet kinds(TYPES.begin(), TYPES.end());
  return kinds;
}

// Returns null when no source has the id. The pointer refers into the vector, so it must not
// outlive a change to that vector.
const Source* find_source(const std::vector<Source>& sources, const std::string& file_id) {
  for (const Source& s : sources) {
    if (s.file_id == file_id) return &s;
  }
  return nullptr;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  replace_file_atomically(path, bytes, ".scale-");
}

// Log line for a whole operation: the fields that would describe a single finding are filled with
// "-" so that the line has the same set of keys as the mask lines.
AuditFields audit_line(const std::string& action, const std::string& operation_id) {
  return {{"operation_id", operation_id}, {"file_id", "-"},   {"sheet", "-"},     {"cell", "-"},
          {"entity_type", "-"},           {"action", action}, {"confidence", "-"}};
}

// Whether a file or sheet name holds something the detector finds. File names join their
// words with underscores, which the detector reads as letters of one word, so each
// underscore-separated part of the name (without its extension) is looked at as well.
bool sensitive_name(const std::string& name) {
  const std::u32string text = utf8_to_u32(name);
  // The full name goes first, extension included, so a value that itself spans an underscore can
  // still be found before the name is split.
  if (!detect_text(text, "unknown", all_kinds()).empty()) return true;
  if (text.find(U'_') == std::u32string::npos) return false;
  const size_t dot = text.rfind(U'.');
  // A dot at position 0 does not start an extension: ".a_b" is kept whole, while "act_12.xlsx"
  // gives the stem "act_12".
  const std::u32string stem = dot == std::u32string::npos || dot == 0 ? text : text.substr(0, dot);
  size_t from = 0;
  while (from <= stem.size()) {
    // A search that finds no further underscore returns npos, and min turns that into the end of
    // the stem. For "act_12" the parts are [0, 3) and [4, 6); then from becomes 7, which is past
    // the size of 6, and the loop ends.
    const size_t to = std::min(stem.find(U'_', from), stem.size());
    // Two underscores in a row, or one at either end, give an empty part, which is skipped without
    // calling the detector.
    if (to > from && !detect_text(stem.substr(from, to - from), "unknown", all_kinds()).empty()) {
      return true;
    }
    from = to + 1;
  }
  return false;
}

// A format without a scale_units hook yields an empty list, so numeric_changes finds nothing to
// multiply there and the copy keeps its numbers.
std::vector<ScaleUnit> scale_units(const Source& source) {
  const Format& format = format_of(source.kind);
  return format.scale_units ? format.scale_units(source) : std::vector<ScaleUnit>();
}

}  // namespace

// ---- rendering ----

RenderedCopy Session::_render(const Source& source, const fs::path& folder,
                              const CancelCheck& cancelled) {
  // Shared by previews and builds. The result is a file inside the given folder plus its payload,
  // and possibly a ready view for the second scan; applying the numeric factor is left to the
  // caller.
  const Format& format = format_of(source.kind);
  if (!format.render) {
    throw AnonymizerError("Создание обезличенной копии для этого формата пока недоступно",
                          errc::kFormat);
  }
  RenderedCopy copy = format.render(source, findings, folder, cancelled);
  // Logged after the renderer has returned, so a render that throws or is cancelled leaves no mask
  // lines behind.
  if (format.audit_masks) _mask_source_log(source);
  return copy;
}

// Collects one line per selected finding of this source and hands them to the log in a single
// call. A line carries the cell, kind and confidence, but neither the found text nor its token.
void Session::_mask_source_log(const Source& source) {
  std::vector<AuditFields> lines;
  for (const Finding& f : findings) {
    if (f.file_id != source.file_id || !f.selected) continue;
    lines.push_back({{"operation_id", "-"},
                     {"file_id", "-"},
                     {"sheet", "-"},
                     {"cell", f.cell.empty() ? "-" : f.cell},
                     {"entity_type", f.entity_type},
                     {"action", "mask"},
                     {"confidence", f.confidence}});
  }
  log.write_many(lines);
}

// Renders into a temporary folder, applies the numeric factor and loads the result back as a
// Source, so the preview goes through the same _render and _scale_payload steps as a build.
// Page-based formats skip this and return the source itself with its mask rectangles.
Source Session::render_preview(const std::string& file_id) {
  const Source& source = _source(file_id);
  if (format_of(source.kind).pages) {
    // A scan is previewed by the reader page by page, with the rectangles the copy will cover.
    Source preview = source;
    preview.preview_regions = masks(source, findings);
    return preview;
  }
  // mkdtemp creates just the last path component, so the parent has to exist first.
  fs::create_directories(root);
  std::string pattern = (root / "preview-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, which is why the pattern is a writable string and is
  // read back as the folder afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  const fs::path folder = pattern;
  // Removes the folder on each way out, including exceptions from rendering or loading. The
  // error_code overload reports a failed removal without throwing, since an exception leaving a
  // destructor during unwinding would end the program.
  struct Removal {
    fs::path folder;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removal{folder};
  RenderedCopy copy = _render(source, folder);
  copy.scan.reset();  // the preview is read from the file, not scanned
  _scale_payload(source, copy.payload, copy.path);
  // The rendered file gets the source's own file name before loading, so the loader sees the real
  // extension. filename() drops any folders in the name, which keeps the result inside the
  // temporary folder.
  const fs::path named = folder / fs::path(source.name).filename();
  fs::rename(copy.path, named);
  Source preview = _load(named);
  // The full source name is put back, because the loaded path held just its last component.
  preview.name = source.name;
  return preview;
}

Source Session::load_for_preview(const fs::path& path) {
  return _load(path);
}

// ---- numeric factor ----

size_t Session::numeric_change_count() const {
  size_t numbers = 0;
  // Leaves before any source is examined, so sessions without factors pay nothing for the count.
  if (numeric_factors.empty()) return 0;
  for (const Source& source : sources)
    numbers += numeric_changes(source).size();
  return numbers;
}

// Works out the changes for one source without touching any file. A cell is multiplied when its
// column has a factor, the unit is eligible and no finding protects it. The count, the preview and
// the build can all use this one result, so they agree on which cells change.
std::vector<NumericChange> Session::numeric_changes(const Source& source) const {
  // Maps sheet and column to the factor. The values point into numeric_factors, which this const
  // method leaves unchanged, so they stay valid until it returns.
  std::map<std::pair<std::string, int>, const std::string*> factors;
  for (const auto& [key, factor] : numeric_factors) {
    if (std::get<0>(key) == source.file_id) factors[{std::get<1>(key), std::get<2>(key)}] = &factor;
  }
  std::vector<NumericChange> changes;
  if (factors.empty()) return changes;
  std::set<std::pair<std::string, std::string>> protected_cells;
  for (const Finding& f : findings) {
    // A selected finding protects its cell whatever its kind, because the cell is to be replaced.
    // An unselected one protects it unless the kind is scalable: an unselected DATE lets the
    // factor through, a selected DATE does not.
    if (f.file_id == source.file_id &&
        (f.selected || !kScalableFindingKinds.contains(f.entity_type))) {
      protected_cells.insert({f.sheet, f.cell});
    }
  }
  for (const ScaleUnit& unit : scale_units(source)) {
    const auto factor = factors.find({unit.sheet, unit.col});
    if (factor == factors.end() || !unit.eligible ||
        protected_cells.contains({unit.sheet, unit.ref})) {
      continue;
    }
    const std::optional<std::u32string> product =
        multiplied(*unit.text, utf8_to_u32(*factor->second));
    // A unit with no product, or one whose product reads the same as before, is not a change, so
    // it gets no record and does not count in numeric_change_count.
    if (!product || *product == *unit.text) continue;
    const Format& format = format_of(source.kind);
    // The original text is kept beside the new one because the payload records need both. The
    // scaled_text hook lets a format put the product into its own written form.
    changes.push_back({unit.sheet, unit.ref, unit.row, unit.col, *unit.text,
                       format.scaled_text ? format.scaled_text(*product) : *product,
                       *factor->second});
  }
  return changes;
}

// Replaces the file's whole set of factors rather than adding to it; an empty choice clears them.
// The column checks, the parsing of the factor and the trial multiplication all run before the old
// factors are removed, so an error leaves the previous choice in force.
void Session::set_numeric_factor(const std::string& file_id,
                                 const std::vector<std::pair<std::string, int>>& chosen,
                                 const std::u32string& factor) {
  const Source& source = _source(file_id);
  const auto clear_file = [&] {
    std::erase_if(numeric_factors,
                  [&](const auto& entry) { return std::get<0>(entry.first) == file_id; });
  };
  if (chosen.empty()) {
    clear_file();
    return;
  }
  std::set<std::pair<std::string, int>> offered;
  for (const NumericColumn& c : offered_columns(source))
    offered.insert({c.sheet, c.col});
  for (const auto& column : chosen) {
    // Checked against the columns offered for this file, so a choice that no longer matches the
    // file is refused rather than stored as a factor that changes nothing.
    if (!offered.contains(column)) {
      throw AnonymizerError("Выбрана недоступная числовая колонка.", errc::kFactorColumn);
    }
  }
  const std::string normalized = to_plain(factor_value(factor));
  // The set drops columns chosen twice.
  const std::set<std::pair<std::string, int>> wanted(chosen.begin(), chosen.end());
  // Multiplying every candidate once reports an overflow now rather than during a build.
  for (const ScaleUnit& unit : scale_units(source)) {
    if (unit.eligible && wanted.contains({unit.sheet, unit.col})) {
      multiplied(*unit.text, utf8_to_u32(normalized));
    }
  }
  clear_file();
  for (const auto& [sheet, col] : wanted)
    numeric_factors[{file_id, sheet, col}] = normalized;
}

// Rewrites the staged copy in place and records each change in the payload. Returns true if the
// file was changed; a scan view made by the renderer then describes the old numbers, and the
// caller has to drop it.
bool Session::_scale_payload(const Source& source, Payload& payload, const fs::path& copy) const {
  const std::vector<NumericChange> changes = numeric_changes(source);
  if (changes.empty()) return false;
  // The old copy is read completely before write_bytes replaces it, so reading and writing the
  // same path do not collide.
  write_bytes(copy, format_of(source.kind).write_numbers(read_whole_file(copy), changes));
  Json scaling = Json::array();
  std::map<std::pair<std::string, std::string>, const NumericChange*> by_cell;
  for (const NumericChange& c : changes) {
    const std::string before = u32_to_utf8(c.text);
    const std::string after = u32_to_utf8(c.new_text);
    const Format& format = format_of(source.kind);
    // Formats with a stored_value hook supply the underlying value of the cell, which can differ
    // from the displayed text; for the others the displayed text is recorded.
    const std::string stored =
        format.stored_value ? format.stored_value(source, c.sheet, c.cell) : before;
    payload.records.push_back(
        {source.name, c.sheet, c.cell, before, after, "coefficient", stored, "number"});
    scaling.push_back(Json{{"sheet", c.sheet}, {"cell", c.cell}, {"factor", c.factor}});
    by_cell[{c.sheet, c.cell}] = &c;
  }
  // The renderer filled these entries before the factor was applied. Those whose sheet and cell
  // match a change are updated, so the snapshot agrees with the numbers in the copy.
  if (payload.snapshot.contains("financial")) {
    for (Json& entry : payload.snapshot["financial"]) {
      const auto it =
          by_cell.find({entry.value("sheet", std::string()), entry.value("cell", std::string())});
      if (it != by_cell.end()) entry["value"] = u32_to_utf8(it->second->new_text);
    }
  }
  payload.snapshot["numeric_scaling"] = std::move(scaling);
  return true;
}

// ---- second scan ----

std::vector<RemainingItem> Session::_scan_copy(const Source& source, std::string_view copy,
                                               const CancelCheck& cancelled, const ReadDone& done,
                                               std::optional<CopyView> rendered) const {
  // Combines three searches: the detector over the text places of the copy, the format's package
  // warnings, and a search of the raw bytes for the selected values. The byte search comes last
  // because it needs the earlier items to avoid listing the same text twice.
  const Format& format = format_of(source.kind);
  if (!format.scan_view) {
    throw AnonymizerError("Повторная проверка копии для этого формата пока недоступна",
                          errc::kFormat);
  }
  // A view handed over by the renderer is moved in and saves parsing the copy again. It must
  // describe the same content as the copy, since the byte search below reads the bytes themselves.
  const CopyView view = rendered ? std::move(*rendered) : format.scan_view(source, copy, cancelled);
  std::vector<RemainingItem> items = _remaining_values(source, view.places);
  if (format.warnings) {
    std::vector<RemainingItem> warnings = _package_items(source, copy, view.sheet_names);
    items.insert(items.end(), std::make_move_iterator(warnings.begin()),
                 std::make_move_iterator(warnings.end()));
  }
  // Last chance to cancel before the byte search, which is not given the cancel check.
  check_cancel(cancelled);
  std::vector<RemainingItem> leaks = _byte_leaks(source, copy, items, done);
  items.insert(items.end(), std::make_move_iterator(leaks.begin()),
               std::make_move_iterator(leaks.end()));
  return items;
}

// Searches the bytes of the copy for the source's selected values, which should have been
// replaced. Each distinct value is searched once and reported under the first finding that had it.
std::vector<RemainingItem> Session::_byte_leaks(const Source& source, std::string_view copy,
                                                const std::vector<RemainingItem>& found,
                                                const ReadDone& done) const {
  // values and first_of grow together, so the position a leak reports in values also picks the
  // finding that supplies its kind.
  std::vector<std::u32string> values;
  std::vector<const Finding*> first_of;
  std::map<std::u32string, size_t> index;
  std::set<std::pair<std::string, std::u32string>> unselected;
  for (const Finding& f : findings) {
    if (f.file_id != source.file_id) continue;
    if (!f.selected) {
      unselected.insert({f.entity_type, f.norm});
      continue;
    }
    const std::u32string value(trim(f.surface.view()));
    // values.size() is read before the push, so it is the position the new value will get. A value
    // that is empty after trimming is skipped, and a repeat fails to insert and is left out.
    if (!value.empty() && index.emplace(value, values.size()).second) {
      values.push_back(value);
      first_of.push_back(&f);
    }
  }
  std::set<std::u32string> listed;
  for (const RemainingItem& item : found) {
    // Package warnings are left out because their surface can be a message to the user rather than
    // text found in the copy.
    if (!item.package_warning) listed.insert(std::u32string(trim(item.surface)));
  }
  std::vector<RemainingItem> items;
  for (const ByteLeak& leak : byte_leaks(copy, values, done)) {
    const Finding& f = *first_of[leak.value];
    // In a text, what the scan of the copy already lists is the same place said once.
    if (leak.place == kFileTextPlace && listed.contains(values[leak.value])) continue;
    RemainingItem item;
    item.entity_type = f.entity_type;
    item.surface = values[leak.value];
    item.reason = "значение осталось в байтах копии";
    item.confidence = "high";
    item.file_name = source.name;
    item.cell = leak.place;
    // If an unselected finding has the same kind and normalized form, the user chose to keep that
    // value elsewhere, so its presence is expected. Otherwise the item becomes a package warning,
    // which stops a build that has no review callback.
    item.excluded = unselected.contains({f.entity_type, f.norm});
    item.package_warning = !item.excluded;
    items.push_back(std::move(item));
  }
  return items;
}

// Runs the detector with all kinds over the places of the copy. Detection of one place does not
// depend on another, so it is passed to parallel_in_order; the shared items vector is touched just
// by the second callback, which collects the hits.
std::vector<RemainingItem> Session::_remaining_values(const Source& source,
                                                      const std::vector<ScanPlace>& places) const {
  std::set<std::pair<std::string, std::u32string>> excluded;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id && !f.selected) excluded.insert({f.entity_type, f.norm});
  }
  std::vector<RemainingItem> items;
  parallel_in_order<std::vector<Hit>>(
      places.size(),
      [&](size_t i) { return detect_text(places[i].text, places[i].role, all_kinds()); },
      [&](size_t i, std::vector<Hit>& hits) {
        const ScanPlace& place = places[i];
        for (Hit& hit : hits) {
          RemainingItem item;
          // Has to be computed before the kind and surface are moved out of the hit below. The
          // match is by kind and normalized form, not by cell, so a value left unselected in one
          // cell marks its other occurrences in this source as excluded too.
          item.excluded =
              excluded.contains({hit.entity_type, norm_for(hit.entity_type, hit.surface)});
          item.entity_type = std::move(hit.entity_type);
          item.surface = std::move(hit.surface);
          item.start = hit.start;
          item.end = hit.end;
          item.reason = std::move(hit.reason);
          item.confidence = std::move(hit.confidence);
          item.file_name = source.name;
          item.sheet = place.sheet;
          item.cell = place.cell;
          items.push_back(std::move(item));
        }
      });
  return items;
}

// The caller must have checked that the format has a warnings hook, because it is called here
// without a test.
std::vector<RemainingItem> Session::_package_items(
    const Source& source, std::string_view copy,
    const std::vector<std::string>& sheet_names) const {
  std::vector<RemainingItem> items;
  // One warning covers the file name and all sheet names, however many of them are sensitive. Once
  // one is found, the remaining names are not run through the detector.
  bool sensitive = sensitive_name(source.name);
  for (const std::string& sheet : sheet_names)
    sensitive = sensitive || sensitive_name(sheet);
  // Fills the fields all these items share. The package_warning flag keeps them out of the
  // candidate count in _rescan_summary and makes _review_remaining stop when there is no callback.
  const auto warning = [&](std::string entity_type, std::string surface, std::string cell) {
    RemainingItem item;
    item.entity_type = std::move(entity_type);
    item.surface = utf8_to_u32(surface);
    item.confidence = "low";
    item.file_name = source.name;
    item.cell = std::move(cell);
    item.package_warning = true;
    return item;
  };
  if (sensitive) items.push_back(warning("PACKAGE", kNameWarning, "Имена"));
  for (const PackageWarning& w : format_of(source.kind).warnings(copy)) {
    RemainingItem item = warning(w.entity_type, w.surface, w.cell);
    item.sheet = w.sheet;
    items.push_back(std::move(item));
  }
  return items;
}

// False for a source without a workbook and for a cell the workbook does not hold, so
// _check_selection refuses a selected formula finding there. The cell index is built anew on each
// call, so the cost grows with the workbook.
bool Session::_formula_is_editable(const Finding& finding) const {
  const Source* source = find_source(sources, finding.file_id);
  if (!source || !source->book) return false;
  const auto index = cell_index(*source->book);
  const auto it = index.find({finding.sheet, finding.cell});
  return it != index.end() && source->book->cells[it->second].formula_raw_equals;
}

// ---- building ----

void Session::_check_selection() const {
  using PlaceKey = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<PlaceKey, std::vector<std::pair<size_t, size_t>>> places;
  for (const Finding& f : findings) {
    if (!f.selected) continue;
    const Source* source = find_source(sources, f.file_id);
    const bool whole_text = source && format_of(source->kind).whole_text;
    // Ranges are compared within one place. For whole-text formats the cell is left out of the key
    // because offsets count from the start of the text, so findings with different cell labels can
    // still overlap.
    places[{f.file_id, f.sheet, whole_text ? "" : f.cell, f.origin}].push_back({f.start, f.end});
  }
  for (auto& [place, ranges] : places) {
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      // Ranges are half-open: [0, 5) and [5, 9) may both be selected, while [0, 5) and [4, 9) are
      // refused since 4 < 5. After sorting by start, comparing neighbours is enough to reveal any
      // overlap in the group.
      if (ranges[i].first < ranges[i - 1].second) {
        throw AnonymizerError(
            "Выбраны пересекающиеся фрагменты. Оставьте один вариант замены в этом месте.",
            errc::kOverlappingSelection);
      }
    }
  }

  std::vector<std::string> formulas;
  for (const Finding& f : findings) {
    if (f.selected && f.origin == "formula" && !_formula_is_editable(f)) {
      formulas.push_back(f.sheet.str() + "!" + f.cell);
    }
  }
  if (!formulas.empty()) {
    // The message names at most five cells, so a large workbook does not produce an endless error
    // text.
    formulas.resize(std::min<size_t>(formulas.size(), 5));
    throw AnonymizerError(
        "Выбраны чувствительные данные внутри формул, которые нельзя безопасно изменить "
        "автоматически (" +
            join(formulas) + "). Удалите их из формулы или снимите отметку.",
        errc::kFormulaEncoding);
  }

  for (const Source& s : sources) {
    // A missing reviewed flag counts as not reviewed, so recognized text has to be confirmed
    // explicitly before a copy can be built.
    if (s.ocr_info && !s.ocr_info->value("reviewed", false)) {
      throw AnonymizerError(
          "Проверьте распознанные сканы: Предпросмотр файлов → Проверить распознавание.",
          errc::kOcrReview);
    }
  }
}

// Takes one source through rendering, the numeric factor, metadata cleaning and the second scan,
// in that order, so the scan reads the bytes that will be delivered. What it finds is appended to
// remaining; the staged file stays in the stage folder for build_copy to place.
StagedCopy Session::_stage_copy(const Source& source, const fs::path& stage,
                                std::vector<RemainingItem>& remaining,
                                const CancelCheck& cancelled) {
  RenderedCopy copy = _render(source, stage, cancelled);
  // The renderer's view still shows the numbers from before the factor, so it is dropped and
  // _scan_copy reads the rewritten file.
  if (_scale_payload(source, copy.payload, copy.path)) copy.scan.reset();
  if (source.ocr_info) {
    RemainingItem item;
    item.entity_type = "CUSTOM";
    item.surface = utf8_to_u32(kOcrWarning);
    item.cell = "OCR";
    item.confidence = "low";
    item.package_warning = true;
    item.file_name = source.name;
    remaining.push_back(std::move(item));
  }
  // The copy is mapped, not read: its pages are given back as the scan goes, so a large
  // picture or attachment is never held twice beside the source.
  auto mapped = std::make_unique<const MappedFile>(copy.path);
  if (const auto clean_metadata = format_of(source.kind).clean_metadata) {
    MetadataCleaning clean = clean_metadata(mapped->bytes());
    if (!clean.records.empty()) {
      // The cleaned content is written to a separate file that replaces the copy at the end, so
      // the mapping of the old content stays readable while the pieces are produced.
      replace_file_atomically(
          copy.path,
          [&](const ByteSink& write) {
            clean.write([&](std::string_view piece) {
              // A piece of 2.5 MiB goes out as 1, 1 and 0.5 MiB, because substr shortens the last
              // step. Each step is released after it has been written, as releasing it earlier
              // would drop pages still about to be read.
              for (size_t at = 0; at < piece.size(); at += kReleaseStep) {
                write(piece.substr(at, kReleaseStep));
                mapped->release(piece.substr(at, kReleaseStep));
              }
            });
          },
          ".scale-");
      // The old mapping still refers to the replaced file, so the path is mapped again; otherwise
      // the scan would look at the metadata that was just removed.
      mapped = std::make_unique<const MappedFile>(copy.path);
      for (Occurrence& r : clean.records) {
        r.file_name = source.name;
        copy.payload.records.push_back(std::move(r));
      }
    }
  }
  // Comes after the last replacement, because each one puts a new file under this path and a mode
  // set earlier would be lost with the old file.
  set_document_mode(copy.path);
  std::vector<RemainingItem> found = _scan_copy(
      source, mapped->bytes(), cancelled, [&](std::string_view part) { mapped->release(part); },
      std::move(copy.scan));
  remaining.insert(remaining.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  return {std::move(copy.payload), std::move(copy.path)};
}

// Without a callback nobody can confirm anything, so a single package warning stops the build,
// while ordinary remaining values pass and appear just in the summary. With a callback the
// decision is left to it, and it is called even when the list is empty.
void Session::_review_remaining(const ReviewCallback& review,
                                const std::vector<RemainingItem>& remaining) const {
  if (!review) {
    for (const RemainingItem& item : remaining) {
      if (item.package_warning) {
        throw AnonymizerError(
            "В документе есть непроверенные вложения, ссылки или скрытые данные. Откройте "
            "проверку в приложении перед сохранением копии.",
            errc::kPackageReview);
      }
    }
  } else if (!review(remaining)) {
    throw AnonymizerError(
        "Создание копии отменено. Проверьте оставшиеся значения в разделе «Что изменить».",
        errc::kReviewCancelled);
  }
}

BuildResult Session::build_copy(const fs::path& output_folder, const ReviewCallback& review,
                                const Progress& progress, const CancelCheck& cancelled,
                                bool operation_names,
                                const std::map<std::string, fs::path>& subfolders) {
  // Held until the method returns, so the whole operation, including rollback or finish, runs
  // under the lock for this root.
  const OperationLock lock = operation_lock(root);
  if (sources.empty()) throw AnonymizerError("Сначала добавьте файлы", errc::kEmpty);
  _check_selection();

  fs::create_directories(output_folder);
  // canonical requires an existing path, hence the folder is created first. The resolved path is
  // the base for all destinations below.
  const fs::path output = fs::canonical(output_folder);
  const std::string id = _next_operation();
  StagedCommit commit(root, _journal, id, output, random_hex(16),
                      "Не удалось убрать незавершённую операцию " + id +
                          ". Очистка будет повторена при следующем запуске.");
  std::vector<fs::path> outputs;
  std::vector<RemainingItem> remaining;
  const int total = static_cast<int>(sources.size());
  try {
    // Copies are staged first; nothing reaches the output folder before the user's review.
    // Names taken, per destination folder (the output folder, or a subfolder of it).
    std::map<fs::path, std::set<std::string>> used_in;
    // The folder is listed the first time it is used; one that does not exist yet starts with an
    // empty set. Names are case-folded, so "Report.docx" and "report.docx" count as the same name.
    // References into a std::map survive later insertions.
    auto used_names = [&](const fs::path& folder) -> std::set<std::string>& {
      auto [it, added] = used_in.try_emplace(folder);
      std::error_code missing;
      if (added && fs::is_directory(folder, missing)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
          it->second.insert(case_fold_utf8(entry.path().filename().string()));
      }
      return it->second;
    };
    StagedCommit::Files staged;
    std::vector<Payload> payloads;
    for (int i = 0; i < total; ++i) {
      const Source& source = sources[i];
      check_cancel(cancelled);
      if (progress) progress(i, total, source.name);
      StagedCopy copy = _stage_copy(source, commit.stage(), remaining, cancelled);
      std::string name = copy.path.filename().string();
      // "report.xlsx.partial" becomes "report.xlsx".
      name.resize(name.size() - std::string(kPartial).size());
      if (operation_names) name = id + "__" + name;
      const auto subfolder = subfolders.find(source.file_id);
      // Normalizing turns "out/a/../b" into "out/b", so different spellings of one destination
      // share a single set of used names.
      const fs::path folder =
          subfolder == subfolders.end() ? output : (output / subfolder->second).lexically_normal();
      std::set<std::string>& used = used_names(folder);
      name = _unique_filename(name, used);
      // Recorded at once, so a second source with the same name in this build gets a different one
      // although nothing has been placed in the folder yet.
      used.insert(case_fold_utf8(name));
      copy.payload.snapshot["output_name"] = name;
      copy.payload.snapshot["output_path"] = (folder / name).string();
      staged.emplace_back(copy.path, folder / name);
      outputs.push_back(folder / name);
      payloads.push_back(std::move(copy.payload));
    }
    // Runs after all sources are staged, so the user decides once about the whole set. A refusal
    // throws and ends in the rollback below.
    _review_remaining(review, remaining);
    check_cancel(cancelled);

    // The payloads are stored between prepare and place, so by the time copies appear in the
    // output folder the record of what was replaced in them has been written.
    commit.prepare(staged);
    _store(id, payloads);
    commit.place();
    // Counts distinct tokens: a value found ten times under one token adds one.
    std::set<std::string> tokens;
    for (const Finding& f : findings) {
      if (!f.token.empty()) tokens.insert(f.token);
    }
    commit.commit([&] { _remember(id, total, static_cast<int>(tokens.size()), outputs); });
  } catch (...) {
    // The original exception is kept before the rollback and rethrown after it, so the caller
    // learns why the build failed.
    const std::exception_ptr failure = std::current_exception();
    commit.roll_back();
    std::rethrow_exception(failure);
  }
  // Outside the try block: from here on the copies are committed, and an error in the remaining
  // steps must not roll them back.
  commit.finish();
  log.write_done(audit_line("copy", id));
  if (progress) progress(total, total, "Копии сохранены");

  BuildResult result;
  result.operation_id = id;
  result.outputs = std::move(outputs);
  result.summary = summary() + "\n\n" + _rescan_summary(remaining);
  return result;
}

// Package warnings are counted apart from candidates. Excluded and low are subsets of the
// candidates and may overlap: one warning, one excluded item of low confidence and one plain item
// of high confidence give 2 candidates, 1 excluded, 1 low and 1 warning.
std::string Session::_rescan_summary(const std::vector<RemainingItem>& remaining) const {
  int candidates = 0;
  int excluded = 0;
  int low = 0;
  int warnings = 0;
  for (const RemainingItem& item : remaining) {
    if (item.package_warning) {
      ++warnings;
      continue;
    }
    ++candidates;
    if (item.excluded) ++excluded;
    if (item.confidence == "low") ++low;
  }
  std::vector<std::string> lines = {
      "Повторный скан копии: осталось кандидатов — " + std::to_string(candidates) + ".",
      "Из них оставлено выбором пользователя — " + std::to_string(excluded) + ".",
      "Низкая уверенность — " + std::to_string(low) + ".",
      "Непроверенные части документа — " + std::to_string(warnings) + ".",
      "Автоматическая проверка не гарантирует обнаружение всех чувствительных данных."};
  int cleaned = 0;
  int objects = 0;
  for (const Source& s : sources) {
    // Counts files, not records, to match the wording of the lines below, which are added just
    // when the count is above zero.
    if (!s.cleanup_records.empty()) ++cleaned;
    if (!s.export_records.empty()) ++objects;
  }
  if (cleaned) {
    lines.push_back("Очистка DOCX выполнена: " + std::to_string(cleaned) +
                    " файл(ов). Поддерживаемые правки приняты, комментарии и явно скрытый текст "
                    "удалены. Оригиналы сохранены в локальном словаре.");
  }
  if (objects) {
    lines.push_back("Дополнительная очистка объектов выполнена: " + std::to_string(objects) +
                    " файл(ов). Удалённые части сохранены в локальном словаре.");
  }
  return join(lines, "\n");
}

}  // namespace anonymizer
