// The Session: the documents the user added, the findings in them, the review choices and
// the handles to the secret store. One per window; one background job uses it at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/export_cleanup.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"
#include "anonymizer/core/model/tokens.hpp"
#include "anonymizer/core/store/dictionary.hpp"
#include "anonymizer/core/store/journal.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

struct BuildResult {
  std::string operation_id;
  std::vector<std::filesystem::path> outputs;
  std::string summary;
};

// ---- Restoration ----
// What checking a returned file against an operation found.
struct ValidationResult {
  Diff diff;
  std::string report;
  std::string source_name;         // the operation's source the file was matched to
  bool identity_verified = false;  // the file name carries the (chosen) operation id
  std::string file_digest;         // SHA-256 of the returned bytes
  long long financial_checked = 0;
  std::string output_name;  // the name the anonymized copy was written under
};

// The operation a returned file belongs to, as find_operation judged it.
struct OperationGuess {
  std::string operation_id;             // empty when none fits
  std::string reason;                   // why this one (or why none), for the user
  std::vector<std::string> candidates;  // every operation that fits, newest first
};

struct RestoreResult {
  bool written = false;
  std::string report;
  std::optional<std::filesystem::path> path;  // absent when nothing was written
};

// What the second scan of a copy still finds, or a part of a package nobody analyzed
// (`package_warning`); the user decides about these before the copy is committed.
struct RemainingItem {
  std::string entity_type;
  std::u32string surface;
  size_t start = 0;
  size_t end = 0;
  std::string reason;
  std::string confidence;
  std::string file_name;
  std::string sheet;
  std::string cell;
  bool excluded = false;  // the user left this value unselected
  bool package_warning = false;
};

// A copy rendered into the staging folder: what the build stores for it and its file.
struct StagedCopy {
  Payload payload;
  std::filesystem::path path;
};

// Asked once before commit with the remaining items; true goes on.
using ReviewCallback = std::function<bool(const std::vector<RemainingItem>&)>;

struct ImportResult {
  std::filesystem::path path;
  std::string status;  // "ready", "duplicate" or "error"
  std::string error;   // empty for "ready"
};

// Findings in cells of financial columns: (finding index, cell number), cells numbered from 0.
struct FinancialMentions {
  std::vector<std::pair<size_t, int>> mentions;
  int cells = 0;
};

// What preparation gives a package source: the bytes its model is loaded from and the records
// of the clean-ups that made them.
struct PreparedPackage {
  SharedBytes bytes;
  std::vector<Occurrence> cleanup_records;
  std::vector<Occurrence> export_records;
};

// (file id, sheet, column index) -> factor text.
using NumericFactors = std::map<std::tuple<std::string, std::string, int>, std::string>;
// (entity kind, norm) -> the last selected flag, kept across analyses.
using SelectionRegistry = std::map<std::pair<std::string, std::u32string>, bool>;
// Norms the user asked never to select automatically, whatever their kind.
using ExclusionRules = std::set<std::u32string>;
// The reason a finding shows while an exclusion rule covers its value.
inline constexpr const char* kExcludedReason = "локальное правило исключения";

// The texts of a place group put together with separators; ranges[i] is where places[i] lies
// in `text`.
struct JoinedPlaces {
  std::u32string text;
  std::vector<Place> places;
  std::vector<Span> ranges;
};

// Why a page rectangle (fractions x, y, width, height) is refused: "Неверная область",
// "Область должна находиться внутри страницы", or empty when it lies within the page.
std::string _region_refusal(const Json& region);

// The data folder "local.anonymizer" of this system, created with its parents when missing.
std::filesystem::path default_root();

// The display name of a file: percent escapes decoded when the result is a safe file name.
std::string decode_file_name(const std::filesystem::path& path);

// `name` unchanged when its case-folded form is not in `used_folded`, else "stem (n).ext"
// with the first free n >= 2. `used_folded` holds case_fold_utf8 forms.
std::string _unique_filename(const std::string& name, const std::set<std::string>& used_folded);

// The store's account of the exclusion rules.
inline constexpr const char* kSuppressionsAccount = "suppressions";

