#include "anonymizer/core/store/staged_commit.hpp"

#include <algorithm>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/faults.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPendingLists[] = {"pending", "rollback", "committed_pending"};

}  // namespace

void forget_pending(const fs::path& root, OperationJournal& journal, const std::string& id) {
  journal.discard(id);
  Json index = read_index(root);
  for (const char* key : kPendingLists) {
    std::vector<std::string> list = index_list(index, key);
    std::erase(list, id);
    index[key] = list;
  }
  write_index(root, index);
}

StagedCommit::StagedCommit(fs::path root, OperationJournal& journal, std::string id,
                           const fs::path& output, const std::string& suffix,
                           std::string rollback_message)
    : root_(std::move(root)),
      journal_(journal),
      id_(std::move(id)),
      stage_(output / ("." + id_ + "-" + suffix)),
      rollback_message_(std::move(rollback_message)) {
  try {
    // Pending first and the journal before the folder: whatever a crash leaves after this
    // point, recovery finds by the id and the journal.
    add_to_index_list(root_, "pending", id_);
    journal_.plan(id_, stage_, output);
    faults::at(faults::Step::create);
    fs::create_directory(stage_);
    journal_.begin(id_, stage_, output);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    roll_back();
    std::rethrow_exception(failure);
  }
}

StagedCommit::~StagedCommit() {
  if (done_) return;
  try {
    roll_back();
  } catch (...) {
    // Recovery at the next start cleans what could not be taken back here.
  }
}

void StagedCommit::prepare(const Files& files) {
  journal_.prepare(id_, files);
  files_.insert(files_.end(), files.begin(), files.end());
  prepared_ = true;
}

void StagedCommit::place() {
  for (const auto& [temporary, final_path] : files_) {
    fs::create_directories(final_path.parent_path());  // a folder's layout under the output
    faults::at(faults::Step::link);
    fs::create_hard_link(temporary, final_path);
  }
}

void StagedCommit::commit(const std::function<void()>& registration) {
  committing_ = true;
  registration();
}

void StagedCommit::finish() {
  done_ = true;
  std::error_code ignored;
  fs::remove_all(stage_, ignored);
  // The run is committed: its files and registry entry stand. When its bookkeeping cannot be
  // dropped now, the id stays pending and recovery at the next start drops it; reporting a
  // failure here would send the user to redo what is done.
  try {
    forget_pending();
  } catch (const AnonymizerError&) {
  } catch (const std::system_error&) {
  } catch (const Json::exception&) {
  }
}

void StagedCommit::forget_pending() {
  anonymizer::forget_pending(root_, journal_, id_);
}

void StagedCommit::roll_back() {
  done_ = true;
  const auto failed = [&] { return AnonymizerError(rollback_message_, errc::kRollbackFailed); };
  try {
    // Marked first, so that recovery never takes a half-written commit for a finished one.
    if (committing_) add_to_index_list(root_, "rollback", id_);
    try {
      journal_.cleanup(id_, false);
    } catch (const AnonymizerError& e) {
      if (e.code() != errc::kVaultMissing || prepared_) throw;
      // The journal was never written, so nothing outside the staging folder this run just made
      // can exist; that folder is ours to remove.
      faults::at(faults::Step::remove);
      fs::remove_all(stage_);
    }
    Json index = read_index(root_);
    erase_operation(index, id_);
    write_index(root_, index);
    forget_pending();
  } catch (const AnonymizerError&) {
    throw failed();
  } catch (const std::system_error&) {
    throw failed();
  } catch (const Json::exception&) {
    throw failed();
  }
}

}  // namespace anonymizer
