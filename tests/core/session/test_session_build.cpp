// Building operations end to end: copies in the source's own encoding, the dictionary in the
// store, the registry, and nothing left behind by a refusal, a failure, a cancellation or a
// crash.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/dictionary.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "docx_support.hpp"
#include "faulty_vault.hpp"
#include "file_vault.hpp"
#include "session_internals.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::FaultyVault;
using test_support::FileVault;
using test_support::listing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::code_of;

// How the Linux store fails a write and a deletion.
const Fault kWriteFails =
    Fault::error("vault-write", "Не удалось сохранить словарь в хранилище Linux");
const Fault kDeleteFails =
    Fault::error("vault-delete", "Не удалось удалить словарь из хранилища Linux");

// Occurs in both kTxt and kCsv, which lets a test check that one value gets one token across
// files.
const std::u32string kPerson = U"Иванов Иван Иванович";
// Three lines, each closed by CRLF. The Cyrillic fits cp1251, so the same text can be encoded as
// cp1251 or UTF-16, and the phone number is the one in the first data row of kCsv.
const std::string kTxt =
    "Договор с Иванов Иван Иванович.\r\nТелефон: +7 999 123-45-67\r\nИНН 7707083893\r\n";
// The BOM, the semicolon delimiter, the CRLF and the amount written as "2 500,50" are all details
// a copy has to carry over unchanged. The comma in that amount must not be taken for a delimiter.
const std::string kCsv =
    "\xEF\xBB\xBFФИО;Телефон;Сумма\r\nИванов Иван Иванович;+7 999 123-45-67;1000\r\n"
    "Петров Пётр Петрович;+7 912 000-11-22;2 500,50\r\n";

// A fresh data folder, output folder and in-memory vault for each test. The members depend on
// their order: root and out are built from dir, so dir has to be declared first. Tests that need
// another folder reassign root or out and then call open() again.
struct BuildTest : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "local.anonymizer";
  fs::path out = dir / "Копии";
  std::shared_ptr<Vault> vault = std::make_shared<MemoryVault>();
  std::unique_ptr<Session> session;

  // Replaces the session with a new one on the current root. Without an argument the vault is
  // kept, so the call acts as a restart of the program over the same keys and files. References
  // and pointers into the old session are dead afterwards.
  void open(std::shared_ptr<Vault> v = nullptr) {
    if (v) vault = std::move(v);
    session = std::make_unique<Session>(vault, root);
  }
  void SetUp() override { open(); }

  // Writes the bytes under dir/in and registers the file. The reference points into the session,
  // so it must not be used after open() or clear().
  Source& add(const std::string& name, const std::string& bytes) {
    session->add_paths({write_file(dir / "in" / name, bytes)});
    return session->sources.back();
  }
  // The two files of the round trip: a cp1251 text with CRLF and a UTF-8 CSV with BOM.
  void add_pair() {
    // Goes through code points so that the file on disk really holds cp1251 bytes, not the UTF-8
    // of this source file.
    add("Договор.txt", encode_text(utf8_to_u32(kTxt), "cp1251"));
    add("Клиенты.csv", kCsv);
    session->analyze();
  }
  // Gives the first finding with exactly this surface; an empty file_id accepts a match from any
  // file. The pointer leads into session->findings and is good only until that list changes;
  // nullptr means the value was not found.
  Finding* finding(std::u32string_view surface, const std::string& file_id = {}) {
    for (Finding& f : session->findings) {
      if (f.surface == surface && (file_id.empty() || f.file_id == file_id)) return &f;
    }
    return nullptr;
  }

  // Nothing of the operation remains but its consumed number.
  void expect_nothing_left(const std::string& id, const std::vector<std::string>& before = {}) {
    EXPECT_EQ(listing(out), before);
    const Json index = internals(*session)._index();
    EXPECT_EQ(index_list(index, "pending"), std::vector<std::string>{});
    EXPECT_EQ(index_list(index, "rollback"), std::vector<std::string>{});
    EXPECT_EQ(index.at("operations").size(), 0u);
    EXPECT_EQ(index.at("next").get<int>(), 2);
    // code_of gives the code followed by the message; the 13 characters kept are exactly the
    // length of "vault-missing".
    EXPECT_EQ(code_of([&] { vault->get(id); }).substr(0, 13), "vault-missing");
    EXPECT_EQ(code_of([&] { vault->get("pending:" + id); }).substr(0, 13), "vault-missing");
    EXPECT_FALSE(fs::exists(SealedDictionaries(vault, root).file_for(id)));
  }

  // The number a fresh data folder hands out first. The year is taken in UTC, as the expected id
  // has to match the one the session forms.
  std::string first_id() { return format_operation_id(utc_year(), 1); }
};

