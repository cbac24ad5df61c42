// Checking returned TXT and CSV copies against their snapshots and writing restored originals:
// unchanged copies come back byte for byte, edited ones are reported and restored only when
// the differences are acknowledged.
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"

#include <gtest/gtest.h>

#include <set>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "restore_support.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using namespace anonymizer::testing;
using test_support::listing;
using test_support::read_file;
using test_support::write_file;

TEST_F(Restore, UnchangedTxtRestoresByteForByte) {
  // The tokens field counts occurrences, not distinct tokens: "mixed line endings" names one
  // person twice and one company once, which makes 3.
  struct Case {
    const char* what;
    std::u32string text;
    const char* encoding;
    int tokens;
  };
  // The cases vary what decoding and encoding again could lose: the code page, the byte order
  // mark, and CR LF, LF and CR within one text. The last one has no tokens and must still give a
  // full report with zeros.
  const Case cases[] = {
      {"cp1251, CR LF", U"Договор с ООО «Ромашка»\r\nПодписал: Иванов Иван\r\n", "cp1251", 2},
      {"byte order mark", U"Иванов Иван и Петров Пётр\nООО «Ромашка»", "utf-8-sig", 3},
      {"mixed line endings", U"Иванов Иван\r\nООО «Ромашка»\nконец\rИванов Иван\r\n", "utf-8", 3},
      {"nothing replaced", U"Просто текст.\n", "utf-8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy copy = txt_copy("Письмо.txt", c.text, c.encoding);
    // The case's index becomes the last digit of the id, QZ-2025-000010 for the first, so the
    // dictionaries stay apart. The subtraction needs the loop variable to be a reference into the
    // array, and one digit suffices for up to ten cases.
    const std::string id = "QZ-2025-00001" + std::to_string(&c - cases);
    store({copy}, id);
    const fs::path file = returned(copy_name("Письмо.txt"), copy.bytes);
    const ValidationResult v = session.validate_restoration(id, file);
    const std::string report =
        lines({"Токенов в снимке: " + std::to_string(c.tokens),
               "Найдено: " + std::to_string(c.tokens), "Отсутствует: 0", kNoDifferences});
    EXPECT_EQ(v.report, report);
    EXPECT_FALSE(critical(v.diff));
    EXPECT_EQ(v.source_name, "Письмо.txt");
    EXPECT_EQ(v.output_name, "Письмо__обезличено.txt");
    // The digest covers the raw bytes of the copy, byte order mark included, and not the decoded
    // text.
    EXPECT_EQ(v.file_digest, sha256_hex(copy.bytes));
    EXPECT_FALSE(v.identity_verified);

    // A folder for each case: in a shared one the second restored file would get a number added to
    // its name.
    const fs::path folder = out / std::to_string(&c - cases);
    const RestoreResult r = session.restore(id, file, folder);
    EXPECT_TRUE(r.written);
    // Restore makes the same comparison itself and returns the same report as the separate check.
    EXPECT_EQ(r.report, report);
    ASSERT_TRUE(r.path);
    EXPECT_EQ(*r.path, folder / "Письмо__обезличено__восстановлено.txt");
    // The expected bytes are built from the original text in the case's encoding, so a lost mark
    // or a changed line ending fails here.
    EXPECT_EQ(read_file(*r.path), encode_text(c.text, c.encoding));
    // The restored file is the only entry left, with no staging folder beside it.
    EXPECT_EQ(listing(folder), std::vector<std::string>{"Письмо__обезличено__восстановлено.txt"});
  }
  // Looked at once after the loop: none of the restorations may leave an entry behind.
  EXPECT_TRUE(index().value("pending", Json::array()).empty());
  EXPECT_TRUE(index().value("committed_pending", Json::array()).empty());
}

// One change made by the recipient and everything expected from it: the report, the token
// differences and the text after an acknowledged restoration.
struct Edit {
  const char* what;
  std::u32string from, to;  // applied to the anonymized text
  std::vector<std::string> report;
  // Both lists hold occurrences beyond or short of the recorded number, so a token can be listed
  // as missing while another mention of it is still in the file.
  std::vector<std::string> missing, extra;
  std::u32string restored;
};

TEST_F(Restore, EditedTxtIsReportedRefusedAndSubstitutedWithAcknowledgement) {
  // Plain text has no cells to point at, so a change anywhere in it is reported by this one
  // general line.
  const std::string changed = "Текст с токенами изменён.";
  // The letter has three tokens: a company and the same person twice. Deleting one mention gives 2
  // found and 1 missing; doubling it gives 4 found and 1 extra. A token unknown to the dictionary
  // stays in the restored text as it is, and the recipient's own words are kept around the
  // restored values.
  const Edit edits[] = {
      {"deleted token",
       U"Копия: [[PERSON_001]]",
       U"Копия: ",
       {"Токенов в снимке: 3", "Найдено: 2", "Отсутствует: 1", "Нет токенов: [[PERSON_001]]",
        changed, kDifferences},
       {"[[PERSON_001]]"},
       {},
       U"Договор с ООО «Ромашка».\nПодписал Иванов Иван.\nКопия: \n"},
      {"duplicated token",
       U"Копия: [[PERSON_001]]",
       U"Копия: [[PERSON_001]] [[PERSON_001]]",
       {"Токенов в снимке: 3", "Найдено: 4", "Отсутствует: 0", changed,
        "Дополнительные или неизвестные токены: 1 — [[PERSON_001]]", kDifferences},
       {},
       {"[[PERSON_001]]"},
       U"Договор с ООО «Ромашка».\nПодписал Иванов Иван.\nКопия: Иванов Иван Иванов Иван\n"},
      {"unknown token",
       U"Копия: [[PERSON_001]]",
       U"Копия: [[PERSON_001]], [[ORG_999]]",
       {"Токенов в снимке: 3", "Найдено: 4", "Отсутствует: 0", changed,
        "Дополнительные или неизвестные токены: 1 — [[ORG_999]]", kDifferences},
       {},
       {"[[ORG_999]]"},
       U"Договор с ООО «Ромашка».\nПодписал Иванов Иван.\nКопия: Иванов Иван, [[ORG_999]]\n"},
      {"text changed around a token",
       U"Подписал [[PERSON_001]].",
       U"Подписала [[PERSON_001]] вчера.",
       {"Токенов в снимке: 3", "Найдено: 3", "Отсутствует: 0", changed, kDifferences},
       {},
       {},
       U"Договор с ООО «Ромашка».\nПодписала Иванов Иван вчера.\nКопия: Иванов Иван\n"},
  };
  const Copy copy = txt_copy("Письмо.txt", kLetter, "cp1251");
  store({copy});
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // The edit is made on decoded text and encoded again, so the file differs from the copy only
    // by the edit and not by its encoding.
    const std::u32string text = replace_all(decode_bytes(copy.bytes).text, e.from, e.to);
    // If the searched text were not there, the file would be unchanged and the case would test
    // nothing.
    ASSERT_NE(text, decode_bytes(copy.bytes).text);
    const fs::path file = returned("Письмо__обезличено.txt", encode_text(text, "cp1251"));
    const ValidationResult v = session.validate_restoration(op, file);
    EXPECT_EQ(v.report, lines(e.report));
    EXPECT_EQ(v.diff.tokens_missing, e.missing);
    EXPECT_EQ(v.diff.tokens_extra, e.extra);
    EXPECT_EQ(v.diff.text_changed, std::vector<std::string>{"Текст"});
    EXPECT_TRUE(critical(v.diff));

    const fs::path folder = out / e.what;
    // A refusal because of differences is an ordinary result, not an exception: written is false,
    // the path is empty, the report explains why, and the output folder is not even created.
    const RestoreResult refused = session.restore(op, file, folder);
    EXPECT_FALSE(refused.written);
    EXPECT_EQ(refused.report, lines(e.report));
    EXPECT_FALSE(refused.path);
    EXPECT_FALSE(fs::exists(folder));

    // The fourth argument acknowledges the differences. The same file and folder are used, so the
    // refusal before it must have left nothing in the way.
    const RestoreResult r = session.restore(op, file, folder, true);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(r.report, acknowledged_lines(e.report));
    // The restored file keeps the encoding of the returned one.
    EXPECT_EQ(read_file(*r.path), encode_text(e.restored, "cp1251"));
  }
}

