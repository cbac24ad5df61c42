// The Session: the documents the user added, the findings in them, the review choices and
// the handles to the secret store. One per window; one background job uses it at a time.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "anonymizer/core/dictionary.hpp"
#include "anonymizer/core/errors.hpp"
#include "anonymizer/core/finding.hpp"
#include "anonymizer/core/integrity.hpp"
#include "anonymizer/core/journal.hpp"
#include "anonymizer/core/json_writer.hpp"
#include "anonymizer/core/tokens.hpp"
#include "anonymizer/core/utf.hpp"
#include "anonymizer/core/vault.hpp"

namespace anonymizer {

// Format models, owned by their source; each arrives with its format module.
struct TableFile;
struct XlsFile;
struct Book;
struct DocxFile;
struct VisualBook;

// One imported file. The loaded model lives in the member of its kind.
struct Source {
  std::string file_id;  // "file-{n}"
  std::filesystem::path path;
  std::string name;  // display name, unique in the session without regard to case
  std::string kind;  // "xlsx", "xls", "csv", "docx", "txt", "pdf" or "image"
  Bytes raw;
  std::string encoding = "utf-8";      // csv and txt
  std::string newline = "\n";          // csv and txt
  std::shared_ptr<TableFile> table;    // csv
  std::shared_ptr<XlsFile> xls;        // xls
  std::optional<std::u32string> text;  // txt
  std::shared_ptr<Book> book;          // xlsx
  std::shared_ptr<DocxFile> docx;      // docx
  std::shared_ptr<VisualBook> visual;  // pdf and image
  std::optional<Bytes> prepared_raw;   // xlsx and docx: bytes the model was loaded from
  std::optional<std::set<std::string>> selected_sheets;
  std::optional<Bytes> sheet_raw;
};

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

struct RestoreResult {
  bool written = false;
  std::string report;
  std::optional<std::filesystem::path> path;  // absent when nothing was written
};

struct ImportResult {
  std::filesystem::path path;
  std::string status;  // "ready", "duplicate" or "error"
  std::string error;   // empty for "ready"
};

// (file id, sheet, column index) -> factor text.
using NumericFactors = std::map<std::tuple<std::string, std::string, int>, std::string>;
// (entity kind, norm) -> the last selected flag, kept across analyses.
using SelectionRegistry = std::map<std::pair<std::string, std::u32string>, bool>;

// The data folder "local.anonymizer" of this system, created with its parents when missing.
std::filesystem::path default_root();

// The display name of a file: percent escapes decoded when the result is a safe file name.
std::string decode_file_name(const std::filesystem::path& path);

// `name` unchanged when its case-folded form is not in `used_folded`, else "stem (n).ext"
// with the first free n >= 2. `used_folded` holds case_fold_utf8 forms.
std::string _unique_filename(const std::string& name, const std::set<std::string>& used_folded);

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

  // Raises "Файл не найден" (code "file") for an unknown id.
  Source& _source(const std::string& file_id);
  // Loads one file into a new Source that is not yet added.
  Source _load(const std::filesystem::path& path);

  // ---- Operation registry, journal and recovery ----
  // Cleans up what crashed operations left, under the operation lock; one message per id.
  std::vector<std::string> recover_pending();
  // The registry's operations, oldest first (a copy).
  Json operations();
  // File names of the operation's snapshots, in byte order; raises "vault-missing".
  std::vector<std::string> operation_files(const std::string& operation_id);
  // {"files": [{"name", ...snapshot keys}], "aliases": [{"token", "value"}] ordered by token}.
  Json operation_details(const std::string& operation_id, bool include_aliases = true);
  // Under the lock: cleans up its crashed runs and restorations, deletes the dictionary and
  // the registry entry, writes the audit line "delete". The copies stay on disk.
  void delete_operation(const std::string& operation_id);

  Json _index();
  void _write_index(const Json& index);
  // Consumes and returns the next operation id at once.
  std::string _next_operation();
  void _remember(const std::string& operation_id, int files, int tokens);
  // Deletes the journal and drops the id from pending, rollback and committed_pending.
  void _forget_pending(const std::string& id);
  // Stores the operation's dictionary under its id.
  void _store(const std::string& operation_id, const std::vector<Payload>& payloads);

  // ---- Restoration ----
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
  std::vector<std::string> recovery_messages;
  AuditLog log;

 private:
  OperationJournal _journal;
  long long _seq = 0;
  TokenRegistry _token_registry;
  SelectionRegistry _selection_registry;
  CancelCheck _cancel_import;
  CancelCheck _cancel_analysis;
};

}  // namespace anonymizer
