// Crash recovery, listing and deletion of operations, driven by real journals and real files.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <random>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "faulty_vault.hpp"
#include "keyring.hpp"
#include "session_internals.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::listing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::code_of;

std::string removed(const std::string& id) {
  return id +
         ": временные данные прерванной операции удалены. Незавершённые копии и словарь удалены.";
}
std::string kept(const std::string& id) {
  return id + ": временные данные прерванной операции удалены. Готовые копии и словарь сохранены.";
}
std::string failed(const std::string& id) {
  return id +
         ": не удалось очистить прерванную операцию. Проверьте доступ к локальному хранилищу и "
         "повторите запуск.";
}

Payload payload(const std::string& name, const std::string& token, const std::string& surface) {
  Payload p;
  p.name = name;
  p.snapshot = Json{{"kind", "txt"}, {"output_name", name + "__обезличено"}};
  p.records.push_back(
      {name, "", "line-1", surface + " подписал", token + " подписал", "", "", "text"});
  p.aliases = {{token, surface}};
  return p;
}

// The steps of building copies, stopped where a crash would stop them.
enum class Step { started, prepared, dictionary_stored, registered, rolling_back };

struct Recovery : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "local.anonymizer";
  fs::path out = dir / "Копии Иванова";
  std::shared_ptr<test_support::FaultyVault> vault = std::make_shared<test_support::FaultyVault>();
  std::unique_ptr<Session> session = std::make_unique<Session>(vault, root);
  OperationJournal journal{vault, root};

  struct Crashed {
    std::string id;
    fs::path stage, staged, output;
  };

  void add_to(const char* list, const std::string& id) {
    Json index = internals(*session)._index();
    if (!index.contains(list)) index[list] = Json::array();
    index[list].push_back(id);
    internals(*session)._write_index(index);
  }

  void set_pid(const std::string& id, const Json& pid) {
    Json j = journal.read(id);
    j["pid"] = pid;
    journal.write(id, j);
  }

  // Begins an operation (or a restoration when `id` is given) the way a build does, and stops.
  Crashed crash_at(Step step, bool link_output = true, std::string id = {}) {
    Crashed c;
    c.id = id.empty() ? internals(*session)._next_operation() : id;
    fs::create_directories(out);
    c.stage = out / ("." + c.id + "-p4q");
    fs::create_directory(c.stage);
    journal.begin(c.id, c.stage, out);
    add_to("pending", c.id);
    set_pid(c.id, test_support::dead_pid());  // the crashed program is gone
    c.staged = c.stage / "Договор Иванова__обезличено.txt.partial";
    c.output = out / (c.id + "__Договор Иванова__обезличено.txt");
    write_file(c.staged, "[[PERSON_001]] подписал");
    if (step == Step::started) return c;
    journal.prepare(c.id, {{c.staged, c.output}});
    if (step == Step::prepared) return c;
    if (id.empty())
      internals(*session)._store(c.id,
                                 {payload("Договор Иванова.txt", "[[PERSON_001]]", "Иванов")});
    if (link_output) fs::create_hard_link(c.staged, c.output);
    if (step == Step::dictionary_stored) return c;
    if (id.empty()) internals(*session)._remember(c.id, 1, 1);
    if (step == Step::registered) return c;
    add_to("rollback", c.id);
    return c;
  }

  std::vector<std::string> restart() {
    session = std::make_unique<Session>(vault, root);
    return session->recovery_messages;
  }
  bool pending(const std::string& id) {
    const auto list = index_list(internals(*session)._index(), "pending");
    return std::find(list.begin(), list.end(), id) != list.end();
  }
  bool has_journal(const std::string& id) {
    return code_of([&] { journal.read(id); }) == "ok";
  }
  // Key and sealed file go together: both there, or neither.
  bool has_dictionary(const std::string& id) {
    const bool key = code_of([&] { vault->get(id); }) == "ok";
    const bool file = fs::exists(journal.dictionaries().file_for(id));
    EXPECT_EQ(key, file) << id << (key ? ": a key without its file" : ": a file without its key");
    return key && file;
  }
  bool registered(const std::string& id) { return is_committed(internals(*session)._index(), id); }
};

TEST_F(Recovery, FreshDataFolder) {
  EXPECT_TRUE(session->recovery_messages.empty());
  EXPECT_EQ(session->operations(), Json::array());
  const std::string id = internals(*session)._next_operation();
  static const Regex form(U"QZ-\\d{4}-000001");
  EXPECT_TRUE(form.full_match(utf8_to_u32(id))) << id;
  EXPECT_EQ(id.substr(3, 4), std::to_string(utc_year()));
  EXPECT_EQ(internals(*session)._index().at("next"), 2);
}