// A source whose name nearly fills the 255 bytes a file name may have still gets its copy and
// its restored file: the names the program makes are cut between characters.
TEST_F(BuildTest, LongNamesAreCutToFit) {
  std::string stem;
  // Each "Д" takes two bytes in UTF-8, so the loop stops at 118 letters, 236 bytes. With ".txt"
  // the source name is 240 bytes and still legal, but "__обезличено" adds 22 more: 262 bytes, over
  // the limit even before the operation id is put in front.
  while (stem.size() < 236)
    stem += "Д";
  add(stem + ".txt", kTxt);
  session->analyze();
  const BuildResult result = session->build_copy(
      out, [](const auto&) { return true; }, {}, {},
      /*operation_names=*/true);
  ASSERT_EQ(result.outputs.size(), 1u);
  const std::string name = result.outputs[0].filename().string();
  EXPECT_LE(name.size(), 255u);
  // A cut at an arbitrary byte could split a two-byte letter and leave a name that is not valid
  // UTF-8.
  EXPECT_TRUE(is_valid_utf8(name));
  // The cut has to fall on the stem: the marker and the extension survive whole.
  EXPECT_TRUE(name.ends_with("__обезличено.txt")) << name;
  const RestoreResult restored =
      session->restore(result.operation_id, result.outputs[0], dir / "restored");
  ASSERT_TRUE(restored.path);
  const std::string restored_name = restored.path->filename().string();
  EXPECT_LE(restored_name.size(), 255u);
  EXPECT_TRUE(is_valid_utf8(restored_name));
  EXPECT_EQ(read_file(*restored.path), kTxt);
}

// The data folder and all the program keeps in it are the user's alone; copies and restored
// files get one mode, the one any new file of the user gets, whatever their format.
TEST_F(BuildTest, DataFolderIsPrivateAndDocumentsShareOneMode) {
  add_pair();
  add("Письмо.docx",
      testing::package(testing::body(testing::para({"Директор Иванов Иван Иванович"}))));
  // add_pair() has already analyzed its two files; the document added since needs another pass
  // before the build.
  session->analyze();
  const BuildResult result = session->build_copy(out, [](const auto&) { return true; });
  ASSERT_EQ(result.outputs.size(), 3u);
  const auto mode = [](const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  };
  EXPECT_EQ(mode(root), fs::perms::owner_all);
  for (const char* name : {"app.log", "index.json", ".operation.lock"})
    EXPECT_EQ(mode(root / name), fs::perms::owner_read | fs::perms::owner_write) << name;

  // The exact mode depends on the umask of whoever runs the tests, so the first copy serves as the
  // reference and only the owner's right to read is fixed.
  const fs::perms document = mode(result.outputs[0]);
  EXPECT_EQ(document & fs::perms::owner_read, fs::perms::owner_read);
  for (const fs::path& copy : result.outputs)
    EXPECT_EQ(mode(copy), document) << copy;
  // Outputs follow the order in which sources were added, so 0 is the text file and 2 the docx,
  // two formats whose restored files must agree on the mode.
  for (const fs::path& copy : {result.outputs[0], result.outputs[2]}) {
    const RestoreResult restored = session->restore(result.operation_id, copy, dir / "restored");
    ASSERT_TRUE(restored.path);
    EXPECT_EQ(mode(*restored.path), document) << *restored.path;
  }
}

// Windows "Unicode" text is UTF-16 with its mark: it is read as such, its values are found,
// and the copy is written back in the same byte order with the mark, then restores exactly.
TEST_F(BuildTest, Utf16TextIsAnonymizedAndWrittenBackInUtf16) {
  for (const char* encoding : {"utf-16-le", "utf-16-be"}) {
    SCOPED_TRACE(encoding);
    // Drops the source of the previous pass, so that each build has exactly one output. The output
    // folder is shared, and the encoding in the file name keeps the two copies apart.
    session->clear();
    const Bytes original = encode_text(utf8_to_u32(kTxt), encoding);
    add(std::string("Договор ") + encoding + ".txt", original);
    EXPECT_EQ(session->sources.back().encoding, encoding);
    session->analyze();
    ASSERT_NE(finding(U"7707083893"), nullptr);
    // The token is copied out as a string, so the later checks do not depend on the finding
    // staying where it is.
    const std::string inn = finding(U"7707083893")->token;
    const BuildResult result = session->build_copy(out, [](const auto&) { return true; });
    ASSERT_EQ(result.outputs.size(), 1u);
    const Bytes copy = read_file(result.outputs[0]);
    EXPECT_NE(copy, original);
    // The search is done on decoded text: in UTF-16 each digit takes two bytes, so looking for the
    // plain digits in the raw copy would find nothing even if the number were still there.
    const DecodedText decoded = decode_bytes(copy);
    EXPECT_EQ(decoded.encoding, encoding);
    EXPECT_EQ(decoded.text.find(U"7707083893"), std::u32string::npos);
    EXPECT_NE(decoded.text.find(utf8_to_u32(inn)), std::u32string::npos);

    const RestoreResult restored =
        session->restore(result.operation_id, result.outputs[0], dir / "restored");
    ASSERT_TRUE(restored.path);
    EXPECT_EQ(read_file(*restored.path), original);
  }
}

