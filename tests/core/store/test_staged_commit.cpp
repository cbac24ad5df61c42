// Building and restoring commit through one protocol. These sweeps fail every store call, every
// file-system step and every dictionary database step of a run in turn, as a locked keyring, a
// full disk or an exhausted memory would, and check that the run leaves either the whole
// operation or nothing: no copy, no staging folder, no dictionary, no journal, no pending
// registry entry. Where taking the run back fails too, the next start's recovery must finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/staged_commit.hpp"
#include "faulty_vault.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::code_of;
using test_support::Fault;
using test_support::FaultyVault;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kText = "Директор Иванов Иван Иванович, ИНН 7707083893.\n";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_secret(Vault& vault, const std::string& account) {
  try {
    vault.get(account);
    return true;
  } catch (const AnonymizerError&) {
    return false;
  }
}

// Nothing of the run `id` is left: no file in `output` but `kept`, no secret, no registry trace.
void expect_no_trace(const fs::path& root, Vault& vault, const std::string& id,
                     const fs::path& output, const std::vector<std::string>& kept) {
  EXPECT_EQ(names_in(output), kept);
  EXPECT_FALSE(has_secret(vault, id));
  EXPECT_FALSE(has_secret(vault, OperationJournal::account(id)));
  EXPECT_EQ(names_in(root / "dictionaries"), std::vector<std::string>{});  // no sealed file
  const Json index = read_index(root);
  for (const char* list : {"pending", "rollback", "committed_pending"})
    EXPECT_TRUE(index_list(index, list).empty()) << list;
  EXPECT_FALSE(is_committed(index, id));
}

// What the next start of the program does: recovery of every run left pending. The runs were
// begun by this very process, so their journals are made to name a process that has ended.
void recover_as_next_start(const std::shared_ptr<Vault>& vault, const fs::path& root,
                           bool reported = true) {
  OperationJournal journal(vault, root);
  const std::vector<std::string> pending = index_list(read_index(root), "pending");
  for (const std::string& id : pending) {
    if (!has_secret(*vault, OperationJournal::account(id))) continue;
    Json entry = journal.read(id);
    entry["pid"] = test_support::dead_pid();
    journal.write(id, entry);
  }
  Session recovered(vault, root);
  if (reported) {
    EXPECT_EQ(recovered.recovery_messages.size(), pending.size());
  }
}

bool nothing_pending(const fs::path& root) {
  const Json index = read_index(root);
  for (const char* list : {"pending", "rollback", "committed_pending"})
    if (!index_list(index, list).empty()) return false;
  return true;
}

// How a run ended: "ok", or the code of the program's error, or what the failed step threw.
template <class Run>
std::string outcome_of(const Run& run) {
  try {
    run();
    return "ok";
  } catch (const AnonymizerError& e) {
    return e.code();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The outcome of `run` with the nth step of `area` failing, and whether that step was reached.
template <class Run>
std::pair<std::string, bool> outcome_with_fault(faults::Area area, int n, const Run& run) {
  const faults::Armed armed(area, n);
  std::string outcome = outcome_of(run);
  return {outcome, armed.fired()};
}

void report_visited(const char* run, faults::Area area, int visited) {
  EXPECT_GT(visited, 0);
  std::cout << run << " fault points visited ("
            << (area == faults::Area::database ? "database" : "file system") << "): " << visited
            << "\n";
}

// Runs `attempt` with the nth step of `area` failing, for n = 1, 2, … until a run in which the
// nth step is never reached; `attempt` returns whether the fault fired. Returns how many fault
// points the sweep visited.
template <class Attempt>
int sweep_steps(faults::Area area, const Attempt& attempt) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE(std::string(area == faults::Area::database ? "database" : "file-system") +
                 " step " + std::to_string(n));
    TempDir dir;
    const fs::path root = dir / "data";
    auto vault = std::make_shared<MemoryVault>();
    if (!attempt(dir, root, vault, n)) return n - 1;
    if (n >= 500) {
      ADD_FAILURE() << "the run never ends without a fault";
      return n;
    }
  }
}

// Runs `attempt` with its nth store call failing, for n = 1, 2, … until a run succeeds.
// Each failed run must leave no trace, at once or after the recovery of the next start.
template <class Attempt>
void sweep(const Attempt& attempt) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    TempDir dir;
    const fs::path root = dir / "data";
    auto vault = std::make_shared<FaultyVault>();
    const bool succeeded = attempt(dir, root, vault, n);
    if (succeeded) {
      ASSERT_GT(n, 1) << "the first call never failed";
      return;
    }
    ASSERT_LT(n, 50) << "the run never succeeds";
  }
}

