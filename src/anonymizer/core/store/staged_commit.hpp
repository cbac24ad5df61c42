// The one way an operation's files reach their folder, shared by building copies and restoring
// them: a staging folder beside the outputs; the journal in the secret store before anything is
// written outside it; the id pending in the registry; the staged files recorded in the journal
// before they are hard-linked into place; and one registry write as the commit point. Whatever
// fails before `finish` is taken back by `roll_back`; the destructor takes back any run that
// neither finished nor rolled back. A crash at any point leaves what recovery at start-up
// cleans by the journal.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/store/journal.hpp"

namespace anonymizer {

class StagedCommit {
 public:
  // (staged file, final path).
  using Files = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

  // Adds the id to the registry's pending list, plans the journal, creates the staging folder
  // `output/.{id}-{suffix}` and begins the journal; undoes what it did when one of these fails.
  // `output` is absolute. `rollback_message` is the user's message when taking back fails.
  StagedCommit(std::filesystem::path root, OperationJournal& journal, std::string id,
               const std::filesystem::path& output, const std::string& suffix,
               std::string rollback_message);
  ~StagedCommit();
  StagedCommit(const StagedCommit&) = delete;
  StagedCommit& operator=(const StagedCommit&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& stage() const { return stage_; }

  // Records the staged files in the journal. From here on the journal must exist to take the
  // operation back, so writing outside the staging folder (a dictionary, the links) may start.
  void prepare(const Files& files);
  // Hard-links every prepared file to its final path, in order.
  void place();
  // Runs the registry write that makes the operation committed. A failure in it is taken back
  // as not committed.
  void commit(const std::function<void()>& registration);
  // After the commit: removes the staging folder and drops the id from the pending lists (left
  // to recovery when that fails; the run itself has succeeded).
  void finish();
  // Takes back everything the run did: linked files, its dictionary, the staging folder, the
  // journal and the registry entries. Raises "rollback-failed" (the run stays pending for
  // recovery) when that fails.
  void roll_back();

 private:
  void forget_pending();

  std::filesystem::path root_;
  OperationJournal& journal_;
  std::string id_;
  std::filesystem::path stage_;
  std::string rollback_message_;
  Files files_;
  bool prepared_ = false;
  bool committing_ = false;
  bool done_ = false;
};

// Deletes the journal of `id` and drops the id from the registry's lists "pending", "rollback"
// and "committed_pending".
void forget_pending(const std::filesystem::path& root, OperationJournal& journal,
                    const std::string& id);

}  // namespace anonymizer