TEST_F(BuildTest, CopiesKeepEncodingLineEndingsAndDelimiterAndTheStoreHoldsTheDictionary) {
  // Where a private Secret Service is available the test runs against the real Linux store,
  // otherwise against the in-memory vault from SetUp.
  if (test_support::private_secret_service()) open(std::make_shared<SecretServiceVault>());
  add_pair();
  ASSERT_NE(finding(kPerson, "file-1"), nullptr);
  ASSERT_NE(finding(kPerson, "file-2"), nullptr);
  const std::string token = finding(kPerson, "file-1")->token;
  EXPECT_EQ(finding(kPerson, "file-2")->token, token);  // one value, one token, across files
  const std::string phone = finding(U"+7 999 123-45-67", "file-2")->token;
  const std::string inn = finding(U"7707083893")->token;

  std::vector<std::vector<RemainingItem>> reviews;
  // The callback gets what the second scan still finds in the copies and decides whether the build
  // goes on. The lists are copied, since they are looked at after the build has returned.
  const BuildResult result = session->build_copy(out, [&](const auto& items) {
    reviews.push_back(items);
    return true;
  });
  // The first number of this data folder, unless the real store already holds it from another.
  const std::string id = result.operation_id;
  if (!test_support::private_secret_service()) {
    EXPECT_EQ(id, first_id());
  }
  ASSERT_EQ(result.outputs.size(), 2u);
  // Output paths come back resolved, so the expected ones are built from the canonical folder.
  // canonical() needs the folder to exist, which it does only once the build has made it.
  EXPECT_EQ(result.outputs[0], fs::canonical(out) / "Договор__обезличено.txt");
  EXPECT_EQ(result.outputs[1], fs::canonical(out) / "Клиенты__обезличено.csv");
  // One review for the whole operation, not one per file, and with everything selected it has
  // nothing to show.
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].size(), 0u);

  // Everything but the selected values is as it was, byte for byte, in the source's encoding.
  const std::string phone_txt = finding(U"+7 999 123-45-67", "file-1")->token;
  EXPECT_EQ(read_file(result.outputs[0]),
            encode_text(utf8_to_u32("Договор с " + token + ".\r\nТелефон: " + phone_txt +
                                    "\r\nИНН " + inn + "\r\n"),
                        "cp1251"));
  // The BOM, the header and both amounts pass through untouched; only the names and phones turn
  // into tokens.
  EXPECT_EQ(read_file(result.outputs[1]),
            "\xEF\xBB\xBFФИО;Телефон;Сумма\r\n" + token + ";" + phone + ";1000\r\n" +
                finding(U"Петров Пётр Петрович")->token + ";" +
                finding(U"+7 912 000-11-22")->token + ";2 500,50\r\n");

  // Registered, stored, and nothing of the work left behind.
  const Json index = internals(*session)._index();
  ASSERT_EQ(index.at("operations").size(), 1u);
  EXPECT_EQ(index.at("operations")[0].at("id"), id);
  EXPECT_EQ(index.at("operations")[0].at("files"), 2);
  EXPECT_EQ(index_list(index, "pending"), std::vector<std::string>{});
  EXPECT_EQ(listing(out),
            (std::vector<std::string>{"Договор__обезличено.txt", "Клиенты__обезличено.csv"}));
  EXPECT_EQ(code_of([&] { vault->get("pending:" + id); }).substr(0, 13), "vault-missing");
  // Opens the sealed dictionary with the key from the vault, which proves that the two stored
  // parts belong together.
  Database db = load_db(SealedDictionaries(vault, root).get(id));
  // Cells are named as in a spreadsheet and the header counts as row 1, so A2 is the person in the
  // first data row.
  const auto rows = db.query(
      "SELECT original, anonymized FROM occurrences WHERE file_name = 'Клиенты.csv' AND cell = "
      "'A2'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], u32_to_utf8(kPerson));
  EXPECT_EQ(rows[0][1], token);
  const auto alias = db.query("SELECT surface FROM aliases WHERE token = ?", {token});
  ASSERT_EQ(alias.size(), 1u);
  EXPECT_EQ(alias[0][0], u32_to_utf8(kPerson));
  const Json details = session->operation_details(id);
  EXPECT_EQ(details.at("files")[0].at("output_name"), "Договор__обезличено.txt");
  // The CRLF that ends the text does not open a fourth line.
  EXPECT_EQ(details.at("files")[0].at("lines"), 3);
  // The header and two data rows, three cells each; "2 500,50" stays one cell.
  EXPECT_EQ(details.at("files")[1].at("row_widths"), Json::parse("[3, 3, 3]"));
  // The log entry names the operation and the action, with a dash in the fields that do not apply
  // to the operation as a whole.
  EXPECT_NE(read_file(root / "app.log")
                .find("operation_id=" + id +
                      " file_id=- sheet=- cell=- "
                      "entity_type=- action=copy confidence=-"),
            std::string::npos);
  // The real store outlives the temporary folder, so the key has to be removed by hand.
  if (test_support::private_secret_service()) session->delete_operation(id);
}