TEST_F(Recovery, EveryCrashState) {
  struct Case {
    const char* name;
    Step step;
    bool committed;
  };
  const Case cases[] = {
      {"started", Step::started, false},
      {"prepared", Step::prepared, false},
      {"dictionary stored, one output linked", Step::dictionary_stored, false},
      {"registered", Step::registered, true},
      {"rolling back", Step::rolling_back, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Crashed crash = crash_at(c.step);
    const bool linked = c.step >= Step::dictionary_stored;
    ASSERT_EQ(fs::exists(crash.output), linked);
    const long long next = internals(*session)._index().at("next");

    EXPECT_EQ(restart(),
              std::vector<std::string>{c.committed ? kept(crash.id) : removed(crash.id)});
    EXPECT_FALSE(fs::exists(crash.stage));
    EXPECT_EQ(fs::exists(crash.output), c.committed);
    EXPECT_EQ(has_dictionary(crash.id), c.committed);
    EXPECT_EQ(registered(crash.id), c.committed);
    EXPECT_FALSE(pending(crash.id));
    EXPECT_FALSE(has_journal(crash.id));
    const Json index = internals(*session)._index();
    EXPECT_EQ(index_list(index, "rollback"), std::vector<std::string>{});
    EXPECT_EQ(index.at("next"), next);  // a number is never given back
    // Settled: nothing is reported at the next start.
    EXPECT_TRUE(restart().empty());
    fs::remove_all(out);
  }
  EXPECT_EQ(session->operations().size(), 1u);
}

TEST_F(Recovery, EditedOutputIsNeverDeleted) {
  const Crashed crash = crash_at(Step::dictionary_stored);
  write_file(crash.output, "[[PERSON_001]] подписал, а потом дописал");
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(restart(), std::vector<std::string>{failed(crash.id)});
    EXPECT_EQ(read_file(crash.output), "[[PERSON_001]] подписал, а потом дописал");
    EXPECT_TRUE(has_dictionary(crash.id));
    EXPECT_TRUE(fs::exists(crash.stage));
    EXPECT_TRUE(pending(crash.id));
    EXPECT_TRUE(has_journal(crash.id));
  }
}

TEST_F(Recovery, ReplacedStagingFolderStopsTheCleanup) {
  const Crashed crash = crash_at(Step::dictionary_stored);
  fs::rename(crash.stage, dir / "moved away");
  fs::create_directory(crash.stage);
  write_file(crash.stage / "чужой.txt", "not ours");
  EXPECT_EQ(restart(), std::vector<std::string>{failed(crash.id)});
  EXPECT_TRUE(fs::exists(crash.stage / "чужой.txt"));
  EXPECT_TRUE(fs::exists(crash.output));
  EXPECT_TRUE(has_dictionary(crash.id));
  EXPECT_TRUE(pending(crash.id));
}

TEST_F(Recovery, OperationStillRunningElsewhereIsLeftAlone) {
  const Crashed crash = crash_at(Step::dictionary_stored);
  test_support::OtherProcess running([] {});
  set_pid(crash.id, running.pid());
  EXPECT_EQ(restart(),
            std::vector<std::string>{
                crash.id + ": операция ещё выполняется в другом экземпляре программы. Очистка "
                           "отложена."});
  EXPECT_TRUE(fs::exists(crash.stage));
  EXPECT_TRUE(fs::exists(crash.output));
  EXPECT_TRUE(has_dictionary(crash.id));
  EXPECT_TRUE(pending(crash.id));
}

TEST_F(Recovery, PendingIdWithoutJournalIsForgottenSilently) {
  add_to("pending", "QZ-2025-000099");
  add_to("rollback", "QZ-2025-000099");
  EXPECT_TRUE(restart().empty());
  EXPECT_FALSE(pending("QZ-2025-000099"));
  EXPECT_EQ(index_list(internals(*session)._index(), "rollback"), std::vector<std::string>{});
}

