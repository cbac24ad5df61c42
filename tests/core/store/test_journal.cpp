/*
 * Checks the registry file, the operation journal, the operation lock and the audit log, mostly
 * against real files in a temporary folder. The registry tests pin the stored text and the rule
 * for which ids count as committed. The journal tests share a fixture with an in-memory vault and
 * follow one order: begin records the folders, prepare records the partial files, then cleanup
 * takes the run back or completes it using what was recorded. The lock tests hold the lock from
 * this process or from another one. The audit tests compare whole log contents, so an extra,
 * missing or reordered field fails them.
 */
#include "anonymizer/core/store/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::code_of;

// ---- registry ----

TEST(Registry, MissingFileReadsAsFresh) {
  TempDir root;
  // The serialised text is compared, so key order and spacing count here as well as the default
  // values.
  EXPECT_EQ(dumps(read_index(root.path())), R"({"next": 1, "operations": []})");
}

TEST(Registry, StoredLayoutAndRoundTrip) {
  TempDir root;
  // Starting from the fresh index puts "next" and "operations" first. Keys added below follow in
  // insertion order, and the expected text depends on that.
  Json index = read_index(root.path());
  index["next"] = 3;
  index["operations"].push_back(Json{
      {"id", "QZ-2025-000001"}, {"created", "2025-03-01T09:30:00Z"}, {"files", 2}, {"tokens", 5}});
  index["pending"] = {"QZ-2025-000002", "QZ-2025-000001-restore-ab"};
  // An explicit empty array, because a bare {} would assign a JSON null. It has to print as [] on
  // one line.
  index["rollback"] = Json::array();
  index["committed_pending"] = {"Ошибка-ё"};
  write_index(root.path(), index);
  // Two-space indentation and no newline after the last brace; the comparison below is byte for
  // byte.
  const std::string expected = R"({
  "next": 3,
  "operations": [
    {
      "id": "QZ-2025-000001",
      "created": "2025-03-01T09:30:00Z",
      "files": 2,
      "tokens": 5
    }
  ],
  "pending": [
    "QZ-2025-000002",
    "QZ-2025-000001-restore-ab"
  ],
  "rollback": [],
  "committed_pending": [
    "Ошибка-ё"
  ]
})";
  EXPECT_EQ(read_file(root / "index.json"), expected);
  EXPECT_EQ(read_index(root.path()), index);
  // Only the registry and no temporary file remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// An id counts as committed when it is in "operations" and not in "rollback", or when it is in
// "committed_pending". So 000003 is refused although registered, and the -restore-aa id passes
// although it is not in "operations". The -restore-bb id fails: sharing the prefix of a registered
// operation is not enough.
TEST(Registry, CommittedTest) {
  const Json index = {{"next", 9},
                      {"operations", {{{"id", "QZ-2025-000001"}}, {{"id", "QZ-2025-000003"}}}},
                      {"rollback", {"QZ-2025-000003"}},
                      {"committed_pending", {"QZ-2025-000001-restore-aa"}}};
  const std::pair<std::string, bool> cases[] = {
      {"QZ-2025-000001", true},   // registered
      {"QZ-2025-000002", false},  // never registered
      {"QZ-2025-000003", false},  // registered while rolling back
      {"QZ-2025-000001-restore-aa", true},
      {"QZ-2025-000001-restore-bb", false},
  };
  for (const auto& [id, committed] : cases)
    EXPECT_EQ(is_committed(index, id), committed) << id;
  // Lists absent from the index are treated as empty and raise no error.
  EXPECT_FALSE(is_committed(Json{{"next", 1}}, "QZ-2025-000001"));
}

TEST(Registry, OperationIdsAndTimes) {
  // Six digits is a minimum width: 42 is padded to 000042, while the seven digits of 1234567 are
  // kept whole.
  EXPECT_EQ(format_operation_id(2025, 42), "QZ-2025-000042");
  EXPECT_EQ(format_operation_id(2026, 1234567), "QZ-2026-1234567");
  static const Regex time(U"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");
  EXPECT_TRUE(time.full_match(utf8_to_u32(utc_timestamp())));
}