TEST_F(Restore, UnchangedCsvRestoresValueForValueInTheReturnedDialect) {
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  // Without recorded amounts a clean report would say nothing about how financial values are
  // compared.
  ASSERT_FALSE(copy.payload.snapshot["financial"].empty()) << "the amount column is financial";
  store({copy});
  const std::string report =
      lines({"Токенов в снимке: 4", "Найдено: 4", "Отсутствует: 0", kNoDifferences});

  const fs::path same = returned("Отчёт__обезличено.csv", copy.bytes);
  EXPECT_EQ(session.validate_restoration(op, same).report, report);
  RestoreResult r = session.restore(op, same, out / "a");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report);
  // In the unchanged dialect the result equals the original byte for byte; the resaved file below
  // is compared by values.
  EXPECT_EQ(read_file(*r.path), kCsv);

  // Saved again by the recipient with commas, CR LF and Windows-1251: values are what count.
  TableFile resaved = load_csv(copy.bytes);
  // With a comma as the delimiter the amount 2500,50 contains the delimiter itself, so its field
  // has to be quoted to remain one value. The check must see the same cells through the quotes.
  resaved.delimiter = ",";
  resaved.newline = "\r\n";
  resaved.encoding = "cp1251";
  const fs::path other = returned("Отчёт__обезличено.csv", dump_csv(resaved, resaved.rows));
  EXPECT_EQ(session.validate_restoration(op, other).report, report);
  r = session.restore(op, other, out / "b");
  ASSERT_TRUE(r.written && r.path);
  // The rows are compared after parsing, since the bytes differ by design. Delimiter, line ending
  // and encoding are expected to follow the returned file and not the original.
  const TableFile back = load_csv(read_file(*r.path));
  EXPECT_EQ(back.rows, load_csv(kCsv).rows);
  EXPECT_EQ(back.delimiter, ",");
  EXPECT_EQ(back.newline, "\r\n");
  EXPECT_EQ(back.encoding, "cp1251");
}