TEST_F(BuildTest, ResultTextIsTheReviewSummaryThenTheRescanSummary) {
  add("Письмо.txt", "Пишите на ivanov@example.ru и petrov@example.ru\n");
  session->analyze();
  Finding* kept = finding(U"petrov@example.ru");
  ASSERT_NE(kept, nullptr);
  // The address is left in the copy on purpose, which gives the second scan exactly one thing to
  // find.
  session->set_selected(kept->id, false);
  std::vector<RemainingItem> seen;
  const BuildResult result = session->build_copy(out, [&](const auto& items) {
    seen = items;
    return true;
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].entity_type, "EMAIL");
  EXPECT_EQ(seen[0].surface, U"petrov@example.ru");
  // Marks the item as left in by the user's own choice rather than overlooked; the third line of
  // the summary counts these.
  EXPECT_TRUE(seen[0].excluded);
  EXPECT_EQ(seen[0].file_name, "Письмо.txt");
  // Of the two addresses one became a token and no longer counts, so one candidate remains, and
  // that same one is counted again as the user's choice.
  EXPECT_EQ(result.summary, session->summary() +
                                "\n\nПовторный скан копии: осталось кандидатов — 1.\n"
                                "Из них оставлено выбором пользователя — 1.\n"
                                "Низкая уверенность — 0.\n"
                                "Непроверенные части документа — 0.\n"
                                "Автоматическая проверка не гарантирует обнаружение всех "
                                "чувствительных данных.");
}

// Findings placed by hand on a text, to pin the overlap rule exactly.
Finding manual_finding(const Source& s, size_t start, size_t end, std::string id) {
  // The token stays empty until assign_tokens() runs, and selected keeps its default, which the
  // tests rely on to have the fragment replaced. The fixed cell "line-1" makes this usable only
  // for fragments on the first line.
  Finding f;
  f.id = std::move(id);
  f.entity_type = "CUSTOM";
  // Offsets count code points, not bytes, and end is exclusive.
  f.surface = s.text->substr(start, end - start);
  f.norm = f.surface;
  f.file_id = s.file_id;
  f.file_name = s.name;
  f.cell = "line-1";
  f.start = start;
  f.end = end;
  return f;
}

TEST_F(BuildTest, TouchingSelectionsAreAcceptedOverlappingOnesRefusedBeforeAnythingIsWritten) {
  const Source& s = add("Заметка.txt", "АльфаБетаГамма\n");
  // "Альфа" is [0, 5) and "Бета" is [5, 9): they share a border but no character, so both are
  // replaced and "Гамма" stays.
  session->findings = {manual_finding(s, 0, 5, "f9001"), manual_finding(s, 5, 9, "f9002")};
  session->assign_tokens();
  const BuildResult ok = session->build_copy(out, [](const auto&) { return true; });
  EXPECT_EQ(read_file(ok.outputs[0]), "[[CUSTOM_001]][[CUSTOM_002]]Гамма\n");

  // [8, 12) takes in the last letter of "Бета", which f9002 already covers, so the two overlap by
  // one character.
  session->findings.push_back(manual_finding(s, 8, 12, "f9003"));
  session->assign_tokens();
  // Taken after the successful build. If the index is equal afterwards, the refused build has not
  // even consumed a number.
  const Json before = internals(*session)._index();
  EXPECT_EQ(code_of([&] { session->build_copy(dir / "другая", [](const auto&) { return true; }); }),
            "overlapping-selection: Выбраны пересекающиеся фрагменты. Оставьте один вариант "
            "замены в этом месте.");
  EXPECT_FALSE(fs::exists(dir / "другая"));
  EXPECT_EQ(internals(*session)._index(), before);
}

