/*
 * Tracks operations so that one cut short can be taken back: a JSON registry sits on disk, a
 * journal per operation sits in the vault, and file locks and an audit log accompany them. A
 * journal starts as a plan, is written again with the staging folder's device and inode, and then
 * gains an entry for each staged file. Cleanup compares that record with the disk before it
 * deletes, and leaves the journal itself for discard to drop afterwards. Appending to a registry
 * list or a journal reads the whole document and writes it back, so concurrent writers would lose
 * changes unless a lock serializes them.
 */
#include "anonymizer/core/store/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/process.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexFile = "index.json";
constexpr const char* kLockFile = ".operation.lock";

// The digest of a file read a piece at a time: a large copy is never held to be hashed.
std::string file_hash(const fs::path& path) {
  // Each piece is 1 MiB, so a file of 2.5 MiB is hashed as 1 MiB, 1 MiB and 0.5 MiB; substr
  // shortens the last piece by itself. An empty file skips the loop and gets the digest of no
  // bytes.
  constexpr size_t kPiece = size_t{1} << 20;
  const MappedFile file(path);
  const std::string_view bytes = file.bytes();
  Sha256 digest;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    digest.update(bytes.substr(at, kPiece));
    // Released only after hashing, since the digest reads straight from the mapping.
    file.release(bytes.substr(at, kPiece));
  }
  return digest.hex();
}
// A separate file from the operation lock, so holding one of the two locks does not block takers
// of the other.
constexpr const char* kSharedLockFile = ".shared.lock";

[[noreturn]] void recovery_path(const char* message) {
  throw AnonymizerError(message, errc::kRecoveryPath);
}

// A path without a trailing separator, so that parents compare as written.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A trailing separator leaves an empty file name, so "/out/" becomes "/out" here, while the root
  // "/" stays as it is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Accepts a name only if joining it to a folder stays directly inside that folder: no separators,
// no "." or "..". The length 2 passed below is needed to get the NUL character into the search
// set, as a plain literal would end before it.
bool bare_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::tm utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm;
}

}  // namespace

// ---- registry ----

Json read_index(const fs::path& root) {
  const fs::path file = root / kIndexFile;
  // A data folder without a registry is a normal first start, not an error. A file that exists but
  // does not parse still throws, so a broken registry is never replaced by an empty one here.
  if (!fs::exists(file)) return Json{{"next", 1}, {"operations", Json::array()}};
  return Json::parse(read_whole_file(file));
}

void write_index(const fs::path& root, const Json& index) {
  replace_file_atomically(root / kIndexFile, dumps(index, pretty_style()), ".index-");
}

std::vector<std::string> index_list(const Json& index, const std::string& key) {
  if (!index.contains(key)) return {};
  return index.at(key).get<std::vector<std::string>>();
}

// Does not look for duplicates, so an id added twice is listed twice; forget_pending erases every
// copy. The read and the write are separate steps without a lock of their own.
void add_to_index_list(const fs::path& root, const std::string& key, const std::string& id) {
  Json index = read_index(root);
  std::vector<std::string> list = index_list(index, key);
  list.push_back(id);
  index[key] = list;
  write_index(root, index);
}