// ---- journal ----

struct JournalFixture : ::testing::Test {
  // Declaration order matters from here on: members are initialised top to bottom, journal needs
  // vault and dir, and stage is built from output.
  TempDir dir;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  OperationJournal journal{vault, dir.path()};
  std::string id = "QZ-2025-000007";
  fs::path output = dir / "Выход";
  // The name has the shape cleanup insists on: a dot, the operation id, a dash and a suffix,
  // directly inside output.
  fs::path stage = output / ".QZ-2025-000007-k3j";

  // Creates output as well, since it is the parent of stage.
  void SetUp() override { fs::create_directories(stage); }
  FileIdentity identity(const fs::path& p) { return *file_identity(p); }
  // The journal with one field changed.
  void edit(const std::function<void(Json&)>& change) {
    // Reading fails for an id without an entry, so begin must have run before edit is called.
    Json j = journal.read(id);
    change(j);
    journal.write(id, j);
  }
};

TEST_F(JournalFixture, StoredLayout) {
  journal.begin(id, stage, output);
  write_file(stage / "Договор__обезличено.txt.partial", "[[PERSON_001]]");
  // The partial file has to be complete by now, because its device, inode and content hash go into
  // the entry.
  journal.prepare(
      id, {{stage / "Договор__обезличено.txt.partial", output / "Договор__обезличено.txt"}});
  const FileIdentity s = identity(stage);
  const FileIdentity f = identity(stage / "Договор__обезличено.txt.partial");
  const std::string canonical_stage = fs::canonical(stage).string();
  // The entry is stored under "pending:" plus the id. Folders are canonical absolute paths,
  // whereas the temporary and final files are bare names relative to them.
  EXPECT_EQ(vault->get("pending:QZ-2025-000007"),
            "{\"stage\": \"" + canonical_stage + "\", \"output\": \"" +
                fs::canonical(output).string() + "\", \"device\": " + std::to_string(s.device) +
                ", \"inode\": " + std::to_string(s.inode) +
                ", \"files\": [{\"temporary\": \"Договор__обезличено.txt.partial\", \"final\": "
                "\"Договор__обезличено.txt\", \"device\": " +
                std::to_string(f.device) + ", \"inode\": " + std::to_string(f.inode) +
                ", \"hash\": \"" + sha256_hex("[[PERSON_001]]") +
                "\"}], \"pid\": " + std::to_string(::getpid()) + "}");
  EXPECT_TRUE(journal.is_active(id));
  journal.discard(id);
  EXPECT_EQ(code_of([&] { journal.read(id); }), "vault-missing: Словарь операции не найден");
}

TEST_F(JournalFixture, StagingFolderThroughALinkIsRecordedResolved) {
  fs::create_directory_symlink(output, dir / "ссылка");
  // Both arguments go through the link, yet the entry must hold the real paths, so a later change
  // of the link cannot redirect cleanup.
  journal.begin(id, dir / "ссылка" / stage.filename(), dir / "ссылка");
  EXPECT_EQ(journal.read(id).at("stage"), fs::canonical(stage).string());
  EXPECT_EQ(journal.read(id).at("output"), fs::canonical(output).string());
}

TEST_F(JournalFixture, ProcessTest) {
  journal.begin(id, stage, output);
  // To kill() 0 and -1 mean groups of processes, not one process, so they must not pass for a live
  // owner. Values of the wrong type give false and do not throw.
  const std::pair<Json, bool> cases[] = {
      {::getpid(), true}, {test_support::dead_pid(), false},
      {0, false},         {-1, false},
      {"123", false},     {1.5, false},
      {nullptr, false},
  };
  for (const auto& [pid, active] : cases) {
    edit([&](Json& j) { j["pid"] = pid; });
    EXPECT_EQ(journal.is_active(id), active) << pid.dump();
  }
}