TEST_F(BuildTest, PreconditionsComeInOrder) {
  EXPECT_EQ(code_of([&] { session->build_copy(out); }), "empty: Сначала добавьте файлы");
  add("Заметка.txt", "Текст\n");
  // Set by hand on a plain text file: the unreviewed flag alone is enough to stop the build, with
  // no analysis done and no review callback given.
  session->sources.back().ocr_info = Json{{"pages", 1}, {"reviewed", false}};
  EXPECT_EQ(code_of([&] { session->build_copy(out); }),
            "ocr-review: Проверьте распознанные сканы: Предпросмотр файлов → Проверить "
            "распознавание.");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(BuildTest, AFailingDictionaryWriteLeavesOnlyTheConsumedNumber) {
  // Dictionaries (accounts that are operation ids) cannot be written; journals can.
  auto failing = std::make_shared<FaultyVault>();
  failing->fail_prefix(FaultyVault::Call::put, "QZ-", kWriteFails);
  // The vault has to be in place before add_pair(), since open() starts a session with no sources.
  open(failing);
  add_pair();
  EXPECT_EQ(code_of([&] { session->build_copy(out, [](const auto&) { return true; }); }),
            "vault-write: Не удалось сохранить словарь в хранилище Linux");
  expect_nothing_left(first_id());
}

TEST_F(BuildTest, AJournalThatCannotBeWrittenLeavesNoStagingFolder) {
  auto failing = std::make_shared<FaultyVault>();
  // Here the dictionary could be stored, but the build never gets that far: the journal comes
  // first, and without it no work may be left on disk. The number is consumed all the same.
  failing->fail_prefix(FaultyVault::Call::put, "pending:", kWriteFails);
  open(failing);
  add_pair();
  EXPECT_EQ(code_of([&] { session->build_copy(out, [](const auto&) { return true; }); }),
            "vault-write: Не удалось сохранить словарь в хранилище Linux");
  expect_nothing_left(first_id());
}

TEST_F(BuildTest, ARollbackThatFailsLeavesTheIdForRecovery) {
  auto failing = std::make_shared<FaultyVault>();
  failing->fail_prefix(FaultyVault::Call::put, "QZ-", kWriteFails);
  // The failed write starts a rollback, and the rollback then fails on removing the same account.
  // The caller is told of the second failure, because it is the one that leaves something behind.
  failing->fail_prefix(FaultyVault::Call::remove, "QZ-", kDeleteFails);
  open(failing);
  add_pair();
  const std::string id = first_id();
  EXPECT_EQ(code_of([&] { session->build_copy(out, [](const auto&) { return true; }); }),
            "rollback-failed: Не удалось убрать незавершённую операцию " + id +
                ". Очистка будет повторена при следующем запуске.");
  // The id staying in pending is what lets the next start find the operation and finish the
  // cleanup.
  EXPECT_EQ(index_list(internals(*session)._index(), "pending"), std::vector<std::string>{id});

  failing->heal();
  // The next start of the program, after this one has ended.
  OperationJournal journal(vault, root);
  // The journal carries the pid of this test, which is still running. A dead pid makes the
  // operation look like one whose process has ended, so that recovery may take it over.
  Json pending = journal.read(id);
  pending["pid"] = test_support::dead_pid();
  journal.write(id, pending);
  // Keeps the same vault, now healed, so the new session sees the journal and whatever the failed
  // rollback left.
  open();
  EXPECT_EQ(session->recovery_messages,
            std::vector<std::string>{id + ": временные данные прерванной операции удалены. "
                                          "Незавершённые копии и словарь удалены."});
  expect_nothing_left(id);
}

TEST_F(BuildTest, RefusedReviewAndCancellationAtEachPointLeaveNothing) {
  add_pair();
  EXPECT_EQ(code_of([&] { session->build_copy(out, [](const auto&) { return false; }); }),
            "review-cancelled: Создание копии отменено. Проверьте оставшиеся значения в разделе "
            "«Что изменить».");
  expect_nothing_left(first_id());

  // The build asks once per source and once after the review.
  for (int stop_at = 1; stop_at <= 3; ++stop_at) {
    SCOPED_TRACE(stop_at);
    // A new data folder for each pass starts the numbering at 1 again, which first_id() and the
    // check on next depend on.
    TempDir scratch;
    root = scratch / "data";
    open();
    add_pair();
    int calls = 0;
    EXPECT_EQ(code_of([&] {
                // True on exactly one call. With two sources, 1 and 2 stop the build at a source
                // and 3 stops it after the review has already been accepted.
                session->build_copy(
                    out, [](const auto&) { return true; }, {}, [&] { return ++calls == stop_at; });
              }),
              "cancelled: Операция отменена");
    expect_nothing_left(first_id());
  }
}

TEST_F(BuildTest, OutputNamesAreUniqueWithoutRegardToCaseAndMayCarryTheOperationId) {
  // On Linux this name and the one the build wants could live side by side, but on a file system
  // that ignores case they would be one file. The build has to treat the name as taken and move on
  // to "(2)".
  write_file(out / "ДОГОВОР__обезличено.TXT", "чужой файл");
  add("Договор.txt", "Иванов Иван Иванович\n");
  session->analyze();
  const BuildResult first = session->build_copy(out, [](const auto&) { return true; });
  EXPECT_EQ(first.outputs.at(0).filename(), "Договор__обезличено (2).txt");
  EXPECT_EQ(read_file(out / "ДОГОВОР__обезличено.TXT"), "чужой файл");
  // The id in front makes the name unique by itself, so no counter is added although both earlier
  // files are still there.
  const BuildResult second = session->build_copy(
      out, [](const auto&) { return true; }, {}, {},
      /*operation_names=*/true);
  EXPECT_EQ(second.outputs.at(0).filename(),
            format_operation_id(utc_year(), 2) + "__Договор__обезличено.txt");
}

TEST_F(BuildTest, FactorMultipliesChosenCsvNumbersButNeverProtectedCells) {
  add("Суммы.csv",
      "Клиент;Сумма;Примечание\nИванов Иван Иванович;1000;a\nПетров Пётр Петрович;2 500,50;b\n"
      "ООО Ромашка;1e3;c\n");
  session->analyze();
  // A column is given as sheet and zero-based index, and a CSV has an empty sheet name. Index 2 is
  // the note column, which holds no numbers.
  EXPECT_EQ(code_of([&] {
              session->set_numeric_factor("file-1", {{"", 2}}, U"1,5");
            }),
            "factor-column: Выбрана недоступная числовая колонка.");
  EXPECT_EQ(code_of([&] {
              session->set_numeric_factor("file-1", {{"", 1}}, U"0");
            }).substr(0, 6),
            "factor");
  EXPECT_TRUE(session->numeric_factors.empty());
  session->set_numeric_factor("file-1", {{"", 1}}, U"1,5");
  // The factor is typed with a decimal comma and kept with a point, under file, sheet and column.
  EXPECT_EQ(session->numeric_factors.at({"file-1", "", 1}), "1.5");
  // An unselected finding of a hidden kind protects its number; an unselected date does not.
  const auto unselected = [&](const std::string& id, const std::string& kind,
                              const std::string& cell, std::u32string surface) {
    Finding f;
    f.id = id;
    f.entity_type = kind;
    f.surface = f.norm = surface;
    f.file_id = "file-1";
    f.file_name = "Суммы.csv";
    f.cell = cell;
    // The finding covers the whole cell: start keeps its default and end is the length of the
    // text.
    f.end = surface.size();
    f.selected = false;
    session->findings.push_back(f);
  };
  // Both numbers are in the chosen column: B2 is the first data row and B4 the third. The date
  // leaves 1000 open to the factor, while the account shields 1e3.
  unselected("f9998", "DATE", "B2", U"1000");
  unselected("f9999", "ACCOUNT", "B4", U"1e3");
  session->assign_tokens();
  const auto changes = session->numeric_changes(session->sources[0]);
  // 1000 × 1.5 = 1500 and 2500.50 × 1.5 = 3750.75; B4 is passed over. The result is written with a
  // decimal point and no thousands space, whatever the source used.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].cell, "B2");
  EXPECT_EQ(changes[0].new_text, U"1500");
  EXPECT_EQ(changes[1].new_text, U"3750.75");
  EXPECT_NE(session->summary().find("Чисел с коэффициентом: 2"), std::string::npos);

  const BuildResult result = session->build_copy(out, [](const auto&) { return true; });
  const std::string copy = read_file(result.outputs[0]);
  EXPECT_NE(copy.find(";1500;a\n"), std::string::npos);
  EXPECT_NE(copy.find(";3750.75;b\n"), std::string::npos);
  EXPECT_NE(copy.find(";1e3;c\n"), std::string::npos);
  Database db = load_db(SealedDictionaries(vault, root).get(result.operation_id));
  // Scaled numbers have no token of their own and are filed under the word 'coefficient'. The raw
  // spelling is kept beside the new value, since "2 500,50" could not be told from 3750.75 alone.
  const auto rows = db.query(
      "SELECT cell, original, anonymized, original_raw, value_type FROM occurrences WHERE token = "
      "'coefficient' ORDER BY cell");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Database::Row{"B2", "1000", "1500", "1000", "number"}));
  EXPECT_EQ(rows[1], (Database::Row{"B3", "2 500,50", "3750.75", "2 500,50", "number"}));
  // Parsing both sides as plain nlohmann::json leaves the order of the keys out of the comparison.
  const Json file = session->operation_details(result.operation_id).at("files")[0];
  EXPECT_EQ(nlohmann::json::parse(file.at("numeric_scaling").dump()),
            nlohmann::json::parse(R"([{"sheet": "", "cell": "B2", "factor": "1.5"},
                            {"sheet": "", "cell": "B3", "factor": "1.5"}])"));
  EXPECT_EQ(file.at("financial")[0].at("value"), "1500");

  // A value selected inside a money column would change it: the copy is refused.
  session->set_selected("f9999", true);
  EXPECT_EQ(code_of([&] { session->build_copy(dir / "ещё", [](const auto&) { return true; }); }),
            "financial: Проверка копии не пройдена");
  EXPECT_EQ(listing(dir / "ещё"), std::vector<std::string>{});

  // An empty list of columns removes the file's factors, and the factor text is then not looked
  // at.
  session->set_numeric_factor("file-1", {}, U"");
  EXPECT_TRUE(session->numeric_factors.empty());
}