bool is_committed(const Json& index, const std::string& id) {
  const auto has = [&](const std::string& key) {
    const std::vector<std::string> list = index_list(index, key);
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  // Checked first because a failed commit may already have put the id into "operations".
  // StagedCommit marks such an id in "rollback" before undoing anything, and that mark has to
  // outweigh the registration.
  if (has("rollback")) return false;
  if (has("committed_pending")) return true;
  if (!index.contains("operations")) return false;
  for (const Json& entry : index.at("operations")) {
    if (entry.at("id").get<std::string>() == id) return true;
  }
  return false;
}

// Rebuilds the array without the id instead of erasing while iterating, so repeated entries all go
// and the others keep their order. Changes only the JSON in memory; the caller still has to call
// write_index.
bool erase_operation(Json& index, const std::string& id) {
  if (!index.contains("operations")) return false;
  Json& list = index.at("operations");
  Json kept = Json::array();
  bool erased = false;
  for (const Json& entry : list) {
    if (entry.at("id").get<std::string>() == id) {
      erased = true;
    } else {
      kept.push_back(entry);
    }
  }
  list = std::move(kept);
  return erased;
}

std::string format_operation_id(int year, long long number) {
  char buf[64];
  // Year 2031 and number 42 give "QZ-2031-000042". The widths are minimums, so a number above
  // 999999 is printed in full, not cut.
  std::snprintf(buf, sizeof buf, "QZ-%04d-%06lld", year, number);
  return buf;
}

std::string utc_timestamp() {
  const std::tm tm = utc_now();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int utc_year() {
  // tm_year counts from 1900, so 131 stands for 2031.
  return utc_now().tm_year + 1900;
}

// ---- journal ----

OperationJournal::OperationJournal(std::shared_ptr<Vault> vault, const fs::path& root)
    : vault_(vault), dictionaries_(std::move(vault), root) {}

std::string OperationJournal::account(const std::string& id) {
  return "pending:" + id;
}

Json OperationJournal::read(const std::string& id) {
  return Json::parse(vault_->get(account(id)));
}

void OperationJournal::write(const std::string& id, const Json& journal) {
  vault_->put(account(id), dumps(journal));
}

void OperationJournal::begin(const std::string& id, const fs::path& stage, const fs::path& output) {
  // Resolving the path requires the folder to exist already, which is why plan serves the time
  // before it is created.
  const fs::path stage_path = fs::canonical(stage);
  const std::optional<FileIdentity> identity = file_identity(stage_path);
  if (!identity) throw std::system_error(ENOENT, std::generic_category(), "stage");
  write(id, Json{{"stage", stage_path.string()},
                 {"output", fs::canonical(output).string()},
                 {"device", identity->device},
                 {"inode", identity->inode},
                 {"files", Json::array()},
                 {"pid", static_cast<long long>(::getpid())}});
}

void OperationJournal::plan(const std::string& id, const fs::path& stage, const fs::path& output) {
  const fs::path output_path = fs::canonical(output);
  // The staging folder may not exist yet, so only the output folder is resolved and the staging
  // name is joined to it. This keeps the parent relation that cleanup checks.
  write(id, Json{{"stage", (output_path / stage.filename()).string()},
                 {"output", output_path.string()},
                 {"device", 0},
                 {"inode", 0},
                 {"files", Json::array()},
                 {"pid", static_cast<long long>(::getpid())}});
}

// Must run before the files are linked to their final names. The extended journal is written once,
// after the loop, so a staged file that is missing or cannot be read leaves the stored journal as
// it was.
void OperationJournal::prepare(const std::string& id,
                               const std::vector<std::pair<fs::path, fs::path>>& files) {
  Json journal = read(id);
  Json& list = journal.at("files");
  for (const auto& [temporary, final_path] : files) {
    // A hard link shares the device and inode of its source, so the identity taken from the staged
    // file will also identify the output that StagedCommit::place links from it.
    const std::optional<FileIdentity> identity = file_identity(temporary);
    if (!identity) throw std::system_error(ENOENT, std::generic_category(), "prepare");
    list.push_back(Json{{"temporary", temporary.filename().string()},
                        {"final", final_path.filename().string()},
                        {"device", identity->device},
                        {"inode", identity->inode},
                        {"hash", file_hash(temporary)}});
  }
  write(id, journal);
}

bool OperationJournal::is_active(const std::string& id) {
  const Json journal = read(id);
  const Json& pid = journal.at("pid");
  // Tested before the signed case because an unsigned number also counts as an integer. Clamping
  // to INT64_MAX keeps a huge value from turning negative, which process calls could read as
  // something other than a single process.
  if (pid.is_number_unsigned())
    return process_running(
        static_cast<long long>(std::min<std::uint64_t>(pid.get<std::uint64_t>(), INT64_MAX)));
  if (pid.is_number_integer()) return process_running(pid.get<long long>());
  return false;
}

// Verifies the staging folder first, then takes back outputs and the dictionary if the operation
// was not committed, and removes the staging folder last. A refusal can come after some outputs
// are already gone; running it again is possible, because outputs that no longer exist are
// skipped.
bool OperationJournal::cleanup(const std::string& id, bool committed) {
  const Json journal = read(id);
  const fs::path stage = journal.at("stage").get<std::string>();
  const fs::path output = journal.at("output").get<std::string>();
  const std::string stage_name = normal(stage).filename().string();
  // For the id "QZ-2031-000042" and the output "/out", a stage such as "/out/.QZ-2031-000042-x"
  // passes. A relative path, another parent, another operation's prefix or a symbolic link is
  // refused, since the folder is later deleted recursively.
  const bool owned = stage.is_absolute() && output.is_absolute() &&
                     normal(stage).parent_path() == normal(output) &&
                     stage_name.rfind("." + id + "-", 0) == 0 &&
                     !fs::is_symlink(fs::symlink_status(stage));
  if (!owned) recovery_path("Не удалось подтвердить принадлежность временной папки операции");
  // Empty when the folder is already gone; the identity checks and the final removal are then
  // skipped, but outputs and the dictionary are still dealt with.
  const std::optional<FileIdentity> stage_identity = file_identity(stage);
  const FileIdentity recorded{journal.at("device").get<std::uint64_t>(),
                              journal.at("inode").get<std::uint64_t>()};
  // Device 0 and inode 0 are what plan writes, so this pair means that begin never recorded the
  // folder.
  if (recorded == FileIdentity{0, 0}) {
    // Planned only: the folder may have been made, but nothing was put in it before its
    // identity was recorded, so only an empty folder is ours to remove.
    if (stage_identity && !fs::is_empty(stage)) {
      recovery_path("Временная папка операции заменена; автоматическое удаление остановлено");
    }
  } else if (stage_identity && *stage_identity != recorded) {
    recovery_path("Временная папка операции заменена; автоматическое удаление остановлено");
  }
  if (!committed) {
    for (const Json& entry : journal.at("files")) {
      const std::string final_name = entry.at("final").get<std::string>();
      // The name comes from stored data and is about to be joined to the output folder for
      // deletion, so anything but a bare name stops the cleanup.
      if (!bare_file_name(final_name)) recovery_path("Некорректный путь в журнале операции");
      const fs::path target = output / final_name;
      // Looks at the link itself without following it; a link standing at the output's name is
      // left alone, as the operation creates hard links.
      if (fs::is_symlink(fs::symlink_status(target))) continue;
      const std::optional<FileIdentity> identity = file_identity(target);
      // Only the very file this operation linked is ours to delete.
      if (!identity || *identity != FileIdentity{entry.at("device").get<std::uint64_t>(),
                                                 entry.at("inode").get<std::uint64_t>()}) {
        continue;
      }
      // The same inode with another hash means the file was edited in place after it was saved.
      // Deleting it would lose that edit, so cleanup stops here.
      if (file_hash(target) != entry.at("hash").get<std::string>()) {
        throw AnonymizerError(
            "Частично сохранённая копия изменена; автоматическое удаление остановлено",
            errc::kRecoveryChanged);
      }
      faults::at(faults::Step::remove);
      fs::remove(target);
    }
    dictionaries_.remove(id);
  }
  faults::at(faults::Step::remove);
  if (stage_identity) fs::remove_all(stage);
  return committed;
}

void OperationJournal::discard(const std::string& id) {
  vault_->remove(account(id));
}

// ---- lock ----

OperationLock::~OperationLock() {
  // A moved-from lock holds -1, so only the last owner unlocks and closes the descriptor.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

OperationLock operation_lock(const fs::path& root) {
  const fs::path file = root / kLockFile;
  // The file's existence means nothing, only the lock on it does, so it can stay behind after a
  // crash: the system drops the lock when the process ends. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and holding the lock on.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "operation lock");
  // flock ties the lock to this particular open of the file, so another open conflicts even within
  // the same process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw AnonymizerError(
          "Другой экземпляр программы сохраняет или восстанавливает файлы. Дождитесь "
          "завершения операции.",
          errc::kOperationBusy);
    }
    throw std::system_error(err, std::generic_category(), "operation lock");
  }
  return OperationLock(fd);
}