TEST_F(Restore, EditedCsvIsReportedRefusedAndSubstitutedWithAcknowledgement) {
  // Unlike the text edits, these are applied to the raw bytes of the copy, and the whole
  // difference is stated as a structure beside the report.
  struct CsvEdit {
    const char* what;
    std::string from, to;  // applied to the copy's bytes
    std::vector<std::string> report;
    Diff diff;
    Bytes restored;
  };
  // Builds the expected difference. The snapshot of this table has four tokens in every case, so
  // that number is fixed here.
  const auto diff = [](long long found, std::vector<std::string> missing,
                       std::vector<std::string> extra, std::vector<FinancialChange> financial,
                       bool shape, std::vector<std::string> text) {
    Diff d;
    d.tokens_expected = 4;
    d.tokens_found = found;
    d.tokens_missing = std::move(missing);
    d.tokens_extra = std::move(extra);
    d.financial_changes = std::move(financial);
    d.structure_changed = shape;
    d.text_changed = std::move(text);
    return d;
  };
  // Cells are named as in a spreadsheet with the header as row 1, so the first amount is C2 and
  // the second person A3. A changed amount is reported as a financial change and not as changed
  // text, and the recipient's 1200 is kept. The added row counts as a change of shape, and its
  // company token, one more than recorded, as extra.
  const CsvEdit edits[] = {
      {"changed financial value",
       ";1000\n",
       ";1200\n",
       {"Токенов в снимке: 4", "Найдено: 4", "Отсутствует: 0",
        "Финансовые значения изменены:", "Сумма: 1000 → 1200", kDifferences},
       diff(4, {}, {}, {{"", "C2", "Сумма", "1000", "1200"}}, false, {}),
       "ФИО;Компания;Сумма\nИванов Иван;ООО «Ромашка»;1200\nПетров Пётр;ООО «Ромашка»;2500,50\n"},
      {"changed row count",
       "2500,50\n",
       "2500,50\nСидоров;[[ORG_001]];300\n",
       {"Токенов в снимке: 4", "Найдено: 5", "Отсутствует: 0",
        "Дополнительные или неизвестные токены: 1 — [[ORG_001]]",
        "Изменено количество строк или столбцов CSV.", kDifferences},
       diff(5, {}, {"[[ORG_001]]"}, {}, true, {}),
       kCsv + "Сидоров;ООО «Ромашка»;300\n"},
      {"deleted token",
       "[[PERSON_002]];",
       ";",
       {"Токенов в снимке: 4", "Найдено: 3", "Отсутствует: 1", "Нет токенов: [[PERSON_002]]",
        "Текст с токенами изменён: A3", kDifferences},
       diff(3, {"[[PERSON_002]]"}, {}, {}, false, {"A3"}),
       "ФИО;Компания;Сумма\nИванов Иван;ООО «Ромашка»;1000\n;ООО «Ромашка»;2500,50\n"},
      {"duplicated and unknown tokens",
       "[[PERSON_001]];",
       "[[PERSON_001]] [[PERSON_001]] и [[ORG_999]];",
       {"Токенов в снимке: 4", "Найдено: 6", "Отсутствует: 0",
        "Дополнительные или неизвестные токены: 2 — [[PERSON_001]], [[ORG_999]]",
        "Текст с токенами изменён: A2", kDifferences},
       diff(6, {}, {"[[PERSON_001]]", "[[ORG_999]]"}, {}, false, {"A2"}),
       "ФИО;Компания;Сумма\nИванов Иван Иванов Иван и [[ORG_999]];ООО «Ромашка»;1000\n"
       "Петров Пётр;ООО «Ромашка»;2500,50\n"},
  };
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  store({copy});
  for (const CsvEdit& e : edits) {
    SCOPED_TRACE(e.what);
    Bytes edited = copy.bytes;
    // Only the first match is replaced, so the searched text has to identify the intended place.
    const size_t at = edited.find(e.from);
    // Stops when the text is not found; replacing at that position would throw.
    ASSERT_NE(at, Bytes::npos);
    edited.replace(at, e.from.size(), e.to);
    const fs::path file = returned("Отчёт__обезличено.csv", edited);
    const ValidationResult v = session.validate_restoration(op, file);
    EXPECT_EQ(v.report, lines(e.report));
    // Compared as JSON, so that one check covers the fields together and a failure prints both
    // sides in full.
    EXPECT_EQ(diff_json(v.diff), diff_json(e.diff));
    // Amounts are counted from the snapshot: the row added with 300 does not raise the number
    // above 2.
    EXPECT_EQ(v.financial_checked, 2);

    const fs::path folder = out / e.what;
    // Differences in a table are refused like those in a text, again before the folder is created.
    EXPECT_FALSE(session.restore(op, file, folder).written);
    EXPECT_FALSE(fs::exists(folder));
    const RestoreResult r = session.restore(op, file, folder, true);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(r.report, acknowledged_lines(e.report));
    EXPECT_EQ(read_file(*r.path), e.restored);
  }
}