class Session {
 public:
  Session(std::shared_ptr<Vault> vault, std::filesystem::path root, std::string mode = "standard");
  // Loads each path; one result per path, in order. A bad file never stops the others.
  std::vector<ImportResult> import_files(const std::vector<std::filesystem::path>& paths,
                                         const Progress& progress = {},
                                         const CancelCheck& cancelled = {});
  // Loads and appends sources; raises on the first failure, keeping those appended before.
  void add_paths(const std::vector<std::filesystem::path>& paths);
  void remove_sources(const std::set<std::string>& file_ids);
  // Empties sources, findings and memories; the sequence counter goes on.
  void clear();
  // Reassigns tokens after any change of findings.
  void assign_tokens();
  // Sets the selected flag of the findings at `indexes` and gives them tokens: the same result
  // as setting the flags and assign_tokens, in time that grows with the indexes only.
  void select_findings(const std::vector<size_t>& indexes, bool selected);
  // Sheet names of a workbook as imported, in workbook order; empty for other kinds.
  std::vector<std::string> sheet_names(const std::string& file_id);
  // Restricts a workbook to the named sheets (`freeze_dependencies`: formulas that read a
  // dropped sheet keep their last values) and drops the findings and numeric factors of the
  // other sheets; analysis is not rerun. Raises "sheet-selection", "sheet-dependency" and the
  // format's own errors, with the source as it was.
  void set_sheets(const std::string& file_id, const std::vector<std::string>& names,
                  bool freeze_dependencies = false);

  // ---- Analysis ----
  // Replaces `findings` by a new analysis of every source. On any failure (cancellation
  // included) findings, token registry and selection memory are exactly as before.
  void analyze(const Progress& progress = {}, const CancelCheck& cancelled = {});

  // ---- Review edits ----
  // Gives every finding of the value (kind and norm) of `id` the flag; an unknown id is ignored.
  void set_selected(const std::string& id, bool selected);
  // New kind for one finding: norm recomputed, link dropped, selected. Raises "type".
  void set_type(const std::string& id, const std::string& kind);
  // The same for several findings at once, reassigning tokens once.
  void set_type(const std::vector<std::string>& ids, const std::string& kind);
  // One link group (and token) for the findings of one kind. Raises "link".
  void link(const std::vector<std::string>& ids);
  // Undoes the link of the value of `id` (one made by hand, or the forms of a person joined to
  // the full name): each form gets its own token again, and forms split apart stay apart at the
  // next analysis. An unknown id or a value without a link is ignored.
  void split(const std::string& id);
  // Stores the norms of all selected findings as exclusion rules and deselects every finding
  // whose norm is a rule. A store failure changes nothing.
  void suppress_selected();
  // The stored exclusion rules; empty when none are stored or they cannot be read.
  ExclusionRules exclusion_rules();
  // Writes exactly `rules` to the store (a sorted JSON array of strings).
  void store_exclusion_rules(const ExclusionRules& rules);
  // Adds and removes rules in the stored set, read and written under the data folder's lock
  // of shared entries, so that rules another instance adds meanwhile are kept. A stored set
  // that cannot be read (a locked store, damaged rules) is raised, never written over.
  // Returns the rules as stored.
  ExclusionRules change_exclusion_rules(const ExclusionRules& added, const ExclusionRules& removed);
  // Writes one entry every instance shares ("ui-preferences") under that lock.
  void store_shared(const std::string& account, const Bytes& value);
  // Deselects every finding whose norm is in `norms` and gives it the exclusion reason; tokens
  // are reassigned. Nothing is stored.
  void mark_excluded(const ExclusionRules& norms);
  // Marks every match of the fragment's words (any white space between them, any case) in the
  // places of `sheet` and `cell` (empty: any); returns the count. Raises "manual" (also for a
  // kind that is not one of the 18) and "file".
  int add_manual(const std::string& file_id, const std::string& sheet, const std::string& cell,
                 const std::u32string& fragment, const std::string& kind);
  // Marks a rectangle of a recognized page. Raises "visual-region" and "file".
  void add_region(const std::string& file_id, int page, const Json& region,
                  const std::string& kind = "CUSTOM");
  // What the copy will replace, as the review shows it before building.
  std::string summary();
  // Non-blank cells of financial columns, over all sources.
  int financial_count() const;
  // Distinct cells of financial columns that hold a selected finding.
  int financial_selected_count() const;
  // The findings that lie in cells of financial columns, to count the selected ones often.
  FinancialMentions financial_mentions() const;
  // Distinct cells among `mentions` that hold a selected finding.
  int financial_selected_count(const FinancialMentions& mentions) const;

