// Local bookkeeping of operations: the registry "index.json", the crash-recovery journal kept
// in the secret store, the lock that serializes operations between instances on one data
// folder, and the audit log "app.log" that records events without any value.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/store/sealed_dictionaries.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

// ---- registry ----

// The registry of the data folder; {"next": 1, "operations": []} when there is none yet.
Json read_index(const std::filesystem::path& root);
// Replaces "index.json" atomically (temporary ".index-" file, flushed to disk, renamed).
void write_index(const std::filesystem::path& root, const Json& index);
// The list stored under `key` ("pending", "rollback", "committed_pending"); empty when absent.
std::vector<std::string> index_list(const Json& index, const std::string& key);
// Appends the id to the list under `key` in the registry of the data folder.
void add_to_index_list(const std::filesystem::path& root, const std::string& key,
                       const std::string& id);
// Not in `rollback`, and in `committed_pending` or registered in `operations`.
bool is_committed(const Json& index, const std::string& id);
// Removes the `operations` entries of the id; whether there was one.
bool erase_operation(Json& index, const std::string& id);
// "QZ-{year}-{number}", the number with at least six digits.
std::string format_operation_id(int year, long long number);

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ"; the year alone.
std::string utc_timestamp();
int utc_year();

// ---- journal ----

// The journal of a running operation or restoration, kept in the store under "pending:{id}".
// The operations' dictionaries are those of the data folder `root`.
class OperationJournal {
 public:
  OperationJournal(std::shared_ptr<Vault> vault, const std::filesystem::path& root);

  static std::string account(const std::string& id);
  // Raises "vault-missing" when no journal exists.
  Json read(const std::string& id);
  void write(const std::string& id, const Json& journal);

  // The journal before the staging folder exists: its path in the output folder, device and
  // inode 0, no files, this process's id. Recovery then removes the folder only while empty.
  void plan(const std::string& id, const std::filesystem::path& stage,
            const std::filesystem::path& output);
  // A new journal: the staging and output folders (absolute, links resolved), the staging
  // folder's device and inode, no files yet, and this process's id.
  void begin(const std::string& id, const std::filesystem::path& stage,
             const std::filesystem::path& output);
  // Appends one entry per (staged file, final path): names, device, inode and SHA-256.
  void prepare(const std::string& id,
               const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files);
  // Whether the process that began the operation still runs.
  bool is_active(const std::string& id);
  // Removes what an unfinished operation left: when not committed, the unchanged outputs it
  // wrote and its dictionary (key and file); in any case the staging folder. Refuses with
  // "recovery-path" or "recovery-changed" when the journal does not match the disk. Returns
  // `committed`.
  bool cleanup(const std::string& id, bool committed);
  // Deletes the journal secret.
  void discard(const std::string& id);

  // The dictionaries that cleanup removes with an operation it takes back.
  SealedDictionaries& dictionaries() { return dictionaries_; }

 private:
  std::shared_ptr<Vault> vault_;
  SealedDictionaries dictionaries_;
};

// ---- lock ----

// Holds the exclusive lock on ".operation.lock" of a data folder until destroyed.
class OperationLock {
 public:
  explicit OperationLock(int fd) : fd_(fd) {}
  OperationLock(OperationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  ~OperationLock();

 private:
  int fd_;
};

// Takes the lock without waiting; raises "operation-busy" when another holder has it.
// Not re-entrant: a second take in the same process fails as well.
OperationLock operation_lock(const std::filesystem::path& root);

// Takes the lock of the entries every instance shares (exclusion rules, preferences) on
// ".shared.lock" of the data folder, waiting for another holder: each holds it for one read and
// one write of one small secret, so that no instance writes over a change it has not read.
OperationLock shared_entries_lock(const std::filesystem::path& root);

// Runs `operation` inside the operation lock of the data folder.
template <class Operation>
auto serialized_operation(const std::filesystem::path& root, Operation&& operation) {
  const OperationLock lock = operation_lock(root);
  return std::forward<Operation>(operation)();
}

// ---- audit log ----

// The only names a line may carry, in the order they are written.
inline constexpr const char* kAuditFields[] = {
    "operation_id", "file_id", "sheet", "cell", "entity_type", "action", "confidence", "timestamp"};

using AuditFields = std::map<std::string, std::string>;

// Appends "key=value" lines to "app.log". Refuses (std::invalid_argument, nothing written) a
// field outside kAuditFields or a value with a line break; adds the timestamp when absent.
class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path path);  // creates the folder
  void write(const AuditFields& fields);
  void write_many(const std::vector<AuditFields>& lines);
  // The line of a step that has already been carried out: a log that cannot take it neither
  // undoes the step nor reports it failed.
  void write_done(const AuditFields& fields) noexcept;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace anonymizer