// ---- a crash during the build, then a new start ----

enum class KillAt {
  // The first journal write is done and the staging folder does not exist yet.
  journal_begun,
  // The folder is there, but the second journal write has not happened.
  stage_made,
  // Stops at the first progress report that counts one source as done.
  rendering,
  // Dies inside the review callback, before the answer is given.
  review,
  dictionary_sealed,  // its file written, its key not yet stored
  // Both parts of the dictionary exist, but the operation is not in the index, so it still counts
  // as unfinished.
  dictionary_stored,
  // The operation is in the index and only the journal remains to be removed. From here on
  // recovery has to keep the results.
  registered
};

struct CrashCase {
  KillAt at;
  // Whether recovery must keep the copies and the dictionary (true) or remove them (false).
  bool committed;
};

class BuildCrash : public BuildTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(BuildCrash, RecoveryLeavesACleanState) {
  // Keys have to survive the death of the child, so they are kept in files; an in-memory vault
  // would vanish with the process.
  const fs::path store = dir / "store";
  const KillAt at = GetParam().at;
  // The build runs in a child because it is really killed. Neither SIGKILL nor _exit runs
  // destructors, so the child's copy of dir does not delete the folder the parent goes on to
  // inspect.
  const pid_t child = ::fork();
  if (child == 0) {
    auto files = std::make_shared<FileVault>(store);
    open(files);
    add_pair();
    // SIGKILL cannot be caught, so no rollback and no unwinding takes place: the disk stays as it
    // was at that moment.
    const auto die = [] { ::raise(SIGKILL); };
    int journal_writes = 0;
    // The vault reports "put" before a write and "put-done" after it. Dying on one or the other
    // puts the crash on either side of the same step.
    files->on_call = [&](const std::string& call, const std::string& account) {
      if (account.rfind("pending:", 0) == 0) {
        // The journal is planned (first write), then the folder made, then the journal begun.
        if (call == "put") ++journal_writes;
        if (call == "put-done" && journal_writes == 1 && at == KillAt::journal_begun) die();
        if (call == "put" && journal_writes == 2 && at == KillAt::stage_made) die();
      }
      if (call == "put" && at == KillAt::dictionary_sealed && account.rfind("QZ-", 0) == 0) {
        die();
      }
      if (call == "put-done" && at == KillAt::dictionary_stored && account.rfind("QZ-", 0) == 0) {
        die();
      }
      // Removing the journal is the step after registration, so its start marks a build that is
      // already committed.
      if (call == "remove" && at == KillAt::registered && account.rfind("pending:", 0) == 0) {
        die();
      }
    };
    try {
      session->build_copy(
          out,
          [&](const auto&) {
            if (at == KillAt::review) die();
            return true;
          },
          [&](int done, int, const std::string&) {
            if (at == KillAt::rendering && done == 1) die();
          });
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 3 would mean the build threw, and 0 that the chosen point was never reached; either
  // way the case would test nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // Recovery runs while the session is being opened, so its messages are there as soon as open()
  // returns.
  open(std::make_shared<FileVault>(store));
  const std::string id = first_id();
  const std::string message = id + ": временные данные прерванной операции удалены. " +
                              (GetParam().committed ? "Готовые копии и словарь сохранены."
                                                    : "Незавершённые копии и словарь удалены.");
  EXPECT_EQ(session->recovery_messages, std::vector<std::string>{message});
  if (GetParam().committed) {
    EXPECT_EQ(listing(out),
              (std::vector<std::string>{"Договор__обезличено.txt", "Клиенты__обезличено.csv"}));
    EXPECT_EQ(session->operations().size(), 1u);
    EXPECT_NO_THROW(session->operation_details(id));  // key and file, and they fit
    EXPECT_EQ(index_list(internals(*session)._index(), "pending"), std::vector<std::string>{});
  } else {
    expect_nothing_left(id);
  }
}

// A new point needs its place in KillAt, a matching die() in the child and a row here; without the
// die() the child exits with 0 and the case fails.
INSTANTIATE_TEST_SUITE_P(Points, BuildCrash,
                         ::testing::Values(CrashCase{KillAt::journal_begun, false},
                                           CrashCase{KillAt::stage_made, false},
                                           CrashCase{KillAt::rendering, false},
                                           CrashCase{KillAt::review, false},
                                           CrashCase{KillAt::dictionary_sealed, false},
                                           CrashCase{KillAt::dictionary_stored, false},
                                           CrashCase{KillAt::registered, true}));

// Recovery itself can fail part-way (a store call refused, a file-system or a dictionary database
// step failing): whatever it leaves, the next start must finish. Every such step of the recovery
// fails in turn until one recovery has none to fail; each time the following start leaves
// nothing of the crashed build.
TEST_F(BuildTest, RecoveryThatFailsPartWayIsFinishedByTheNextStart) {
  enum class Failing { store_call, file_system_step, database_step };
  for (const Failing failing :
       {Failing::store_call, Failing::file_system_step, Failing::database_step}) {
    const char* what = failing == Failing::store_call         ? "store call"
                       : failing == Failing::file_system_step ? "file-system step"
                                                              : "database step";
    int visited = 0;
    // n is the step that fails. If a recovery makes four store calls, n = 1 to 4 each hit one, n =
    // 5 hits none and ends the loop, and visited is 4.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string("failing recovery ") + what + " " + std::to_string(n));
      // Each round needs its own crashed build, as the recovery of the round before has already
      // cleaned up its folders.
      TempDir scratch;
      root = scratch / "data";
      out = scratch / "Копии";
      const fs::path store = scratch / "store";
      const pid_t child = ::fork();
      if (child == 0) {
        auto files = std::make_shared<FileVault>(store);
        open(files);
        add_pair();
        files->on_call = [&](const std::string& call, const std::string& account) {
          // Dies with the key stored but the operation unregistered, so recovery has a journal, a
          // key, a sealed file and unfinished copies to remove.
          if (call == "put-done" && account.rfind("QZ-", 0) == 0) ::raise(SIGKILL);
        };
        try {
          session->build_copy(out, [](const auto&) { return true; });
        } catch (...) {
          ::_exit(3);
        }
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;

      auto files = std::make_shared<FileVault>(store);
      bool fault_fired = false;
      if (failing == Failing::store_call) {
        int calls = 0;
        files->on_call = [&](const std::string& call, const std::string&) {
          // "put-done" reports a write that has already happened. Leaving it out counts each write
          // once and makes the fault a refused call.
          if (call != "put-done" && ++calls == n) {
            throw AnonymizerError("Не удалось удалить словарь из хранилища Linux", "vault-delete");
          }
        };
        // Not guarded by a try, unlike the branch below: a refused store call during recovery must
        // not keep the program from starting.
        open(files);
        fault_fired = calls >= n;
        // The hook refers to the local counter, so it has to go before the counter does; it would
        // also disturb the clean start that follows.
        files->on_call = nullptr;
      } else {
        // Lives only inside this branch, so the start after it runs with no fault armed.
        const faults::Armed armed(
            failing == Failing::database_step ? faults::Area::database : faults::Area::file_system,
            n);
        try {
          open(files);
        } catch (const std::exception&) {
          // The start itself failed; the one after it must still finish the job.
        }
        fault_fired = armed.fired();
      }
      open(files);
      expect_nothing_left(first_id());
      // Comes after the check, so the round in which nothing failed also has to end clean.
      if (!fault_fired) break;
      ++visited;
      // Stops the loop if every start keeps hitting a fault, which would otherwise run for ever.
      ASSERT_LT(n, 50) << "recovery never runs without a fault";
    }
    // With no fault visited, the loop would have passed without testing anything. For database
    // steps zero is accepted, and the count is printed instead.
    if (failing != Failing::database_step) {
      EXPECT_GT(visited, 0) << what;
    }
    std::cout << "recovery fault points visited (" << what << "): " << visited << "\n";
  }
}

// ---- the command line ----

TEST(AnonymizeCommand, ListsWhatRemainsAndGoesOnOnlyWithYes) {
  TempDir dir;
  // The quick mode leaves the date alone; the second scan, which looks for every kind, finds it.
  const fs::path in = write_file(dir / "Письмо.txt", "Пишите: ivanov@example.ru до 15.03.2024\n");
  // Both runs share the data folder, so the second carries on the numbering of the first. The
  // single quotes keep each path one argument.
  const std::string common = "--data-dir '" + (dir / "data").string() +
                             "' --memory-vault --mode quick anonymize --out '" +
                             (dir / "out").string() + "' ";
  // Without --yes the remaining values are listed on the error stream, the command ends with
  // status 2 and no copy is written.
  const auto refused = test_support::run_cli(common + "'" + in.string() + "'");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("review: {\"entity_type\": \"DATE\", \"surface\": \"15.03.2024\""),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("error: review-cancelled: Создание копии отменено."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out" / "Письмо__обезличено.txt"));

  const auto accepted = test_support::run_cli(common + "--yes '" + in.string() + "'");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  const Json result = Json::parse(accepted.out);
  // The refused run has used up number 1.
  EXPECT_EQ(result.at("operation_id"), format_operation_id(utc_year(), 2));
  ASSERT_EQ(result.at("outputs").size(), 1u);
  // --yes accepts the remaining date, it does not replace it: only the address becomes a token,
  // and the summary still counts one candidate.
  EXPECT_EQ(read_file(result.at("outputs")[0].get<std::string>()),
            "Пишите: [[EMAIL_001]] до 15.03.2024\n");
  EXPECT_NE(result.at("summary").get<std::string>().find(
                "Повторный скан копии: осталось кандидатов — 1."),
            std::string::npos);
}

}  // namespace
}  // namespace anonymizer
