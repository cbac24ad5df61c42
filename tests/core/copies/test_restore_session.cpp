// Restoration through the session: a file changed since its check, unique names, progress and
// the audit line, cancellation and the operation lock, recovery after a crash, and the
// command line over the real store.
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/session/session.hpp"
#include "file_vault.hpp"
#include "restore_support.hpp"
#include "session_internals.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::code_of;
using test_support::listing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Restore takes the digest from the check as its last argument and compares it with the file it is
// about to read. The fourth argument here is true, so acknowledging differences does not override
// a changed file.
TEST_F(Restore, FileChangedBetweenCheckAndRestore) {
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  store({copy});
  const fs::path file = returned("Письмо__обезличено.txt", copy.bytes);
  const ValidationResult v = session.validate_restoration(op, file);
  // One added newline touches no token, yet it changes the digest of the bytes, and that is enough
  // to refuse.
  write_file(file, copy.bytes + "\n");
  EXPECT_EQ(code_of([&] { session.restore(op, file, out, true, {}, v.file_digest); }),
            "file-changed: Файл изменился после проверки. Выполните проверку заново перед "
            "восстановлением.");
  // The refusal comes before the output folder is created.
  EXPECT_FALSE(fs::exists(out));
  // With the checked bytes back in place the old digest is accepted again, so the comparison is by
  // content and not by time of writing.
  write_file(file, copy.bytes);
  EXPECT_TRUE(session.restore(op, file, out, false, {}, v.file_digest).written);
}

// A dictionary that comes back from the store damaged (edited by hand, cut short, written by
// something else) is refused with one clear error wherever it is read, never a raw SQL or JSON one.
TEST_F(Restore, DamagedDictionaryIsRefusedClearly) {
  // The dictionary is not stored through the fixture here. The loop puts each damaged dump
  // straight into the vault under the operation's account.
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  const fs::path file = returned("Письмо__обезличено.txt", copy.bytes);
  // Well-formed tables shared by the later cases, so that loading gets past them and fails on the
  // snapshots or on an alias value.
  const std::string tables =
      "CREATE TABLE occurrences (file_name TEXT, sheet TEXT, cell TEXT, original TEXT, "
      "anonymized TEXT, token TEXT);\nCREATE TABLE aliases (token TEXT, surface TEXT);\n";
  // The cases go deeper one by one: text that is not SQL, a statement cut in the middle, a missing
  // table, then rows that load as SQL but hold unusable values. X'FF' is a blob whose single byte
  // can't occur in UTF-8.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not SQL", "это не словарь"},
      {"cut short", "BEGIN TRANSACTION;\nCREATE TABLE occurrences (a TEXT"},
      {"no snapshots table", tables},
      {"snapshot not JSON", tables + "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
                                     "INSERT INTO snapshots VALUES('Письмо.txt', '{oops');"},
      {"snapshot not an object", tables + "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
                                          "INSERT INTO snapshots VALUES('Письмо.txt', '[1]');"},
      {"alias not UTF-8", tables + "CREATE TABLE snapshots (file_name TEXT, payload TEXT);\n"
                                   "INSERT INTO aliases VALUES('[[PERSON_001]]', X'FF');"},
  };
  for (const auto& [name, dump] : cases) {
    SCOPED_TRACE(name);
    vault->put(op, dump);
    // The error text starts with its code and a colon, and "dictionary-damaged:" is 19 characters
    // long. Only that prefix is compared, so the wording after it may differ from case to case.
    EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }).substr(0, 19),
              "dictionary-damaged:");
    // Showing an operation's details reads the same dictionary by another route and must give the
    // same error code.
    EXPECT_EQ(code_of([&] { session.operation_details(op, true); }).substr(0, 19),
              "dictionary-damaged:");
  }
}

TEST_F(Restore, RestoredNamesAreMadeUnique) {
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  store({copy});
  const fs::path file = returned("Отчёт__обезличено.csv", copy.bytes);
  // This name differs from the one restore would choose only in letter case. It still counts as
  // taken, Cyrillic letters included, even where the file system would let both exist, so the
  // first restored file gets "(2)".
  write_file(out / "отчёт__ОБЕЗЛИЧЕНО__восстановлено.CSV", "чужой файл");
  EXPECT_EQ(session.restore(op, file, out).path->filename(),
            "Отчёт__обезличено__восстановлено (2).csv");
  // The second run finds both the foreign file and "(2)" taken and moves on to "(3)".
  EXPECT_EQ(session.restore(op, file, out).path->filename(),
            "Отчёт__обезличено__восстановлено (3).csv");
  // The file that was there first keeps its content: restoring adds a file and does not overwrite.
  EXPECT_EQ(read_file(out / "отчёт__ОБЕЗЛИЧЕНО__восстановлено.CSV"), "чужой файл");
  EXPECT_EQ(listing(out).size(), 3u);  // no staging folder left
}