TEST_F(Recovery, MalformedJournalIsReportedAndKept) {
  const Crashed crash = crash_at(Step::prepared);
  Json j = journal.read(crash.id);
  j.erase("stage");
  journal.write(crash.id, j);
  vault->put("pending:QZ-2025-000098", "{not json");
  add_to("pending", "QZ-2025-000098");
  EXPECT_EQ(restart(), (std::vector<std::string>{failed(crash.id), failed("QZ-2025-000098")}));
  EXPECT_TRUE(pending(crash.id));
  EXPECT_TRUE(pending("QZ-2025-000098"));
}

TEST_F(Recovery, Restorations) {
  const std::string base = internals(*session)._next_operation();
  const std::string open = base + "-restore-0123456789abcdef0123456789abcdef";
  const std::string done = base + "-restore-fedcba9876543210fedcba9876543210";
  const Crashed a = crash_at(Step::dictionary_stored, true, open);
  fs::rename(a.output, out / "Договор__восстановлено.txt");
  Json j = journal.read(open);
  j["files"][0]["final"] = "Договор__восстановлено.txt";
  journal.write(open, j);
  vault->put(base, "dictionary of the operation");
  const Crashed b = crash_at(Step::dictionary_stored, false, done);
  fs::create_hard_link(b.staged, out / "Договор__восстановлено (2).txt");
  j = journal.read(done);
  j["files"][0]["final"] = "Договор__восстановлено (2).txt";
  journal.write(done, j);
  add_to("committed_pending", done);

  EXPECT_EQ(restart(), (std::vector<std::string>{removed(open), kept(done)}));
  EXPECT_FALSE(fs::exists(out / "Договор__восстановлено.txt"));
  EXPECT_TRUE(fs::exists(out / "Договор__восстановлено (2).txt"));
  EXPECT_EQ(vault->get(base), "dictionary of the operation");  // not the restoration's to delete
  EXPECT_EQ(index_list(internals(*session)._index(), "committed_pending"),
            std::vector<std::string>{});
}

// ---- between instances ----

const std::string kBusy =
    "operation-busy: Другой экземпляр программы сохраняет или восстанавливает файлы. Дождитесь "
    "завершения операции.";

TEST_F(Recovery, AnotherInstanceHoldsTheLock) {
  const Crashed crash = crash_at(Step::dictionary_stored);
  internals(*session)._remember("QZ-2025-000050", 1, 1);
  {
    test_support::OtherProcess other([&] { new OperationLock(operation_lock(root)); });
    EXPECT_EQ(code_of([&] { session->recover_pending(); }), kBusy);
    EXPECT_EQ(code_of([&] { session->delete_operation("QZ-2025-000050"); }), kBusy);
    EXPECT_EQ(restart(), std::vector<std::string>{
                             "В другом экземпляре выполняется операция. Очистка отложена."});
    EXPECT_TRUE(pending(crash.id));
    EXPECT_TRUE(fs::exists(crash.output));
    EXPECT_EQ(session->operations().size(), 1u);
  }
  EXPECT_EQ(restart(), std::vector<std::string>{removed(crash.id)});
}

TEST_F(Recovery, OtherFailuresOfRecoveryFailConstruction) {
  write_file(root / "index.json", "{\"next\": 1, \"pending\": [");
  EXPECT_THROW(restart(), Json::exception);
}

// ---- listing and deletion ----

TEST_F(Recovery, FilesAndDetails) {
  const std::string id = internals(*session)._next_operation();
  Payload b = payload("b.txt", "[[ORG_002]]", "Лютик");
  Payload a = payload("Акт.txt", "[[ORG_001]]", "Ромашка");
  Payload c = payload("C.txt", "[[ORG_001]]", "РОМАШКА");
  internals(*session)._store(id, {b, a, c});
  EXPECT_EQ(session->operation_files(id), (std::vector<std::string>{"C.txt", "b.txt", "Акт.txt"}));
  EXPECT_EQ(dumps(session->operation_details(id)),
            "{\"files\": ["
            "{\"name\": \"b.txt\", \"kind\": \"txt\", \"output_name\": \"b.txt__обезличено\"}, "
            "{\"name\": \"Акт.txt\", \"kind\": \"txt\", \"output_name\": \"Акт.txt__обезличено\"}, "
            "{\"name\": \"C.txt\", \"kind\": \"txt\", \"output_name\": \"C.txt__обезличено\"}], "
            "\"aliases\": [{\"token\": \"[[ORG_001]]\", \"value\": \"Ромашка\"}, "
            "{\"token\": \"[[ORG_002]]\", \"value\": \"Лютик\"}]}");
  EXPECT_EQ(session->operation_details(id, false).at("aliases"), Json::array());
  EXPECT_EQ(code_of([&] { session->operation_details("QZ-2025-999999"); }),
            "vault-missing: Словарь операции не найден");
}