  // ---- Rendering and building copies ----
  // Under the operation lock: one anonymized copy per source in `output`, the dictionary in
  // the store and the operation registered, or (after any failure) nothing but a consumed
  // operation number. Raises "empty", "overlapping-selection", "formula-encoding",
  // "ocr-review", "package-review", "review-cancelled", "cancelled" and "rollback-failed".
  // `subfolders` (file id -> relative folder) places a source's copy in that folder under
  // `output`, as a folder of documents was laid out; names are made unique per folder.
  BuildResult build_copy(const std::filesystem::path& output, const ReviewCallback& review = {},
                         const Progress& progress = {}, const CancelCheck& cancelled = {},
                         bool operation_names = false,
                         const std::map<std::string, std::filesystem::path>& subfolders = {});
  // Sets the package clean-up options. When they differ from the current ones, every source
  // whose format prepares its package is prepared again (manual findings of a DOCX file whose
  // prepared content changed are dropped) and the batch is analysed again. Every source is
  // prepared before any changes, so a failure leaves the session as it was. Returns the number
  // of dropped manual findings.
  int _set_package_options(bool clean, const ExportOptions& options);
  // The revision clean-up of DOCX sources on or off; as _set_package_options.
  int set_docx_cleanup(bool clean);
  // The export clean-up options; as _set_package_options.
  int set_export_options(const ExportOptions& options);
  // The anonymized copy of one source as saving would write it (numbers scaled), loaded as a
  // new source under the source's own name that lives in memory only: the temporary folder
  // "preview-…" in the data folder is removed before returning, also after a failure. A scan
  // is not rendered: the preview is the source with the rectangles the copy will cover.
  Source render_preview(const std::string& file_id);
  // A file (a saved copy) loaded as a source for showing it; it is not added to the batch.
  Source load_for_preview(const std::filesystem::path& path);
  // The factor of one file for the chosen (sheet, column index) columns; an empty choice
  // clears it. Raises "factor-column", "factor" and "factor-overflow"; changes nothing then.
  void set_numeric_factor(const std::string& file_id,
                          const std::vector<std::pair<std::string, int>>& columns,
                          const std::u32string& factor);
  // The numbers the factor changes in the source, in unit order; cells holding a selected
  // finding or a finding of a kind other than DATE, CUSTOM and PROJECT are left alone.
  std::vector<NumericChange> numeric_changes(const Source& source) const;
  // How many numbers the factors change over all sources.
  size_t numeric_change_count() const;

  // ---- Operation registry, journal and recovery ----
  // Cleans up what crashed operations and cut-short deletions left, under the operation lock;
  // one message per id.
  std::vector<std::string> recover_pending();
  // The registry's operations, oldest first (a copy).
  Json operations();
  // File names of the operation's snapshots, in byte order; raises "vault-missing".
  std::vector<std::string> operation_files(const std::string& operation_id);
  // {"files": [{"name", ...snapshot keys}], "aliases": [{"token", "value"}] ordered by token}.
  Json operation_details(const std::string& operation_id, bool include_aliases = true);
  // Under the lock: cleans up its crashed runs and restorations, deletes the dictionary (its
  // key first, then its sealed file) and the registry entry, writes the audit line "delete".
  // The copies stay on disk. A store that refuses changes nothing; a deletion cut short after
  // the key went is finished by the next start or by deleting again.
  void delete_operation(const std::string& operation_id);

  // ---- Restoration ----
  // Which operation wrote the returned file: the one whose id its name holds; else those that
  // wrote a copy of that name; else those whose snapshot the file fits, every token of it known
  // there. Of several, the newest; the reason names the others. Reads dictionaries only in the
  // last case.
  OperationGuess find_operation(const std::filesystem::path& path,
                                const CancelCheck& cancelled = {});
  // Read-only: matches the returned file to a snapshot of the operation and compares them.
  // Raises "wrong-operation" (before the store is read), "match-source", "match",
  // "match-ambiguous"; store and format errors pass.
  ValidationResult validate_restoration(const std::string& operation_id,
                                        const std::filesystem::path& path,
                                        const std::optional<std::string>& source_name = {},
                                        const CancelCheck& cancelled = {});
  // Under the lock: validates again, refuses a file changed since (`file-changed`), rebuilds
  // the original and writes "{stem}__восстановлено{ext}" (made unique) into `output` through a
  // journaled staging folder. Without `acknowledge`, differences stop it before anything is
  // written.
  RestoreResult restore(const std::string& operation_id, const std::filesystem::path& path,
                        const std::filesystem::path& output, bool acknowledge = false,
                        const std::optional<std::string>& source_name = {},
                        const std::optional<std::string>& validated_digest = {},
                        const CancelCheck& cancelled = {}, const Progress& progress = {});

  const TokenRegistry& token_registry() const { return _token_registry; }
  const SelectionRegistry& selection_registry() const { return _selection_registry; }

  std::shared_ptr<Vault> vault;
  std::filesystem::path root;
  std::string mode;
  std::vector<Source> sources;
  std::vector<Finding> findings;
  NumericFactors numeric_factors;
  bool clean_docx = false;
  ExportOptions export_options;
  std::vector<std::string> recovery_messages;
  AuditLog log;