TEST_F(Restore, ProgressAuditLineAndNothingPendingAfterwards) {
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  store({copy});
  std::vector<std::string> steps;
  const RestoreResult r = session.restore(
      op, returned("Письмо__обезличено.txt", copy.bytes), out, false, {}, {}, {},
      [&](int done, int total, const std::string& label) {
        // Each call is kept as one string, so the comparison below checks the numbers, the labels
        // and their order together.
        steps.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + label);
      });
  EXPECT_TRUE(r.written);
  // The first number counts finished steps while the label names the step about to start. Three
  // steps therefore give four calls, the last one reporting completion.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "0/3 Проверка файла", "1/3 Возвращаем исходные значения",
                       "2/3 Сохраняем отдельную копию", "3/3 Восстановленная копия сохранена"}));
  // The pattern must match the whole log, so the restoration writes exactly one line. It carries
  // the operation and the action, with "-" in the other fields, and no file name or restored
  // value. The time ends in Z, for UTC.
  const Regex line(
      U"operation_id=QZ-2025-000007 file_id=- sheet=- cell=- entity_type=- action=restore "
      U"confidence=- timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  EXPECT_TRUE(line.full_match(utf8_to_u32(read_file(root / "app.log"))))
      << read_file(root / "app.log");
  // The registry lists unfinished operations in two places, and both must be empty after a
  // success. The default value lets a missing key pass as an empty list.
  const Json registry = index();
  EXPECT_TRUE(registry.value("pending", Json::array()).empty());
  EXPECT_TRUE(registry.value("committed_pending", Json::array()).empty());
}

TEST_F(Restore, CancelledOrBusyRestorationLeavesNothing) {
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  store({copy});
  const fs::path file = returned("Письмо__обезличено.txt", copy.bytes);
  // Cancelled once the copy is being saved: the staged file exists and is rolled back.
  bool saving = false;
  // The two callbacks work together: progress sets the flag when it reports step 2, the start of
  // saving, and the next poll of the cancel callback returns true. Cancelling earlier would stop
  // before there was anything to roll back.
  EXPECT_EQ(code_of([&] {
              session.restore(
                  op, file, out, false, {}, {}, [&] { return saving; },
                  [&](int done, int, const std::string&) { saving = done == 2; });
            }),
            "cancelled: Операция отменена");
  // Neither the staged file nor its folder may stay behind, and the registry must not keep the
  // operation for recovery at the next start.
  EXPECT_TRUE(listing(out).empty());
  EXPECT_TRUE(index().value("pending", Json::array()).empty());

  {
    // The lock has to be held by another process to stand for a second running program. Being
    // static, the lock object outlives the lambda, so it is not released when the lambda returns.
    const test_support::OtherProcess other([&] { static auto held = operation_lock(root); });
    // "operation-busy" is 14 characters long; only the code is compared.
    EXPECT_EQ(code_of([&] { session.restore(op, file, out); }).substr(0, 14), "operation-busy");
  }
  EXPECT_FALSE(fs::exists(out / "Письмо__обезличено__восстановлено.txt"));
}

// ---- a crash during restoration ----