TEST(StagedCommitSweep, BuildLeavesNothingWhereverTheStoreFails) {
  for (const FaultyVault::Call call : {FaultyVault::Call::put, FaultyVault::Call::get}) {
    sweep([&](const TempDir& dir, const fs::path& root, std::shared_ptr<FaultyVault> vault, int n) {
      const fs::path output = dir / "out";
      fs::create_directories(output);
      write_file(output / "чужой.txt", "не наш файл");
      Session session(vault, root);
      session.add_paths({write_file(dir / "in" / "письмо.txt", kText)});
      session.analyze();
      vault->fail_nth(call, n, Fault::error("vault-write", "Хранилище недоступно"));
      std::string code = "ok";
      try {
        session.build_copy(output, [](const auto&) { return true; });
      } catch (const AnonymizerError& e) {
        code = e.code();
      }
      vault->heal();
      if (code == "ok") return true;
      const std::string id = format_operation_id(utc_year(), 1);
      if (code == "rollback-failed") {
        recover_as_next_start(vault, root);
      } else {
        EXPECT_EQ(code, "vault-write");
      }
      expect_no_trace(root, *vault, id, output, {"чужой.txt"});
      return false;
    });
  }
}

TEST(StagedCommitSweep, RestoreLeavesNothingWhereverTheStoreFails) {
  for (const FaultyVault::Call call : {FaultyVault::Call::put, FaultyVault::Call::get}) {
    sweep([&](const TempDir& dir, const fs::path& root, std::shared_ptr<FaultyVault> vault, int n) {
      Session session(vault, root);
      session.add_paths({write_file(dir / "in" / "письмо.txt", kText)});
      session.analyze();
      const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
      const fs::path returned = built.outputs.at(0);
      const fs::path restored = dir / "restored";
      vault->fail_nth(call, n, Fault::error("vault-write", "Хранилище недоступно"));
      std::string code = "ok";
      try {
        session.restore(built.operation_id, returned, restored);
      } catch (const AnonymizerError& e) {
        code = e.code();
      }
      vault->heal();
      if (code == "ok") return true;
      if (code == "rollback-failed") recover_as_next_start(vault, root);
      // The operation itself stays; only the restoration is gone without a trace.
      EXPECT_EQ(code_of([&] { SealedDictionaries(vault, root).get(built.operation_id); }), "ok");
      EXPECT_TRUE(names_in(restored).empty());
      const Json index = read_index(root);
      for (const char* list : {"pending", "rollback", "committed_pending"})
        EXPECT_TRUE(index_list(index, list).empty()) << list;
      return false;
    });
  }
}

TEST(StagedCommitSweep, BuildLeavesTheWholeOperationOrNothingWhereverAStepFails) {
  for (const faults::Area area : {faults::Area::file_system, faults::Area::database}) {
    const int visited = sweep_steps(area, [&](const TempDir& dir, const fs::path& root,
                                              std::shared_ptr<MemoryVault> vault, int n) {
      const fs::path output = dir / "out";
      fs::create_directories(output);
      write_file(output / "чужой.txt", "не наш файл");
      Session session(vault, root);
      session.add_paths({write_file(dir / "in" / "письмо.txt", kText)});
      session.analyze();
      const auto [outcome, fired] = outcome_with_fault(
          area, n, [&] { session.build_copy(output, [](const auto&) { return true; }); });
      if (!fired) {
        EXPECT_EQ(outcome, "ok");
        return false;
      }
      const std::string id = format_operation_id(utc_year(), 1);
      // A committed run whose bookkeeping stayed is dropped without a report.
      if (!nothing_pending(root)) recover_as_next_start(vault, root, false);
      if (outcome == "ok") {
        EXPECT_EQ(names_in(output),
                  (std::vector<std::string>{"письмо__обезличено.txt", "чужой.txt"}));
        // Key and sealed file, and they fit each other.
        EXPECT_EQ(code_of([&] { SealedDictionaries(vault, root).get(id); }), "ok");
        EXPECT_TRUE(is_committed(read_index(root), id));
        EXPECT_TRUE(nothing_pending(root));
      } else {
        expect_no_trace(root, *vault, id, output, {"чужой.txt"});
      }
      return true;
    });
    report_visited("build", area, visited);
  }
}