// ---- round trips through a real build ----

TEST_F(RoundTrip, TextAndCsvCopiesComeBackByteForByte) {
  // The three inputs differ in what has to survive: Windows-1251 with CR LF, a byte order mark
  // with all three line endings in one text, and a table with amounts. Here the tokens come from
  // real detection and not from a prepared snapshot.
  const Bytes contract = encode_text(
      U"Договор № 15 с ООО «Ромашка», ИНН 7707083893.\r\nПодписал: Иванов Иван Иванович, "
      U"тел. +7 999 123-45-67\r\n",
      "cp1251");
  const Bytes letter = encode_text(
      U"Уважаемый Петров Пётр Петрович!\nВаш адрес petrov@example.ru\r\nзаписан.\rСпасибо.\n",
      "utf-8-sig");
  const Bytes table =
      "ФИО;ИНН;Сумма\r\nИванов Иван Иванович;7707083893;1000\r\n"
      "Петров Пётр Петрович;500100732259;2500,50\r\n";
  const std::vector<fs::path> files = {write_file(dir / "Договор.txt", contract),
                                       write_file(dir / "Письмо.txt", letter),
                                       write_file(dir / "Реестр.csv", table)};
  const BuildResult built = build(files);
  ASSERT_EQ(built.outputs.size(), 3u);
  // The outputs are expected in the order of the inputs, so one index pairs a copy with its
  // original.
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const fs::path copy = built.outputs[i];
    // A copy equal to its original would make the round trip prove nothing.
    ASSERT_NE(read_file(copy), read_file(files[i]));
    const ValidationResult v = session.validate_restoration(built.operation_id, copy);
    EXPECT_EQ(v.source_name, files[i].filename().string());
    EXPECT_FALSE(critical(v.diff)) << v.report;
    // Only the end of the report is fixed, because the token counts above it depend on what
    // detection finds.
    EXPECT_TRUE(v.report.ends_with("\nОтсутствует: 0\nРасхождений со снимком нет.")) << v.report;
    const RestoreResult r = session.restore(built.operation_id, copy, back);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(read_file(*r.path), read_file(files[i]));
  }

  // The contract with a token deleted: refused, then restored around the edit.
  const fs::path copy = built.outputs[0];
  // The match gives positions in decoded characters, so the token is erased from the decoded text;
  // the same offsets in a UTF-8 string would point elsewhere.
  std::u32string text = decode_bytes(read_file(copy)).text;
  const Match token = *token_regex().search(text);
  text.erase(token.start(), token.end() - token.start());
  write_file(copy, encode_text(text, "cp1251"));
  const ValidationResult v = session.validate_restoration(built.operation_id, copy);
  EXPECT_EQ(v.diff.tokens_missing.size(), 1u);
  EXPECT_EQ(v.diff.text_changed, std::vector<std::string>{"Текст"});
  EXPECT_FALSE(session.restore(built.operation_id, copy, back).written);
  // The folder already holds this contract's restored copy from the loop, so the new name is taken
  // from the result and not assumed.
  const RestoreResult r = session.restore(built.operation_id, copy, back, true);
  ASSERT_TRUE(r.written && r.path);
  // No token is left: the remaining ones got their values, and the deleted one was not put back.
  EXPECT_FALSE(token_regex().search(decode_bytes(read_file(*r.path)).text)) << read_file(*r.path);
}