TEST_F(Recovery, DeleteOperationWithItsCrashedRestoration) {
  const Crashed build = crash_at(Step::registered);
  Json index = internals(*session)._index();
  // The build finished: its journal is gone and it is settled.
  journal.discard(build.id);
  fs::remove_all(build.stage);
  index = internals(*session)._index();
  index["pending"] = Json::array();
  internals(*session)._write_index(index);
  const Crashed other = crash_at(Step::prepared);  // another operation's crash: untouched
  const std::string restoration = build.id + "-restore-00112233445566778899aabbccddeeff";
  const Crashed r = crash_at(Step::dictionary_stored, false, restoration);
  const fs::path restored = out / "Договор__восстановлено.txt";
  fs::create_hard_link(r.staged, restored);
  Json j = journal.read(restoration);
  j["files"][0]["final"] = restored.filename().string();
  journal.write(restoration, j);
  set_pid(other.id, ::getpid());

  session->delete_operation(build.id);
  EXPECT_FALSE(has_dictionary(build.id));
  EXPECT_FALSE(registered(build.id));
  EXPECT_TRUE(fs::exists(build.output));  // the copies stay with the user
  EXPECT_FALSE(fs::exists(restored));
  EXPECT_FALSE(fs::exists(r.stage));
  EXPECT_FALSE(pending(restoration));
  EXPECT_FALSE(has_journal(restoration));
  EXPECT_TRUE(pending(other.id));
  EXPECT_TRUE(fs::exists(other.stage));
  static const Regex line(
      U"operation_id=QZ-\\d{4}-000001 file_id=- sheet=- cell=- entity_type=- action=delete "
      U"confidence=- timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  EXPECT_TRUE(line.full_match(utf8_to_u32(read_file(root / "app.log"))))
      << read_file(root / "app.log");
}

TEST_F(Recovery, DeleteStopsAtARefusedCleanup) {
  const Crashed build = crash_at(Step::registered);
  write_file(build.output, "edited");
  EXPECT_EQ(code_of([&] { session->delete_operation(build.id); }), "ok");  // committed: kept
  const Crashed second = crash_at(Step::dictionary_stored);
  write_file(second.output, "edited");
  EXPECT_EQ(code_of([&] { session->delete_operation(second.id); }),
            "recovery-changed: Частично сохранённая копия изменена; автоматическое удаление "
            "остановлено");
  EXPECT_TRUE(has_dictionary(second.id));
  EXPECT_TRUE(pending(second.id));
}

// The store holds only the key; the file beside it holds the dictionary, unreadable without
// the key, and any change to it, or another operation's file in its place, is refused.
TEST_F(Recovery, DictionaryIsSealedBesideItsKey) {
  const Crashed a = crash_at(Step::registered);
  const Crashed b = crash_at(Step::registered);
  const Bytes key = vault->get(a.id);
  EXPECT_EQ(key.size(), 24u + 32u);
  EXPECT_EQ(key.find("Иванов"), std::string::npos);
  const fs::path file = journal.dictionaries().file_for(a.id);
  EXPECT_EQ(file, root / "dictionaries" / (a.id + ".sealed"));
  const Bytes sealed = read_file(file);
  EXPECT_EQ(sealed.find("Иванов"), std::string::npos);
  EXPECT_EQ(sealed.find("INSERT"), std::string::npos);
  EXPECT_EQ(session->operation_files(a.id), std::vector<std::string>{"Договор Иванова.txt"});

  const std::string damaged = "dictionary-damaged";
  for (size_t at : {size_t{3}, size_t{20}, sealed.size() / 2, sealed.size() - 1}) {
    Bytes changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    write_file(file, changed);
    EXPECT_EQ(test_support::error_code_of([&] { session->operation_files(a.id); }), damaged) << at;
  }
  write_file(file, sealed.substr(0, sealed.size() - 20));
  EXPECT_EQ(test_support::error_code_of([&] { session->operation_files(a.id); }), damaged);
  write_file(file, sealed + "x");
  EXPECT_EQ(test_support::error_code_of([&] { session->operation_details(a.id); }), damaged);
  fs::copy_file(journal.dictionaries().file_for(b.id), file, fs::copy_options::overwrite_existing);
  EXPECT_EQ(test_support::error_code_of([&] { session->operation_details(a.id); }), damaged);
  fs::remove(file);
  EXPECT_EQ(test_support::error_code_of([&] { session->operation_details(a.id); }), damaged);
  write_file(file, sealed);
  EXPECT_EQ(session->operation_files(a.id), std::vector<std::string>{"Договор Иванова.txt"});
}

// Dictionaries that earlier versions kept whole in the store read as before and are deleted
// like the others.
TEST_F(Recovery, DictionaryOfAnEarlierVersionKeptInTheStore) {
  const std::string id = internals(*session)._next_operation();
  vault->put(id, dictionary_dump({payload("Акт.txt", "[[PERSON_001]]", "Петров")}));
  internals(*session)._remember(id, 1, 1);
  EXPECT_EQ(session->operation_files(id), std::vector<std::string>{"Акт.txt"});
  EXPECT_EQ(session->operation_details(id).at("aliases")[0].at("value"), "Петров");
  session->delete_operation(id);
  EXPECT_EQ(code_of([&] { vault->get(id); }).substr(0, 13), "vault-missing");
  EXPECT_TRUE(session->operations().empty());
}

// A locked store is never taken for an empty one: recovery, deletion and reading stop with
// its message and change nothing; once it answers, all goes on as it would have.
TEST_F(Recovery, LockedStoreChangesNothing) {
  const Crashed done = crash_at(Step::registered);
  journal.discard(done.id);
  Json index = internals(*session)._index();
  index["pending"] = Json::array();
  internals(*session)._write_index(index);
  const Crashed crashed = crash_at(Step::dictionary_stored);
  const std::string before = read_file(root / "index.json");
  const std::string kLocked = "vault-locked: Хранилище заблокировано";
  for (auto call : {test_support::FaultyVault::Call::get, test_support::FaultyVault::Call::put,
                    test_support::FaultyVault::Call::remove}) {
    vault->fail_prefix(call, "",
                       test_support::Fault::error("vault-locked", "Хранилище заблокировано"));
  }
  EXPECT_EQ(restart(), std::vector<std::string>{failed(crashed.id)});
  EXPECT_EQ(code_of([&] { session->delete_operation(done.id); }), kLocked);
  EXPECT_EQ(code_of([&] { session->operation_details(done.id); }), kLocked);
  EXPECT_EQ(read_file(root / "index.json"), before);
  EXPECT_TRUE(fs::exists(crashed.output));
  EXPECT_TRUE(fs::exists(crashed.stage));
  vault->heal();
  EXPECT_TRUE(has_dictionary(done.id));
  EXPECT_TRUE(has_dictionary(crashed.id));
  EXPECT_EQ(restart(), std::vector<std::string>{removed(crashed.id)});
  EXPECT_FALSE(has_dictionary(crashed.id));
  session->delete_operation(done.id);
  EXPECT_FALSE(has_dictionary(done.id));
}

// A deletion cut short after the key went (the dictionary already unreadable) is finished by
// the next start, or by deleting again; so is one whose file went too.
TEST_F(Recovery, DeletionCutShortIsFinished) {
  struct Case {
    const char* name;
    bool file_gone;
    bool by_restart;
  };
  for (const Case c :
       {Case{"key gone, next start", false, true}, Case{"key gone, second delete", false, false},
        Case{"key and file gone, next start", true, true},
        Case{"key and file gone, second delete", true, false}}) {
    SCOPED_TRACE(c.name);
    const Crashed op = crash_at(Step::registered);
    journal.discard(op.id);
    Json index = internals(*session)._index();
    index["pending"] = Json::array();
    index["deleting"] = Json::array({op.id});
    internals(*session)._write_index(index);
    vault->remove(op.id);
    if (c.file_gone) fs::remove(journal.dictionaries().file_for(op.id));
    if (c.by_restart) {
      EXPECT_EQ(restart(),
                std::vector<std::string>{op.id + ": прерванное удаление операции завершено."});
    } else {
      session->delete_operation(op.id);
    }
    EXPECT_FALSE(fs::exists(journal.dictionaries().file_for(op.id)));
    EXPECT_FALSE(registered(op.id));
    EXPECT_TRUE(index_list(internals(*session)._index(), "deleting").empty());
    EXPECT_TRUE(restart().empty());
  }
  // The number of an operation whose file is still there is never given again.
  const Crashed op = crash_at(Step::registered);
  vault->remove(op.id);
  Json index = internals(*session)._index();
  index["next"] = 1;
  internals(*session)._write_index(index);
  EXPECT_NE(internals(*session)._next_operation(), op.id);
}

// Whatever happens, the audit log carries no value, file name or path.
TEST_F(Recovery, AuditLogNeverCarriesValuesNamesOrPaths) {
  const Crashed a = crash_at(Step::registered);
  const Crashed b = crash_at(Step::dictionary_stored);
  restart();
  session->delete_operation(a.id);
  session->delete_operation(b.id);
  session->delete_operation("QZ-2025-000077");
  const std::string log = read_file(root / "app.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  for (const std::string& secret :
       {std::string("Иванов"), std::string("PERSON"), std::string("Договор"), std::string("Копии"),
        std::string(".txt"), std::string("/"), dir.path().string()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// ---- the command line over the real store ----

struct Cli : ::testing::Test {
  TempDir dir;
  ProcessResult cli(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--data-dir", (dir / "data").string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(CLI_PATH, all, "");
  }
};

TEST_F(Cli, MemoryVaultNeedsNoSecretService) {
  const ProcessResult r = cli({"--memory-vault", "operations"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(cli({"--memory-vault", "details"}).exit_code, 2);
}

TEST_F(Cli, OperationsDetailsDelete) {
  if (!test_support::private_secret_service())
    GTEST_SKIP() << "run under scripts/with-secret-service";
  std::string id;
  {
    Session s(open_vault(dir / "data"), dir / "data");
    id = internals(s)._next_operation();
    internals(s)._store(id, {payload("Акт.txt", "[[ORG_001]]", "ООО «Ромашка»")});
    internals(s)._remember(id, 1, 1);
  }
  ProcessResult r = cli({"operations"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json list = Json::parse(r.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), id);
  r = cli({"details", id});
  EXPECT_EQ(r.out,
            "{\"files\": [{\"name\": \"Акт.txt\", \"kind\": \"txt\", \"output_name\": "
            "\"Акт.txt__обезличено\"}], \"aliases\": [{\"token\": \"[[ORG_001]]\", \"value\": "
            "\"ООО «Ромашка»\"}]}\n");
  EXPECT_EQ(Json::parse(cli({"details", id, "--no-aliases"}).out).at("aliases"), Json::array());
  r = cli({"delete", id});
  EXPECT_EQ(r.out, "{\"deleted\": \"" + id + "\"}\n");
  EXPECT_EQ(cli({"operations"}).out, "[]\n");
  r = cli({"details", id});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: vault-missing: Словарь операции не найден\n");
}

// ---- the real Secret Service ----

constexpr const char* kOriginal =
    "Договор подписал Иванов Иван Иванович, ИНН 7707083893, телефон +7 912 000-11-22.\n";

// Forwards to a store and ends the process right after one account is removed or stored, as
// a crash or a kill at that moment would.
class DyingVault : public Vault {
 public:
  DyingVault(std::shared_ptr<Vault> inner, std::string call, std::string account)
      : inner_(std::move(inner)), call_(std::move(call)), account_(std::move(account)) {}
  void put(const std::string& account, const Bytes& secret) override {
    inner_->put(account, secret);
    if (call_ == "put" && account.starts_with(account_)) ::raise(SIGKILL);
  }
  Bytes get(const std::string& account) override { return inner_->get(account); }
  void remove(const std::string& account) override {
    inner_->remove(account);
    if (call_ == "remove" && account == account_) ::raise(SIGKILL);
  }

 private:
  std::shared_ptr<Vault> inner_;
  std::string call_, account_;
};

std::shared_ptr<SecretServiceVault> real_store(const std::string& service) {
  auto v = std::make_shared<SecretServiceVault>();
  v->service = service;
  return v;
}

// One copy of a small contract through the session; the operation's id and the copy.
BuildResult build_contract(Session& session, const fs::path& dir) {
  const fs::path input = dir / "in" / "Договор.txt";
  if (!fs::exists(input)) write_file(input, kOriginal);
  session.add_paths({input});
  session.analyze();
  BuildResult r = session.build_copy(dir / "out", [](const auto&) { return true; });
  session.sources.clear();
  session.findings.clear();
  return r;
}

// What a child process started by the tests below does (never run on its own): with the
// store, data folder and scratch folder it is given, it builds, deletes or adds rules.
TEST(RealStoreChild, Act) {
  const char* act = std::getenv("ANONYMIZER_TEST_CHILD");
  if (!act) GTEST_SKIP() << "started by the RealStore tests";
  const std::string what = act;
  const fs::path dir = std::getenv("ANONYMIZER_TEST_DIR");
  const std::string service = std::getenv("ANONYMIZER_TEST_SERVICE");
  const std::string id = std::getenv("ANONYMIZER_TEST_ID");
  std::shared_ptr<Vault> store = real_store(service);
  if (what == "build-and-die") store = std::make_shared<DyingVault>(store, "put", "QZ-");
  if (what == "delete-and-die") store = std::make_shared<DyingVault>(store, "remove", id);
  Session session(store, dir / "data");
  if (what == "build-and-die") build_contract(session, dir);
  if (what == "delete-and-die") session.delete_operation(id);
  if (what.starts_with("rules:")) {
    for (int i = 0; i < 20; ++i) {
      session.change_exclusion_rules({utf8_to_u32(what + "-" + std::to_string(i))}, {});
    }
  }
}

struct RealStore : ::testing::Test {
  void SetUp() override {
    if (!test_support::private_secret_service()) {
      GTEST_SKIP() << "run under scripts/with-secret-service";
    }
    std::random_device rd;
    service = "local.anonymizer.test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  }
  void TearDown() override {
    if (service.empty()) return;
    // Whatever a test left under its private service name goes with it.
    run_process(*find_program("secret-tool"), {"clear", "service", service}, "");
  }
  // This test program again, as a second process doing `act`; its exit code (minus the
  // signal number when killed).
  ProcessResult child(const std::string& act, const std::string& id = "-") {
    ProcessOptions options;
    options.environment = current_environment();
    options.environment->push_back("ANONYMIZER_TEST_CHILD=" + act);
    options.environment->push_back("ANONYMIZER_TEST_DIR=" + dir.path().string());
    options.environment->push_back("ANONYMIZER_TEST_SERVICE=" + service);
    options.environment->push_back("ANONYMIZER_TEST_ID=" + id);
    options.timeout = std::chrono::seconds(120);
    return run_process(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=RealStoreChild.Act"},
                       "", options);
  }
  std::string lookup(const std::string& account) {
    return run_process(*find_program("secret-tool"),
                       {"lookup", "service", service, "account", account}, "")
        .out;
  }
  std::unique_ptr<Session> open() { return std::make_unique<Session>(real_store(service), root); }
  bool registered(Session& s, const std::string& id) {
    return is_committed(internals(s)._index(), id);
  }

  TempDir dir;
  fs::path root = dir / "data";
  fs::path restored = dir / "restored";
  std::string service;
};

// The previous version kept a dictionary in parts of 8000 Base64 characters, the account
// holding "parts:{n}:{sha256}". Such an operation still shows and restores, and its deletion
// takes every part.
TEST_F(RealStore, DictionaryInPartsOfThePreviousVersionRestores) {
  auto session = open();
  const BuildResult built = build_contract(*session, dir.path());
  const std::string& id = built.operation_id;
  SealedDictionaries dictionaries(session->vault, root);
  const Bytes dump = dictionaries.get(id);
  dictionaries.remove(id);
  // Written as the previous version wrote it, through secret-tool.
  const std::string text = base64_encode(dump);
  const size_t parts = (text.size() + 7999) / 8000;
  const auto store = [&](const std::string& account, const std::string& value) {
    ASSERT_EQ(run_process(*find_program("secret-tool"),
                          {"store", "--label=x", "service", service, "account", account}, value)
                  .exit_code,
              0);
  };
  for (size_t k = 1; k <= parts; ++k)
    store(id + "#part-" + std::to_string(k), text.substr((k - 1) * 8000, 8000));
  store(id, "parts:" + std::to_string(parts) + ":" + sha256_hex(dump));
  ASSERT_FALSE(fs::exists(dictionaries.file_for(id)));

  EXPECT_EQ(session->operation_details(id).at("files")[0].at("name"), "Договор.txt");
  const RestoreResult r = session->restore(id, built.outputs.at(0), restored, true);
  ASSERT_TRUE(r.path);
  EXPECT_EQ(read_file(*r.path), kOriginal);
  session->delete_operation(id);
  EXPECT_TRUE(lookup(id).empty());
  for (size_t k = 1; k <= parts; ++k)
    EXPECT_TRUE(lookup(id + "#part-" + std::to_string(k)).empty()) << k;
}

// A delete killed right after the key went: deleting again, or the next start, removes what
// is left, and the id is not given again.
TEST_F(RealStore, DeleteKilledHalfWayAndRepeated) {
  auto session = open();
  const std::string a = build_contract(*session, dir.path()).operation_id;
  const std::string b = build_contract(*session, dir.path()).operation_id;
  SealedDictionaries dictionaries(session->vault, root);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(child("delete-and-die", id).exit_code, -SIGKILL);
    EXPECT_TRUE(lookup(id).empty());
    EXPECT_TRUE(fs::exists(dictionaries.file_for(id)));
    EXPECT_TRUE(registered(*session, id));
  }
  session->delete_operation(a);  // the session opened before the kill deletes again
  EXPECT_FALSE(fs::exists(dictionaries.file_for(a)));
  EXPECT_FALSE(registered(*session, a));
  session = open();  // the next start finishes the other
  EXPECT_EQ(session->recovery_messages,
            std::vector<std::string>{b + ": прерванное удаление операции завершено."});
  EXPECT_FALSE(fs::exists(dictionaries.file_for(b)));
  EXPECT_TRUE(session->operations().empty());
  EXPECT_EQ(fs::exists(root / "dictionaries") ? listing(root / "dictionaries").size() : 0u, 0u);
  const std::string next = build_contract(*session, dir.path()).operation_id;
  EXPECT_NE(next, a);
  EXPECT_NE(next, b);
}

// With the collection locked, recovery, deletion, details and restoration stop with the
// store's message and change nothing; unlocked, each goes through.
TEST_F(RealStore, LockedCollectionDuringRecoveryDeleteAndRestore) {
  auto session = open();
  const BuildResult done = build_contract(*session, dir.path());
  session.reset();
  EXPECT_EQ(child("build-and-die").exit_code, -SIGKILL);  // a build killed once its key is kept
  const std::string index = read_file(root / "index.json");
  const std::string crashed = index_list(Json::parse(index), "pending").at(0);
  const std::string kLocked =
      "vault-locked: Хранилище секретов Linux заблокировано. Разблокируйте его и повторите: "
      "пока оно заблокировано, ничего не изменено.";
  {
    test_support::LockedKeyring locked;
    session = open();
    EXPECT_EQ(session->recovery_messages, std::vector<std::string>{failed(crashed)});
    EXPECT_EQ(code_of([&] { session->delete_operation(done.operation_id); }), kLocked);
    EXPECT_EQ(code_of([&] { session->operation_details(done.operation_id); }), kLocked);
    EXPECT_EQ(
        code_of([&] { session->restore(done.operation_id, done.outputs.at(0), restored, true); }),
        kLocked);
    EXPECT_EQ(read_file(root / "index.json"), index);
    EXPECT_FALSE(fs::exists(restored) && !fs::is_empty(restored));
  }
  EXPECT_FALSE(lookup(crashed).empty());
  EXPECT_FALSE(lookup("pending:" + crashed).empty());
  session = open();
  EXPECT_EQ(session->recovery_messages, std::vector<std::string>{removed(crashed)});
  EXPECT_TRUE(lookup(crashed).empty());
  EXPECT_FALSE(fs::exists(SealedDictionaries(session->vault, root).file_for(crashed)));
  const RestoreResult r = session->restore(done.operation_id, done.outputs.at(0), restored, true);
  ASSERT_TRUE(r.path);
  EXPECT_EQ(read_file(*r.path), kOriginal);
  session->delete_operation(done.operation_id);
  EXPECT_TRUE(lookup(done.operation_id).empty());
}

// Two instances adding exclusion rules at the same time keep every rule of both.
TEST_F(RealStore, TwoProcessesAddingRulesKeepEveryRule) {
  fs::create_directories(root);
  auto a = std::async(std::launch::async, [&] { return child("rules:a"); });
  auto b = std::async(std::launch::async, [&] { return child("rules:b"); });
  const ProcessResult ra = a.get();
  const ProcessResult rb = b.get();
  ASSERT_EQ(ra.exit_code, 0) << ra.out.substr(0, 2000);
  ASSERT_EQ(rb.exit_code, 0) << rb.out.substr(0, 2000);
  auto session = open();
  const ExclusionRules rules = session->exclusion_rules();
  EXPECT_EQ(rules.size(), 40u);
  for (const char* tag : {"rules:a-", "rules:b-"}) {
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(rules.contains(utf8_to_u32(tag + std::to_string(i)))) << tag << i;
  }
}

}  // namespace
}  // namespace anonymizer