 private:
  // Tests reach the internal steps through this friend (tests/kit/session_internals.hpp).
  friend class SessionInternals;

  // Raises "Файл не найден" (code "file") for an unknown id.
  Source& _source(const std::string& file_id);
  // Loads one file into a new Source that is not yet added.
  Source _load(const std::filesystem::path& path);
  // Package bytes ready for the model: xlsx with its namespaces normalized, then the revision
  // clean-up (docx, when on) and the export clean-up with the given options.
  PreparedPackage _prepare_package(const SharedBytes& raw, SourceKind kind, bool clean,
                                   const ExportOptions& options) const;

  // ---- Analysis ----
  void _analyze_all(const Progress& progress);
  // The detector over every unit of the source, in document order.
  void _analyze_units(const Source& source, const ExclusionRules& rules, const KindSet& allowed);
  // The findings of one unit from its detected hits (and those of its formula).
  // `whole_text` is the format's: one text whose findings are placed by line.
  void _add_unit_hits(const Source& source, bool whole_text, const AnalysisUnit& unit,
                      const std::vector<Hit>& hits, std::vector<Hit>& formula_hits,
                      const ExclusionRules& rules);
  // Values that run over several places of a group (a DOCX table cell, say).
  void _analyze_joined(const Source& source, const KindSet& allowed, const ExclusionRules& rules);
  // One new finding per hit at the location; excluded norms are found but not selected.
  void _add_hits(const Source& source, const std::string& sheet, const std::string& cell,
                 const std::vector<Hit>& hits, const ExclusionRules& rules,
                 const std::string& origin);
  // Declined initials-and-surname mentions of a DOCX take the norm of the file's signature.
  void _link_signature_names();
  // The forms of a person (cases, orders, initials) take the token of the full name.
  void _link_person_forms();
  // Organizations found with high confidence, found again wherever else they are mentioned.
  void _link_known_mentions(const ExclusionRules& rules, const KindSet& allowed);
  // Selected project names found again in the paragraphs of every DOCX.
  void _link_known_docx_projects(const ExclusionRules& rules, const KindSet& allowed);
  // Every place of the source, in document order.
  std::vector<Place> _places(const Source& source) const;
  // The places where known organizations are searched: no header rows, formulas or money.
  std::vector<Place> _mention_places(const Source& source) const;
  // Consecutive places that may hold one value between them (DOCX: same part, table row and
  // table cell); every other place forms a group alone.
  std::vector<std::vector<Place>> _place_groups(const Source& source) const;
  // The places joined so that an address runs on over its continuation lines.
  static JoinedPlaces _joined_places(const std::vector<Place>& places);
  // Adds [begin, end) of the joined text as one finding per touched place (all but the first
  // are continuations); findings overlapping a segment are deselected and overridden.
  void _add_fragment_segments(const Source& source, const JoinedPlaces& joined, size_t begin,
                              size_t end, const std::u32string& surface, const std::string& kind,
                              bool manual, const std::string& confidence);
  // The stored exclusion rules; none when the store fails. Stored text that is not a JSON list
  // of strings throws.
  ExclusionRules _suppressions();
  // The stored JSON list of rules; raises on anything else.
  static ExclusionRules _parse_suppressions(const Bytes& stored);