// One person written in four forms has one token; a copy edited outside around the tokens (a
// line removed, a line of thanks added with tokens) restores every mention as it was written,
// and a token added there takes its value's wording in that text, or the full name.
TEST_F(RoundTrip, EditedCopyKeepsEveryMentionsOwnWording) {
  // The person appears in the instrumental case, with initials, with the first name in front and
  // in the dative. The first line has no names, so it can be removed without losing a token.
  const std::u32string original =
      U"Акт сверки направлен.\n"
      U"Договор подписан Ивановым Иваном Ивановичем.\n"
      U"Исп. Иванов И.И.\n"
      U"Техносфера готова погасить задолженность, сообщил Иван Иванов.\n"
      U"Копия: Иванову Ивану Ивановичу, ООО «Техносфера»\n";
  const fs::path file = write_file(dir / "Письмо.txt", encode_text(original, "utf-8"));
  const BuildResult built = build({file});
  ASSERT_EQ(built.outputs.size(), 1u);
  // A set, because each mention may be a finding of its own; what matters is how many different
  // tokens they use.
  std::set<std::string> person_tokens;
  std::string org_token;
  for (const Finding& f : session.findings) {
    if (f.entity_type == "PERSON") person_tokens.insert(f.token);
    if (f.entity_type == "ORG") org_token = f.token;
  }
  // The rest relies on all four forms sharing one token. With several, the right wording could be
  // found from the token alone.
  ASSERT_EQ(person_tokens.size(), 1u);
  const std::string person = *person_tokens.begin();
  ASSERT_FALSE(org_token.empty());

  std::u32string text = decode_bytes(read_file(built.outputs[0])).text;
  // Removing the first line moves every mention up by one, so a wording can't be found by its old
  // line number or offset.
  text.erase(0, text.find(U'\n') + 1);
  // This mention has no counterpart in the snapshot. It is expected to become the full name in the
  // nominative, a form that occurs nowhere in the original letter.
  text += U"Спасибо! " + utf8_to_u32(person) + U" подпишет акт.\n";
  write_file(built.outputs[0], encode_text(text, "utf-8"));
  // The edit changes the text and adds a token, so the restoration goes through only with the
  // acknowledgement.
  const RestoreResult r = session.restore(built.operation_id, built.outputs[0], back, true);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(
      decode_bytes(read_file(*r.path)).text,
      original.substr(original.find(U'\n') + 1) + U"Спасибо! Иванов Иван Иванович подпишет акт.\n");
}