OperationLock shared_entries_lock(const fs::path& root) {
  const fs::path file = root / kSharedLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "shared lock");
  // Blocks until the holder lets go. A signal can interrupt the wait with EINTR, which is no
  // failure, so the call is repeated.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "shared lock");
  }
  return OperationLock(fd);
}

// ---- audit log ----

AuditLog::AuditLog(fs::path path) : path_(std::move(path)) {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
}

void AuditLog::write(const AuditFields& fields) {
  write_many({fields});
}

// Swallows standard exceptions, including the refusal of a field or value, so a rejected line is
// dropped silently.
void AuditLog::write_done(const AuditFields& fields) noexcept {
  try {
    write(fields);
  } catch (const std::exception&) {
  }
}

// Checks and assembles the whole batch in memory before the log is opened, so a bad field in the
// last line keeps the earlier lines out too.
void AuditLog::write_many(const std::vector<AuditFields>& lines) {
  std::string text;
  for (const AuditFields& fields : lines) {
    for (const auto& field : fields) {
      const auto& name = field.first;
      const auto& value = field.second;
      if (std::find_if(std::begin(kAuditFields), std::end(kAuditFields), [&](const char* allowed) {
            return name == allowed;
          }) == std::end(kAuditFields)) {
        throw std::invalid_argument("поле журнала не разрешено");
      }
      // A line break inside a value would split one event into two lines of the log.
      if (value.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("перевод строки в журнале");
      }
    }
    std::string line;
    // Walks the allowed names rather than the map, whose order is alphabetical: action "open" and
    // sheet "1" come out as "sheet=1 action=open timestamp=...".
    for (const char* name : kAuditFields) {
      const auto it = fields.find(name);
      std::string value;
      if (it != fields.end()) {
        value = it->second;
      } else if (std::string_view(name) == "timestamp") {
        value = utc_timestamp();
      } else {
        continue;
      }
      if (!line.empty()) line += ' ';
      line += name;
      line += '=';
      line += value;
    }
    text += line + "\n";
  }
  // Only an empty batch ends up here, since even a line without fields receives a timestamp.
  if (text.empty()) return;
  faults::at(faults::Step::write);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "app.log");
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from the first unwritten byte. If
  // a later call fails, what was already appended stays in the log.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "app.log");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace anonymizer