TEST(RestoreCrash, RecoveredAtTheNextStart) {
  // Each case ends a child process inside restore at a chosen store call, then opens a new session
  // on the same folders and checks what recovery removed and what it kept.
  struct Case {
    const char* what;
    const char* call;   // the store call that never returns
    // Calls count only when both the name and a "pending:" account match, so writes of the
    // dictionary itself don't shift the number. Counting starts at 1.
    int nth;            // on the journal's account
    // The crash point lies at a store call, so the test makes the link itself to get the state
    // between linking and committing.
    bool link_by_hand;  // the restored file had been linked when the process died
    bool kept;
  };
  // With "put" and 3 the child stops at the third journal write, so only the first two are in
  // place. With "put-done" and 3 that write has finished and names the files. The first "remove"
  // comes once the result is committed, so this is the one case where the restored file must
  // survive.
  const Case cases[] = {
      // The journal is written when planned, when begun and when the files are recorded.
      {"journal begun", "put", 3, false, false},
      {"linked, not yet committed", "put-done", 3, true, false},
      {"committed", "remove", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "data";
    const fs::path out = dir / "out";
    // This vault lives in a folder, so what the child wrote before it ended can be read by the
    // parent afterwards.
    auto vault = std::make_shared<test_support::FileVault>(dir / "vault");
    const std::string op = "QZ-2025-000002";
    const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
    {
      // The session is closed before the fork, so the child starts with one of its own and shares
      // no open session with the parent.
      Session s(vault, root);
      internals(s)._store(op, {copy.payload});
    }
    const fs::path file = write_file(dir / "Письмо__обезличено.txt", copy.bytes);
    // The hook below is set after the fork and exists only in the child's copy of the vault
    // object; the parent's calls are not intercepted.
    const pid_t child = ::fork();
    if (child == 0) {
      int calls = 0;
      vault->on_call = [&](const std::string& call, const std::string& account) {
        // _exit skips destructors and stack unwinding, so no rollback runs, just as in a real
        // crash.
        if (call == c.call && account.starts_with("pending:") && ++calls == c.nth) ::_exit(0);
      };
      // Code 4 means that restore threw, 3 that it ended without reaching the chosen call. Either
      // way the child leaves here and does not go on to run the rest of the tests a second time.
      try {
        Session s(vault, root);
        s.restore(op, file, out);
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only 0 shows that the child stopped at the intended call; with any other result the checks
    // below would describe a different state.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Json index = read_index(root);
    const std::vector<std::string> pending = index_list(index, "pending");
    ASSERT_EQ(pending.size(), 1u);
    const std::string id = pending.front();
    // The journal has an id of its own: the operation's id, "-restore-" and 32 hex digits. Its
    // vault account thus differs from that of the dictionary.
    EXPECT_TRUE(Regex(U"QZ-2025-000002-restore-[0-9a-f]{32}").full_match(utf8_to_u32(id))) << id;
    const fs::path restored = out / "Письмо__обезличено__восстановлено.txt";
    fs::path stage;
    // The staging folder is a hidden entry in the output folder whose name starts with a dot and
    // the journal's id. Its path is needed only for the hand-made link.
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().starts_with("." + id + "-")) stage = e.path();
    }
    // A hard link gives the staged content its final name. The commit was never recorded, so
    // recovery has to delete this complete-looking file too.
    if (c.link_by_hand) fs::create_hard_link(stage / "restored.partial", restored);

    // Recovery runs while the session is being constructed, and its messages can be read right
    // after that.
    Session next(vault, root);
    const std::string outcome =
        c.kept ? "Готовые копии и словарь сохранены." : "Незавершённые копии и словарь удалены.";
    EXPECT_EQ(next.recovery_messages,
              std::vector<std::string>{id + ": временные данные прерванной операции удалены. " +
                                       outcome});
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    // What decides is the commit and not the file's presence: in the linked case the file existed
    // a moment ago and must now be gone.
    EXPECT_EQ(fs::exists(restored), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(restored), u32_to_utf8(kLetter));
    }
    EXPECT_TRUE(index_list(read_index(root), "pending").empty());
    EXPECT_TRUE(index_list(read_index(root), "committed_pending").empty());
    // The journal's own vault entry must go together with the registry entry, or it would be left
    // with nothing pointing to it.
    EXPECT_EQ(code_of([&] { vault->get("pending:" + id); }),
              "vault-missing: Словарь операции не найден");
    EXPECT_NO_THROW(vault->get(op));  // the operation's dictionary is never touched
  }
}

// ---- the command line over the real store ----