// A line added at the start, in the middle or at the end of a letter (with a token of its own
// or none): every recorded mention still comes back in its own wording.
TEST_F(RoundTrip, LinesAddedAnywhereKeepTheOwnWordings) {
  // The company has two wordings, the full one first and the short one twice. If an added line
  // shifted the pairing, the full form would turn up in the wrong sentence.
  const std::u32string original =
      U"ООО «Техносфера» направляет акт сверки.\n"
      U"Техносфера готова погасить задолженность.\n"
      U"С уважением, Техносфера\n";
  const fs::path file = write_file(dir / "Акт.txt", encode_text(original, "utf-8"));
  const BuildResult built = build({file});
  ASSERT_EQ(built.outputs.size(), 1u);
  // Read once before the loop, since each case overwrites this file with its own edited text.
  const std::u32string copy = decode_bytes(read_file(built.outputs[0])).text;
  // The start of the second line in the copy. The same place in the original is worked out
  // separately below, because tokens and names differ in length.
  const size_t second = copy.find(U'\n') + 1;
  // Each case has the edited copy and the text expected from it: the original with the same line
  // added at the same place.
  const struct {
    const char* what;
    std::u32string returned;
    std::u32string restored;
  } cases[] = {
      {"start", U"Добрый день!\n" + copy, U"Добрый день!\n" + original},
      {"middle", copy.substr(0, second) + U"Просим ответить.\n" + copy.substr(second),
       original.substr(0, original.find(U'\n') + 1) + U"Просим ответить.\n" +
           original.substr(original.find(U'\n') + 1)},
      {"end", copy + U"Спасибо!\n", original + U"Спасибо!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The edited text replaces the copy under its own name, as if the recipient had sent that file
    // back.
    write_file(built.outputs[0], encode_text(c.returned, "utf-8"));
    const RestoreResult r = session.restore(built.operation_id, built.outputs[0], back, true);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(decode_bytes(read_file(*r.path)).text, c.restored);
    // Clears the result so that each case starts with the folder in the same state.
    fs::remove(*r.path);
  }
}

// A row added to a returned register: the recorded cells come back as written, the new row's
// token takes its value.
TEST_F(RoundTrip, ARowAddedToACsvKeepsTheRecordedCells) {
  // One data row is enough: the person, the company and the number are recorded for it, and the
  // added row has no recorded cells.
  const std::string original =
      "ФИО;Компания;ИНН\r\nИванов Иван Иванович;ООО «Техносфера»;7707083893\r\n";
  const fs::path file = write_file(dir / "Реестр.csv", original);
  const BuildResult built = build({file});
  ASSERT_EQ(built.outputs.size(), 1u);
  std::string person_token;
  // The table names one person, so it does not matter which of the findings supplies the token.
  for (const Finding& f : session.findings) {
    if (f.entity_type == "PERSON") person_token = f.token;
  }
  ASSERT_FALSE(person_token.empty());
  // The new row has three fields and CR LF like the others, so it differs in content and not in
  // form. The person's token stands in the company column, where the snapshot has no person, and
  // the last field is empty.
  write_file(built.outputs[0], read_file(built.outputs[0]) + "Итого;" + person_token + ";\r\n");
  // An added row changes the shape of the table, which needs the acknowledgement.
  const RestoreResult r = session.restore(built.operation_id, built.outputs[0], back, true);
  ASSERT_TRUE(r.written && r.path);
  // The recorded part must match byte for byte. The new token takes the person's full name, and
  // the recipient's word and the empty field stay as they came.
  EXPECT_EQ(read_file(*r.path), original + "Итого;Иванов Иван Иванович;\r\n");
}

}  // namespace
}  // namespace anonymizer