TEST_F(JournalFixture, CleanupNotCommittedDeletesOnlyItsOwnUnchangedOutputs) {
  journal.begin(id, stage, output);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write_file(stage / (std::string(name) + ".partial"), name);
  }
  // Prepare runs before anything is placed, so the recorded identities are those of the partial
  // files. A hard link later shares that device and inode. The copy of b.txt has an equal hash but
  // its own inode, and following the c.txt link would lead to a recorded inode, so the link itself
  // has to be examined.
  journal.prepare(id, {{stage / "a.txt.partial", output / "a.txt"},
                       {stage / "b.txt.partial", output / "b.txt"},
                       {stage / "c.txt.partial", output / "c.txt"},
                       {stage / "d.txt.partial", output / "d.txt"}});
  fs::create_hard_link(stage / "a.txt.partial", output / "a.txt");  // ours
  write_file(output / "b.txt", "b.txt");  // same content, another file: not ours
  fs::create_symlink(stage / "c.txt.partial", output / "c.txt");  // a link: not ours
  // d.txt was never placed.
  vault->put(id, "dictionary");
  EXPECT_FALSE(journal.cleanup(id, false));
  EXPECT_FALSE(fs::exists(output / "a.txt"));
  EXPECT_TRUE(fs::exists(output / "b.txt"));
  // Tested with is_symlink because the target went away with the staging folder, and exists()
  // would follow the dangling link and return false.
  EXPECT_TRUE(fs::is_symlink(output / "c.txt"));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(code_of([&] { vault->get(id); }), "vault-missing: Словарь операции не найден");
  EXPECT_NO_THROW(journal.read(id));  // the journal itself is the caller's to discard
}

TEST_F(JournalFixture, CleanupCommittedKeepsOutputsAndDictionary) {
  journal.begin(id, stage, output);
  write_file(stage / "a.txt.partial", "a");
  journal.prepare(id, {{stage / "a.txt.partial", output / "a.txt"}});
  fs::create_hard_link(stage / "a.txt.partial", output / "a.txt");
  vault->put(id, "dictionary");
  // With the committed flag set, cleanup removes just the staging folder. The output survives
  // because a hard link keeps the data after the partial name is deleted.
  EXPECT_TRUE(journal.cleanup(id, true));
  EXPECT_EQ(read_file(output / "a.txt"), "a");
  EXPECT_EQ(vault->get(id), "dictionary");
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(JournalFixture, CleanupRefusals) {
  journal.begin(id, stage, output);
  write_file(stage / "a.txt.partial", "a");
  journal.prepare(id, {{stage / "a.txt.partial", output / "a.txt"}});
  fs::create_hard_link(stage / "a.txt.partial", output / "a.txt");
  // Taken after prepare, so that files[0] exists for the cases that alter it.
  const Json good = journal.read(id);
  const std::string owner =
      "recovery-path: Не удалось подтвердить принадлежность временной папки операции";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // Each case breaks one condition. The stage must be absolute, a direct child of the recorded
  // output and named for this id: "stage deeper" has a fitting name but the wrong parent, and "no
  // dash" lacks the separator. The last case alters the recorded hash instead of the file, which
  // gives the same mismatch.
  const Case cases[] = {
      {"relative stage", [](Json& j) { j["stage"] = "out/.QZ-2025-000007-k3j"; }, owner},
      {"relative output", [](Json& j) { j["output"] = "Выход"; }, owner},
      {"stage elsewhere", [&](Json& j) { j["stage"] = (dir / ".QZ-2025-000007-k3j").string(); },
       owner},
      {"stage deeper", [&](Json& j) { j["stage"] = (stage / ".QZ-2025-000007-x").string(); },
       owner},
      {"another id", [&](Json& j) { j["stage"] = (output / ".QZ-2025-000008-k3j").string(); },
       owner},
      {"no dash", [&](Json& j) { j["stage"] = (output / ".QZ-2025-000007").string(); }, owner},
      {"replaced", [](Json& j) { j["inode"] = j["inode"].get<std::uint64_t>() + 1; },
       "recovery-path: Временная папка операции заменена; автоматическое удаление остановлено"},
      {"path in final", [](Json& j) { j["files"][0]["final"] = "../a.txt"; },
       "recovery-path: Некорректный путь в журнале операции"},
      {"dot-dot final", [](Json& j) { j["files"][0]["final"] = ".."; },
       "recovery-path: Некорректный путь в журнале операции"},
      {"edited output", [](Json& j) { j["files"][0]["hash"] = sha256_hex("other"); },
       "recovery-changed: Частично сохранённая копия изменена; автоматическое удаление "
       "остановлено"},
  };
  // Every case starts again from the good entry. Both the output and the stage must survive each
  // refusal, which shows that the checks come before the first deletion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = good;
    c.change(j);
    journal.write(id, j);
    EXPECT_EQ(code_of([&] { journal.cleanup(id, false); }), c.expected);
    EXPECT_TRUE(fs::exists(output / "a.txt"));
    EXPECT_TRUE(fs::exists(stage));
  }
  // With the good entry back, the same cleanup succeeds, so the refusals above came from the
  // altered fields alone.
  journal.write(id, good);
  EXPECT_EQ(code_of([&] { journal.cleanup(id, false); }), "ok");
}