  // ---- Rendering and building copies ----
  // Applies the numeric factor to a rendered copy, adding its records and snapshot entries.
  // Whether it rewrote the copy.
  bool _scale_payload(const Source& source, Payload& payload,
                      const std::filesystem::path& copy) const;
  // What detection (all kinds) still finds in the copy's bytes, plus, for office files, the
  // file or sheet name warning and the package warnings, and every replaced value that is still
  // somewhere in the copy's bytes. `done` is told of the stretches of the copy looked through.
  // `rendered`: what the render already read of the written copy, used instead of reading it.
  std::vector<RemainingItem> _scan_copy(const Source& source, std::string_view copy,
                                        const CancelCheck& cancelled = {},
                                        const ReadDone& done = {},
                                        std::optional<CopyView> rendered = {}) const;
  // What detection (all kinds) finds in the places of a copy, excluded values marked.
  std::vector<RemainingItem> _remaining_values(const Source& source,
                                               const std::vector<ScanPlace>& places) const;
  // The values of the source the copy replaced that its bytes still hold, each with its place;
  // values also left unselected somewhere are marked excluded, the others stop a build that
  // has no review. `found` is what the scan already lists, not listed twice.
  std::vector<RemainingItem> _byte_leaks(const Source& source, std::string_view copy,
                                         const std::vector<RemainingItem>& found,
                                         const ReadDone& done) const;
  // The file or sheet name warning and the warnings on the parts of a package copy.
  std::vector<RemainingItem> _package_items(const Source& source, std::string_view copy,
                                            const std::vector<std::string>& sheet_names) const;
  // Whether the finding's workbook cell exists and its formula reads as its raw XML text.
  bool _formula_is_editable(const Finding& finding) const;
  // The copy of one source in `folder`; writes the "mask" audit lines for DOCX and XLSX.
  RenderedCopy _render(const Source& source, const std::filesystem::path& folder,
                       const CancelCheck& cancelled = {});
  // One "mask" audit line per selected finding of the source.
  void _mask_source_log(const Source& source);
  // Refuses a selection no copy can be written from: overlapping fragments in one place
  // ("overlapping-selection"), formulas that cannot be edited safely ("formula-encoding") and
  // scans not yet checked ("ocr-review").
  void _check_selection() const;
  // Renders, scales, cleans and scans the copy of one source in the staging folder; what the
  // scan finds is added to `remaining`.
  StagedCopy _stage_copy(const Source& source, const std::filesystem::path& stage,
                         std::vector<RemainingItem>& remaining, const CancelCheck& cancelled);
  // The user's decision on the remaining items: without a callback, package warnings refuse
  // ("package-review"); a callback that declines refuses ("review-cancelled").
  void _review_remaining(const ReviewCallback& review,
                         const std::vector<RemainingItem>& remaining) const;
  // The five lines on what the second scan found, then the cleanup lines.
  std::string _rescan_summary(const std::vector<RemainingItem>& remaining) const;

  // ---- Operation registry, journal and recovery ----
  Json _index();
  void _write_index(const Json& index);
  // Whether the store holds a dictionary or a journal under the operation id.
  bool _id_in_store(const std::string& id);
  // Consumes and returns the next operation id at once.
  std::string _next_operation();
  void _remember(const std::string& operation_id, int files, int tokens,
                 const std::vector<std::filesystem::path>& outputs = {});
  // Deletes the journal and drops the id from pending, rollback and committed_pending.
  void _forget_pending(const std::string& id);
  // Stores the operation's dictionary under its id.
  void _store(const std::string& operation_id, const std::vector<Payload>& payloads);

  // The operation's dictionary from its sealed file (or an earlier version's secret); the
  // plaintext is wiped once parsed.
  StoredDictionary _read_dictionary(const std::string& operation_id);
  // Adds the id to (or drops it from) the registry's list "deleting" of deletions under way.
  void _mark_deleting(const std::string& operation_id, bool marked);
  // Removes the operation's key (unless done), then its file, then its registry entry and its
  // mark in "deleting"; repeatable until it succeeds.
  void _finish_delete(const std::string& operation_id, bool key_removed = false);

  // ---- Restoration ----
  // The returned file rebuilt from the operation's dictionary, package metadata put back; the
  // returned bytes are let go once rebuilt.
  RestoredContent _rebuild_returned(const std::string& operation_id, const std::string& file_name,
                                    Bytes bytes, const std::optional<std::string>& source_name,
                                    bool acknowledge, const CancelCheck& cancelled);
  // Writes the restored bytes as "{stem}__восстановлено{ext}" (made unique) into `output`
  // through a staged commit; returns the path written.
  std::filesystem::path _write_restored(const std::string& operation_id,
                                        const std::string& file_name,
                                        const std::filesystem::path& output, const Bytes& restored,
                                        const CancelCheck& cancelled);

  // "f" and the next sequence number, at least four digits.
  std::string _next_finding_id();

  OperationJournal _journal;
  long long _seq = 0;
  // One copy of each text the findings of an analysis repeat (values, files, sheets, reasons).
  TextPool<std::string> _texts;
  TextPool<std::u32string> _texts32;
  TokenRegistry _token_registry;
  // Token-shaped text the sources already hold, noted by the analysis.
  TokenFloors _literal_tokens;
  SelectionRegistry _selection_registry;
  // Normal forms of person forms the user split from their full name.
  std::set<std::u32string> _kept_apart;
  // Values (kind, norm) the user chose while an exclusion rule covered them: at the next
  // analysis the choice wins over the rule.
  std::set<std::pair<std::string, std::u32string>> _chosen_over_rules;
  void _note_choice(const Finding& finding, bool selected);
  CancelCheck _cancel_import;
  CancelCheck _cancel_analysis;
};

}  // namespace anonymizer