TEST(StagedCommitSweep, RestoreLeavesTheWholeFileOrNothingWhereverAStepFails) {
  for (const faults::Area area : {faults::Area::file_system, faults::Area::database}) {
    const int visited = sweep_steps(area, [&](const TempDir& dir, const fs::path& root,
                                              std::shared_ptr<MemoryVault> vault, int n) {
      Session session(vault, root);
      session.add_paths({write_file(dir / "in" / "письмо.txt", kText)});
      session.analyze();
      const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
      const fs::path restored = dir / "restored";
      const auto [outcome, fired] = outcome_with_fault(
          area, n, [&] { session.restore(built.operation_id, built.outputs.at(0), restored); });
      if (!fired) {
        EXPECT_EQ(outcome, "ok");
        return false;
      }
      // A committed run whose bookkeeping stayed is dropped without a report.
      if (!nothing_pending(root)) recover_as_next_start(vault, root, false);
      EXPECT_TRUE(has_secret(*vault, built.operation_id));
      EXPECT_TRUE(nothing_pending(root));
      if (outcome == "ok") {
        EXPECT_EQ(names_in(restored),
                  std::vector<std::string>{"письмо__обезличено__восстановлено.txt"});
      } else {
        EXPECT_TRUE(names_in(restored).empty());
      }
      return true;
    });
    report_visited("restore", area, visited);
  }
}

TEST(StagedCommitSweep, CommittedRestoreWhoseJournalStaysIsFinishedByRecovery) {
  TempDir dir;
  const fs::path root = dir / "data";
  auto vault = std::make_shared<FaultyVault>();
  Session session(vault, root);
  session.add_paths({write_file(dir / "in" / "письмо.txt", kText)});
  session.analyze();
  const BuildResult built = session.build_copy(dir / "out", [](const auto&) { return true; });
  vault->fail_every(FaultyVault::Call::remove, Fault::error("vault-delete", "Хранилище занято"));
  const RestoreResult result =
      session.restore(built.operation_id, built.outputs.at(0), dir / "restored");
  vault->heal();
  ASSERT_TRUE(result.written);
  ASSERT_TRUE(result.path && fs::exists(*result.path));
  EXPECT_EQ(index_list(read_index(root), "pending").size(), 1u);

  recover_as_next_start(vault, root);
  EXPECT_TRUE(fs::exists(*result.path));
  const Json index = read_index(root);
  for (const char* list : {"pending", "rollback", "committed_pending"})
    EXPECT_TRUE(index_list(index, list).empty()) << list;
}

// One run of the commit by hand: a data folder, an output folder and a store.
class StagedCommitRun : public ::testing::Test {
 protected:
  StagedCommitRun() {
    fs::create_directories(root);
    fs::create_directories(output);
    output = fs::canonical(output);
  }

  // A run that has staged "copy.partial" and linked it to "copy.txt" in the output folder.
  std::unique_ptr<StagedCommit> linked_run(const std::string& id) {
    auto commit = std::make_unique<StagedCommit>(root, journal, id, output, "abc", "не убрано");
    write_file(commit->stage() / "copy.partial", "данные");
    commit->prepare({{commit->stage() / "copy.partial", output / "copy.txt"}});
    commit->place();
    return commit;
  }

  TempDir dir;
  fs::path root = dir / "data";
  fs::path output = dir / "out";
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  OperationJournal journal{vault, root};
};

TEST_F(StagedCommitRun, UnfinishedRunIsTakenBackWhenItGoes) {
  const std::string id = "QZ-2026-000007";
  {
    const auto commit = linked_run(id);
    vault->put(id, "словарь");
    ASSERT_TRUE(fs::exists(output / "copy.txt"));
    EXPECT_EQ(index_list(read_index(root), "pending"), std::vector<std::string>{id});
  }
  expect_no_trace(root, *vault, id, output, {});
}

TEST_F(StagedCommitRun, FinishedRunKeepsItsFiles) {
  const std::string id = "QZ-2026-000008";
  {
    const auto commit = linked_run(id);
    commit->commit([&] {
      Json index = read_index(root);
      index["committed_pending"] = std::vector<std::string>{id};
      write_index(root, index);
    });
    commit->finish();
  }
  EXPECT_EQ(names_in(output), std::vector<std::string>{"copy.txt"});
  EXPECT_FALSE(has_secret(*vault, OperationJournal::account(id)));
  EXPECT_TRUE(index_list(read_index(root), "pending").empty());
  EXPECT_TRUE(index_list(read_index(root), "committed_pending").empty());
}

}  // namespace
}  // namespace anonymizer