TEST_F(JournalFixture, StagingFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.txt", "keep");
  const fs::path link = output / ".QZ-2025-000007-lnk";
  fs::create_directory_symlink(elsewhere, link);
  journal.begin(id, stage, output);
  // The link sits in output and its name fits the id, so being a link is the one thing left to
  // refuse. It is written into the entry afterwards because begin records resolved paths.
  edit([&](Json& j) { j["stage"] = link.string(); });
  // The refusal also holds for a committed run, whose staging folder would otherwise be removed.
  EXPECT_EQ(code_of([&] { journal.cleanup(id, true); }),
            "recovery-path: Не удалось подтвердить принадлежность временной папки операции");
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(JournalFixture, MissingStagingFolderIsFine) {
  journal.begin(id, stage, output);
  // A stage that is already gone leaves nothing to identify or delete, so cleanup can be repeated
  // after it was interrupted.
  fs::remove_all(stage);
  EXPECT_EQ(code_of([&] { journal.cleanup(id, false); }), "ok");
}

// ---- lock ----

const std::string kBusy =
    "operation-busy: Другой экземпляр программы сохраняет или восстанавливает файлы. Дождитесь "
    "завершения операции.";

TEST(OperationLock, AnotherProcessHoldingItMakesUsFailAtOnce) {
  TempDir root;
  {
    // The lock object is never deleted, so it outlives the lambda and is released when that
    // process ends.
    test_support::OtherProcess other([&] { new OperationLock(operation_lock(root.path())); });
    EXPECT_EQ(code_of([&] { operation_lock(root.path()); }), kBusy);
    EXPECT_EQ(code_of([&] { serialized_operation(root.path(), [] { return 1; }); }), kBusy);
  }
  // Released with the other process; the lock file stays.
  EXPECT_EQ(serialized_operation(root.path(), [] { return 7; }), 7);
  // Deleting the file on release could let two processes lock different files of the same name.
  EXPECT_TRUE(fs::exists(root / ".operation.lock"));
}

TEST(OperationLock, NotReentrantAndReleasedOnFailure) {
  TempDir root;
  {
    const OperationLock held = operation_lock(root.path());
    // The holder itself is refused too, so code running under the lock must not take it again for
    // the same root.
    EXPECT_EQ(code_of([&] { operation_lock(root.path()); }), kBusy);
  }
  // The lambda needs its explicit return type: with nothing but a throw in it, void would be
  // deduced.
  EXPECT_THROW(serialized_operation(root.path(), []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_NO_THROW(operation_lock(root.path()));
}

TEST(OperationLock, ChildProcessesDoNotInheritIt) {
  TempDir root;
  const OperationLock held = operation_lock(root.path());
  // Here /proc/self is the ls process, two steps below this one, and an inherited descriptor would
  // be listed with the lock file as its target. The count is read from the output because grep
  // exits with 1 when it finds nothing.
  EXPECT_EQ(run_process("/bin/sh", {"-c", "ls -l /proc/self/fd | grep -c operation.lock"}, "").out,
            "0\n");
}

// ---- audit log ----

TEST(AuditLog, LinesInTheFixedOrder) {
  TempDir dir;
  // The folder "sub" does not exist yet; the log has to create it.
  AuditLog log(dir / "sub" / "app.log");
  log.write({{"action", "copy"},
             {"operation_id", "QZ-2025-000001"},
             {"timestamp", "2025-03-01T09:30:00Z"},
             {"cell", "-"},
             {"file_id", "-"},
             {"sheet", "-"},
             {"entity_type", "-"},
             {"confidence", "-"}});
  // Fields that are not given are left out of the line. The dashes in the first line were passed
  // in by the caller.
  log.write_many({{{"cell", "B7"},
                   {"entity_type", "PERSON"},
                   {"action", "mask"},
                   {"timestamp", "2025-03-01T09:30:01Z"}},
                  {{"action", "analyze"}, {"timestamp", "2025-03-01T09:30:02Z"}}});
  EXPECT_EQ(read_file(dir / "sub" / "app.log"),
            "operation_id=QZ-2025-000001 file_id=- sheet=- cell=- entity_type=- action=copy "
            "confidence=- timestamp=2025-03-01T09:30:00Z\n"
            "cell=B7 entity_type=PERSON action=mask timestamp=2025-03-01T09:30:01Z\n"
            "action=analyze timestamp=2025-03-01T09:30:02Z\n");
}

TEST(AuditLog, TimestampAddedWhenAbsent) {
  TempDir dir;
  AuditLog log(dir / "app.log");
  log.write({{"action", "delete"}});
  // The full match covers the closing newline, so the file must hold exactly this one line with
  // the timestamp last.
  static const Regex line(U"action=delete timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  EXPECT_TRUE(line.full_match(utf8_to_u32(read_file(dir / "app.log"))));
}

TEST(AuditLog, RefusedLinesWriteNothing) {
  TempDir dir;
  AuditLog log(dir / "app.log");
  // A supplied timestamp is written as it stands, without a check of its format.
  log.write({{"action", "copy"}, {"timestamp", "t"}});
  // The first two batches open with a valid line, so the whole batch must be checked before any of
  // it is written. Unknown field names are refused, and so are values containing a line feed or a
  // carriage return, which could split one record into two.
  const std::vector<std::vector<AuditFields>> refused = {
      {{{"action", "copy"}}, {{"surface", "Иванов"}}},
      {{{"action", "copy"}}, {{"cell", "A1\nИванов"}}},
      {{{"sheet", "Лист\r"}}},
      {{{"path", "/home/user/Договор.docx"}}},
  };
  for (const auto& lines : refused)
    EXPECT_THROW(log.write_many(lines), std::invalid_argument);
  log.write_many({});
  EXPECT_EQ(read_file(dir / "app.log"), "action=copy timestamp=t\n");
  try {
    log.write({{"value", "x"}});
  } catch (const std::invalid_argument& e) {
    // The message is fixed text and repeats neither the field name nor its value, which keeps
    // document text out of error reports.
    EXPECT_STREQ(e.what(), "поле журнала не разрешено");
  }
  try {
    log.write({{"cell", "\n"}});
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "перевод строки в журнале");
  }
}

}  // namespace
}  // namespace anonymizer