TEST(RestoreCli, CheckAndRestore) {
  // The command line opens the real secret store, so this runs only when a private one has been
  // set up and is otherwise skipped, not failed.
  if (!test_support::private_secret_service())
    GTEST_SKIP() << "run under scripts/with-secret-service";
  TempDir dir;
  const fs::path data = dir / "data";
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  const std::string op = "QZ-2025-000042";
  {
    // The dictionary is stored from this process and the session closed. The command line then
    // reads it from a separate process, so both must use the same data folder.
    Session s(open_vault(data), data);
    internals(s)._store(op, {copy.payload});
  }
  const fs::path file = write_file(dir / "Отчёт__обезличено.csv", copy.bytes);
  // The data folder goes in front of the command, which makes every call in this test use the same
  // registry.
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return run_process(CLI_PATH, args, "");
  };
  ProcessResult r = cli({"check", "--operation", op, file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json checked = Json::parse(r.out);
  EXPECT_EQ(checked.at("critical"), false);
  EXPECT_EQ(checked.at("source_name"), "Отчёт.csv");
  EXPECT_EQ(checked.at("output_name"), "Отчёт__обезличено.csv");
  EXPECT_EQ(checked.at("identity_verified"), false);
  // The two amounts, 1000 and 2500,50. The four tokens below are a person and a company in each of
  // two rows: occurrences are counted, so the repeated company counts twice.
  EXPECT_EQ(checked.at("financial_checked"), 2);
  EXPECT_EQ(checked.at("file_digest"), sha256_hex(copy.bytes));
  EXPECT_EQ(checked.at("diff").at("tokens_expected"), 4);
  EXPECT_EQ(checked.at("report"),
            lines({"Токенов в снимке: 4", "Найдено: 4", "Отсутствует: 0", kNoDifferences}));

  // The same command runs twice into one folder; the second result is numbered and the first is
  // not replaced.
  for (const char* expected :
       {"Отчёт__обезличено__восстановлено.csv", "Отчёт__обезличено__восстановлено (2).csv"}) {
    r = cli({"restore", "--operation", op, "--out", (dir / "out").string(), file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json restored = Json::parse(r.out);
    EXPECT_EQ(restored.at("written"), true);
    EXPECT_EQ(restored.at("path"), (dir / "out" / expected).string());
    EXPECT_EQ(read_file(dir / "out" / expected), kCsv);
  }

  // The extra row changes the table's size and repeats a known token, so the restoration now needs
  // an acknowledgement.
  write_file(file, copy.bytes + "Сидоров;[[ORG_001]];1\n");
  // Refused: exit 2 with the reason, and the report still printed for the user.
  r = cli({"restore", "--operation", op, "--out", (dir / "edited").string(), file.string()});
  ASSERT_EQ(r.exit_code, 2) << r.err;
  // rfind from position 0 is a prefix test: the error must begin with this code, whatever
  // explanation follows.
  EXPECT_EQ(r.err.rfind("error: acknowledge: ", 0), 0u) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("written"), false);
  // When nothing was written the key is left out of the JSON, not set to null or an empty string.
  EXPECT_FALSE(Json::parse(r.out).contains("path"));
  r = cli({"restore", "--operation", op, "--out", (dir / "edited").string(), "--acknowledge",
           file.string()});
  EXPECT_EQ(Json::parse(r.out).at("written"), true);

  // The file is empty, so the other operation can be recognised only by its name, which starts
  // with an id ending in 42 while the option asks for 41.
  r = cli(
      {"check", "--operation", "QZ-2025-000041", write_file(dir / (op + "__x.csv"), "").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: wrong-operation: Файл относится к другой операции. Выберите "
            "соответствующий словарь.\n");
}

TEST(RestoreCli, AnonymizeThenRestore) {
  if (!test_support::private_secret_service())
    GTEST_SKIP() << "run under scripts/with-secret-service";
  TempDir dir;
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", (dir / "data").string()});
    return run_process(CLI_PATH, args, "");
  };
  // Windows-1251 with CR LF, so the final byte comparison also covers the encoding and the line
  // endings.
  const Bytes original = encode_text(
      U"Договор с ООО «Ромашка», ИНН 7707083893.\r\nПодписал: Иванов Иван Иванович\r\n", "cp1251");
  const fs::path file = write_file(dir / "Договор.txt", original);
  ProcessResult r = cli({"anonymize", "--out", (dir / "copies").string(), "--yes", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json built = Json::parse(r.out);
  const std::string id = built.at("operation_id");
  const std::string copy = built.at("outputs").at(0);
  // Without this, a build that replaced nothing would pass the round trip below.
  ASSERT_NE(read_file(copy), original);

  r = cli({"check", "--operation", id, copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("critical"), false);
  // Progress goes to the error stream, so the standard output remains a single JSON document that
  // can be parsed.
  r = cli({"--progress", "restore", "--operation", id, "--out", (dir / "back").string(), copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "0/3 Проверка файла\n1/3 Возвращаем исходные значения\n2/3 Сохраняем отдельную "
            "копию\n3/3 Восстановленная копия сохранена\n");
  const Json restored = Json::parse(r.out);
  EXPECT_EQ(restored.at("written"), true);
  EXPECT_EQ(read_file(restored.at("path").get<std::string>()), original);

  // Without --operation: found by the copy's name in the registry, then (renamed) by its tokens;
  // a file of no operation is refused with the reason.
  r = cli({"restore", "--out", (dir / "back2").string(), copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The operation found and the reason for choosing it are reported on the error stream as well,
  // apart from the JSON.
  EXPECT_EQ(r.err, "operation: " + id + " (копия с этим именем создана этой операцией)\n");
  EXPECT_EQ(read_file(Json::parse(r.out).at("path").get<std::string>()), original);
  // The new name says nothing about the operation, which leaves the tokens inside as the only way
  // to find it.
  const fs::path renamed = write_file(dir / "ответ партнёра.txt", read_file(copy));
  r = cli({"check", renamed.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "operation: " + id + " (токены файла совпадают со снимком этой операции)\n");
  // The token is well formed, but no stored snapshot has it, so neither the name nor the content
  // leads to an operation.
  const fs::path stranger = write_file(dir / "чужой.txt", "Текст без токенов [[ORG_777]]\r\n");
  r = cli({"check", stranger.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("error: match: Не удалось определить операцию"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace anonymizer
