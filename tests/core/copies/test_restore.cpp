// Checking returned copies against their snapshots and writing restored originals, over
// dictionaries and copies made by hand the way a build makes them.
#include "anonymizer/core/copies/restore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "file_vault.hpp"
#include "session_fixture.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::listing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Follows a returned file back to its original: it is matched to a snapshot of its operation,
// compared with it, and written with the stored values in place of the tokens; critical
// differences need an acknowledgement first. The copy helpers make the payload and the returned
// bytes by hand, store saves the payload and returned places the file, so restoring is tested
// apart from building. Their record types and snapshot keys must stay in step with what the
// session reads. Later tests kill a process during a restoration, run the command line program and
// join a real build to a real restoration.
constexpr const char* kDifferences =
    "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.";
// The report ends with this line when the comparison found nothing, and with the one above when it
// found something. A note about kept metadata may still follow it.
constexpr const char* kNoDifferences = "Расхождений со снимком нет.";

using test_support::code_of;

// The values a copy's tokens stand for, in the order a build would find them.
struct Replacement {
  std::u32string surface;
  std::string token;
};
// None of these values contains or overlaps another. anonymize depends on that, because it copies
// the text between spans and has no way to deal with overlapping ones.
const std::vector<Replacement> kValues = {{U"ООО «Ромашка»", "[[ORG_001]]"},
                                          {U"Иванов Иван", "[[PERSON_001]]"},
                                          {U"Петров Пётр", "[[PERSON_002]]"},
                                          {U"ООО \"Вектор\"", "[[ORG_002]]"}};

// All four pairs go into each payload, whether or not the copy holds the token. So a known token
// typed into a new place still has its value, while [[ORG_999]] has none and is expected to stay
// as text.
std::vector<std::pair<std::string, std::string>> aliases() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Replacement& r : kValues)
    out.emplace_back(r.token, u32_to_utf8(r.surface));
  return out;
}

// Spans (start, end, token) of every value in a text, in order.
std::vector<TextSpan> spans_in(std::u32string_view text) {
  // Offsets are code points with an exclusive end: in kLetter the organization starts after 10
  // characters and is 13 long, which gives the span 10 to 23.
  std::vector<TextSpan> spans;
  for (const Replacement& r : kValues) {
    for (size_t at = text.find(r.surface); at != std::u32string::npos;
         at = text.find(r.surface, at + r.surface.size())) {
      spans.push_back({static_cast<long long>(at), static_cast<long long>(at + r.surface.size()),
                       utf8_to_u32(r.token)});
    }
  }
  // The search goes value by value, so the spans arrive grouped by value. Sorting by start gives
  // the left-to-right order that anonymize needs.
  std::sort(spans.begin(), spans.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  return spans;
}

// Walks the spans with a read position: the text up to a span is copied, the token added, and the
// position jumps to the end of the span. A text without values comes back unchanged, which the CSV
// and XLSX helpers use to see that a cell needs no record.
std::u32string anonymize(std::u32string_view text) {
  std::u32string out;
  size_t at = 0;
  for (const TextSpan& s : spans_in(text)) {
    out.append(text.substr(at, static_cast<size_t>(s.start) - at));
    out += s.replacement;
    at = static_cast<size_t>(s.end);
  }
  out.append(text.substr(at));
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// such as one token becoming two of the same, is not expanded again. from must not be empty: an
// empty one matches at each position and the loop would not end.
std::u32string replace_all(std::u32string text, std::u32string_view from, std::u32string_view to) {
  for (size_t at = text.find(from); at != std::u32string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Splits at the last dot, so Письмо.txt becomes Письмо__обезличено.txt. The name must have a dot,
// since substr throws when rfind found none.
std::string copy_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  return name.substr(0, dot) + "__обезличено" + name.substr(dot);
}

// A built copy: what the dictionary keeps of it and the bytes that were handed out.
struct Copy {
  Payload payload;
  Bytes bytes;
};

// The whole text is one record without sheet or cell. The encoding shapes only the returned bytes
// and is not in the payload, so a restoration has to take it from the file itself.
Copy txt_copy(const std::string& name, const std::u32string& original,
              const std::string& encoding) {
  const std::u32string anonymized = anonymize(original);
  Copy c;
  c.payload.name = name;
  c.payload.snapshot = {
      {"kind", "txt"}, {"tokens", count_tokens({anonymized})}, {"output_name", copy_name(name)}};
  c.payload.records = {
      {name, "", "", u32_to_utf8(original), u32_to_utf8(anonymized), "", "", "text"}};
  c.payload.aliases = aliases();
  c.bytes = encode_text(anonymized, encoding);
  return c;
}

Copy csv_copy(const std::string& name, const Bytes& original) {
  const TableFile table = load_csv(original);
  // The changes go into a copy of the rows, so the loop over the units still reads original texts.
  std::vector<std::vector<std::u32string>> rows = table.rows;
  Copy c;
  c.payload.name = name;
  Json financial = Json::array();
  for (const TextUnit& u : table.units) {
    // Amounts are noted before the check for changed text, because a financial cell counts for the
    // snapshot even when nothing in it is replaced.
    if (u.role == "financial" && !u.header_row) {
      financial.push_back({{"sheet", ""},
                           {"cell", u.ref},
                           {"header", u32_to_utf8(u.header)},
                           {"value", u32_to_utf8(u.text)},
                           {"row", u.row},
                           {"col", u.col}});
    }
    // Header cells keep their text and get no record.
    if (u.header_row) continue;
    const std::u32string anonymized = anonymize(u.text);
    if (anonymized == u.text) continue;
    rows[u.row][u.col] = anonymized;
    c.payload.records.push_back(
        {name, "", u.ref, u32_to_utf8(u.text), u32_to_utf8(anonymized), "", "", "text"});
  }
  // Tokens are counted over the changed rows, header included, which is what a returned file is
  // compared with. For kCsv that makes 4: two persons and one organization named twice.
  std::vector<std::u32string> values;
  Json widths = Json::array();
  size_t width = 0;
  for (const auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
    // The width of each row is kept beside the greatest one, so a cell added to or taken from a
    // single row can be noticed even when the greatest width stays the same.
    widths.push_back(row.size());
    width = std::max(width, row.size());
  }
  c.payload.snapshot = {{"kind", "csv"},
                        {"rows", rows.size()},
                        {"row_widths", widths},
                        {"width", width},
                        {"financial", financial},
                        {"tokens", count_tokens(values)},
                        {"output_name", copy_name(name)}};
  c.payload.aliases = aliases();
  // The cells come from the changed rows, and the loaded table supplies the dialect of the
  // original.
  c.bytes = dump_csv(table, rows);
  return c;
}

// Metadata cleaned on the written package, its records added, as a build does.
Bytes clean_metadata(const Bytes& written, Payload& payload) {
  SanitizedPackage clean = sanitize_metadata(written);
  for (Occurrence& r : clean.records) {
    r.file_name = payload.name;
    payload.records.push_back(r);
  }
  return clean.package;
}

Copy docx_copy(const std::string& name, const Bytes& original) {
  const DocxFile doc = load_docx(original);
  Copy c;
  c.payload.name = name;
  DocxUpdates updates;
  for (const Paragraph& p : doc.paragraphs) {
    std::vector<TextSpan> spans = spans_in(p.text);
    if (spans.empty()) continue;
    // The original text of each run is stored as a list. A token lands in one run and the others
    // lose their share of the value, so the paragraph text would not be enough to fill the same
    // runs again.
    Json nodes = Json::array();
    for (const TextNode& n : p.text_nodes)
      nodes.push_back(u32_to_utf8(n.text));
    c.payload.records.push_back({name, p.part, p.ref, u32_to_utf8(p.text),
                                 u32_to_utf8(anonymize(p.text)), "", dumps(nodes), "docx-nodes"});
    updates[{p.part, p.ref}] = std::move(spans);
  }
  c.bytes = clean_metadata(write_docx(doc, updates), c.payload);
  // The snapshot is taken from the copy as written and not from the original, since that is what
  // comes back from the recipient.
  const DocxFile written = load_docx(c.bytes);
  std::vector<std::u32string> texts;
  for (const Paragraph& p : written.paragraphs)
    texts.push_back(p.text);
  Json structure = Json::object();
  for (const auto& [part, hash] : written.structure)
    structure[part] = hash;
  c.payload.snapshot = {{"kind", "docx"},
                        {"cleanup", false},
                        {"structure_version", 2},
                        {"structure", structure},
                        {"paragraphs", written.paragraphs.size()},
                        {"tokens", count_tokens(texts)},
                        {"output_name", copy_name(name)}};
  c.payload.aliases = aliases();
  return c;
}

// Values replaced in cells (formula cells and their shared-formula group saved whole), one
// formula given a token inside a string literal, one number multiplied by 1.5, metadata
// cleaned.
Copy xlsx_copy(const std::string& name, const Bytes& original) {
  const Book book = load_book(original);
  const auto parts = _part_texts(original);
  Copy c;
  c.payload.name = name;
  CellUpdates values;
  // A shared formula is known by its part as well as its id, because the ids are numbered anew in
  // each worksheet.
  std::set<std::pair<std::string, std::string>> groups;
  for (const Cell& cell : book.cells) {
    if (cell.header_row) continue;
    const std::u32string anonymized = anonymize(cell.text);
    if (anonymized == cell.text) continue;
    values[{cell.sheet, cell.ref}] = anonymized;
    Occurrence r{name, cell.sheet, cell.ref, u32_to_utf8(cell.text), u32_to_utf8(anonymized),
                 "",   "",         "text"};
    // Writing text into a cell drops its formula, so the cell's XML element is stored whole to
    // bring both formula and value back.
    if (cell.formula) {
      r.value_type = "xlsx-formula-cell";
      r.original_raw = u32_to_utf8(cell_element_text(parts, cell));
    }
    // Only noted here: the other cells of the group may stand before or after this one, so they
    // are handled in a second pass once all affected groups are known.
    if (cell.shared_formula_id) groups.insert({cell.part, *cell.shared_formula_id});
    c.payload.records.push_back(r);
  }
  for (const Cell& cell : book.cells) {
    if (!cell.shared_formula_id || !groups.contains({cell.part, *cell.shared_formula_id}) ||
        values.contains({cell.sheet, cell.ref})) {
      continue;
    }
    // The cell gets its own text as a fixed value, since the formula it shared is gone. Its record
    // has equal texts before and after; what matters in it is the stored element.
    values[{cell.sheet, cell.ref}] = cell.text;
    c.payload.records.push_back({name, cell.sheet, cell.ref, u32_to_utf8(cell.text),
                                 u32_to_utf8(cell.text), "",
                                 u32_to_utf8(cell_element_text(parts, cell)), "xlsx-formula-cell"});
  }
  // The sum is wrapped in a formula that joins the token to it as a string literal, so this copy
  // has a token that stands in formula text.
  const CellUpdates formulas = {{{"Клиенты", "B5"}, U"CONCATENATE(SUM(C2:C3),\"[[ORG_001]]\")"}};
  c.payload.records.push_back({name, "Клиенты", "B5", "SUM(C2:C3)",
                               "CONCATENATE(SUM(C2:C3),\"[[ORG_001]]\")", "formula", "", "text"});
  Bytes written = write_updates(original, book, values, formulas, true);
  // 1000 times the factor 1.5 noted in the snapshot below. The record keeps the old number, as
  // nothing in the copy shows that it was changed.
  written = write_numbers(written, {{{"Клиенты", "C2"}, "1500"}});
  c.payload.records.push_back(
      {name, "Клиенты", "C2", "1000", "1500", "coefficient", "1000", "number"});
  c.bytes = clean_metadata(written, c.payload);

  // Read from the finished copy, so the snapshot lists C2 with 1500. With the original 1000 in it,
  // an untouched file would look edited.
  const Book copy = load_book(c.bytes);
  Json financial = Json::array();
  std::vector<std::u32string> texts;
  for (const Cell& cell : copy.cells) {
    texts.push_back(cell.text);
    // Formula text is counted apart from the shown text; otherwise the token inside the formula of
    // B5 would not be among those expected.
    if (cell.formula) texts.push_back(*cell.formula);
    if (cell.role == "financial" && !cell.header_row) {
      financial.push_back({{"sheet", cell.sheet},
                           {"cell", cell.ref},
                           {"header", u32_to_utf8(cell.header.str())},
                           {"value", u32_to_utf8(cell.text)}});
    }
  }
  c.payload.snapshot = snapshot_xlsx(c.bytes, financial, count_tokens(texts));
  c.payload.snapshot["output_name"] = copy_name(name);
  c.payload.snapshot["numeric_scaling"] =
      Json::array({{{"sheet", "Клиенты"}, {"cell", "C2"}, {"factor", "1.5"}}});
  c.payload.aliases = aliases();
  return c;
}

// An absent part yields a marker text, so comparing it with the same part of another package fails
// instead of passing for an empty one.
Bytes member(const Bytes& package, const std::string& name) {
  Bytes out;
  if (!read_zip_member(package, name, out)) return "(нет части)";
  return out;
}

// Plays a recipient who edited a single part of the package.
Bytes with_member(const Bytes& package, const std::string& name, const Bytes& content) {
  return rebuild_zip(package, {{name, content}});
}

// Line breaks stand between the items and not after the last, the shape in which reports are
// compared.
std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : "\n") + item;
  return out;
}

// ---- the session over a store kept in memory ----

struct Restore : test_support::SessionFixture<> {
  // The folder is not created here, since several tests check that a refused restoration has not
  // created it either.
  fs::path out = dir / "Восстановлено";
  std::string op = "QZ-2025-000007";

  // Goes straight to the session's _store, so no import or analysis is needed. All copies of one
  // call belong to one operation, and an empty id stands for op.
  void store(const std::vector<Copy>& copies, const std::string& id = "") {
    std::vector<Payload> payloads;
    for (const Copy& c : copies)
      payloads.push_back(c.payload);
    session._store(id.empty() ? op : id, payloads);
  }
  // Files arrive in a folder of their own, apart from out. Writing the same name again replaces
  // the file, which the loops over edits rely on.
  fs::path returned(const std::string& name, const Bytes& bytes) {
    return write_file(dir / "Входящие" / name, bytes);
  }
  Json index() { return session._index(); }
};

// Holds four values to replace, the organization being named in both rows, and two amounts, C2 and
// C3. The expected 4 tokens and 2 checked amounts come from here.
const Bytes kCsv =
    "ФИО;Компания;Сумма\n"
    "Иванов Иван;ООО «Ромашка»;1000\n"
    "Петров Пётр;ООО «Ромашка»;2500,50\n";

TEST_F(Restore, UnchangedTxtRestoresByteForByte) {
  struct Case {
    const char* what;
    std::u32string text;
    const char* encoding;
    int tokens;
  };
  // tokens counts each occurrence: the third text names the person twice and the organization
  // once, which makes 3. That text also mixes all three kinds of line ending, so none may be
  // normalized on the way.
  const Case cases[] = {
      {"cp1251, CR LF", U"Договор с ООО «Ромашка»\r\nПодписал: Иванов Иван\r\n", "cp1251", 2},
      {"byte order mark", U"Иванов Иван и Петров Пётр\nООО «Ромашка»", "utf-8-sig", 3},
      {"mixed line endings", U"Иванов Иван\r\nООО «Ромашка»\nконец\rИванов Иван\r\n", "utf-8", 3},
      {"nothing replaced", U"Просто текст.\n", "utf-8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy copy = txt_copy("Письмо.txt", c.text, c.encoding);
    // The distance from the start of the array is the index of the case, so the four dictionaries
    // are stored under ids ending in 10 to 13.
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
    EXPECT_EQ(v.file_digest, sha256_hex(copy.bytes));
    // The file name carries no operation number, so the match is accepted but not confirmed.
    EXPECT_FALSE(v.identity_verified);

    const fs::path folder = out / std::to_string(&c - cases);
    const RestoreResult r = session.restore(id, file, folder);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.report, report);
    ASSERT_TRUE(r.path);
    EXPECT_EQ(*r.path, folder / "Письмо__обезличено__восстановлено.txt");
    // Compared as bytes, so the encoding, the byte order mark and the line ends have to come back
    // as well as the text.
    EXPECT_EQ(read_file(*r.path), encode_text(c.text, c.encoding));
    // A listing with exactly this name also shows that no staging folder stayed behind.
    EXPECT_EQ(listing(folder), std::vector<std::string>{"Письмо__обезличено__восстановлено.txt"});
  }
  // Neither list may still name a restoration; an entry left there would be taken for an
  // interrupted one at the next start.
  EXPECT_TRUE(index().value("pending", Json::array()).empty());
  EXPECT_TRUE(index().value("committed_pending", Json::array()).empty());
}

// Base text with three tokens: the organization once and the person twice.
const std::u32string kLetter =
    U"Договор с ООО «Ромашка».\nПодписал Иванов Иван.\nКопия: Иванов Иван\n";

// missing and extra are tokens found less or more often than the snapshot says, a token unknown to
// it counting as extra. restored is the text expected once the differences are acknowledged.
struct Edit {
  const char* what;
  std::u32string from, to;  // applied to the anonymized text
  std::vector<std::string> report;
  std::vector<std::string> missing, extra;
  std::u32string restored;
};

TEST_F(Restore, EditedTxtIsReportedRefusedAndSubstitutedWithAcknowledgement) {
  const std::string changed = "Текст с токенами изменён.";
  // The restored texts keep the recipient's edits: a doubled token is replaced in both places and
  // a deleted one leaves a gap. The last case has the right three tokens and is still refused,
  // because the words around one of them changed.
  const Edit edits[] = {
      {"deleted token",
       U"Копия: [[PERSON_001]]",
       U"Копия: ",
       {"Токенов в снимке: 3", "Найдено: 2", "Отсутствует: 1", changed, kDifferences},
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
    const std::u32string text = replace_all(decode_bytes(copy.bytes).text, e.from, e.to);
    // Guards the table: if from did not occur in the copy, nothing would be edited and the case
    // would test an unchanged file.
    ASSERT_NE(text, decode_bytes(copy.bytes).text);
    const fs::path file = returned("Письмо__обезличено.txt", encode_text(text, "cp1251"));
    const ValidationResult v = session.validate_restoration(op, file);
    EXPECT_EQ(v.report, lines(e.report));
    EXPECT_EQ(v.diff.tokens_missing, e.missing);
    EXPECT_EQ(v.diff.tokens_extra, e.extra);
    EXPECT_EQ(v.diff.text_changed, std::vector<std::string>{"Текст"});
    EXPECT_TRUE(critical(v.diff));

    const fs::path folder = out / e.what;
    // Without the acknowledgement the answer is a result with the same report as the check, not an
    // exception, and not even the folder is made.
    const RestoreResult refused = session.restore(op, file, folder);
    EXPECT_FALSE(refused.written);
    EXPECT_EQ(refused.report, lines(e.report));
    EXPECT_FALSE(refused.path);
    EXPECT_FALSE(fs::exists(folder));

    // The fourth argument acknowledges the differences; the report still names them.
    const RestoreResult r = session.restore(op, file, folder, true);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(r.report, lines(e.report));
    EXPECT_EQ(read_file(*r.path), encode_text(e.restored, "cp1251"));
  }
}

TEST_F(Restore, UnchangedCsvRestoresValueForValueInTheReturnedDialect) {
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  // Guards the test: were the column not taken for amounts, the comparison of financial values
  // would have nothing to look at.
  ASSERT_FALSE(copy.payload.snapshot["financial"].empty()) << "the amount column is financial";
  store({copy});
  const std::string report =
      lines({"Токенов в снимке: 4", "Найдено: 4", "Отсутствует: 0", kNoDifferences});

  const fs::path same = returned("Отчёт__обезличено.csv", copy.bytes);
  EXPECT_EQ(session.validate_restoration(op, same).report, report);
  RestoreResult r = session.restore(op, same, out / "a");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report);
  // In the dialect the copy was given, the result equals the original byte for byte.
  EXPECT_EQ(read_file(*r.path), kCsv);

  // Saved again by the recipient with commas, CR LF and Windows-1251: values are what count.
  TableFile resaved = load_csv(copy.bytes);
  resaved.delimiter = ",";
  resaved.newline = "\r\n";
  resaved.encoding = "cp1251";
  const fs::path other = returned("Отчёт__обезличено.csv", dump_csv(resaved, resaved.rows));
  EXPECT_EQ(session.validate_restoration(op, other).report, report);
  r = session.restore(op, other, out / "b");
  ASSERT_TRUE(r.written && r.path);
  const TableFile back = load_csv(read_file(*r.path));
  // Delimiter, line ends and encoding now differ from the original, so the rows are compared by
  // value. These three settings have to follow the returned file, as the next checks show.
  EXPECT_EQ(back.rows, load_csv(kCsv).rows);
  EXPECT_EQ(back.delimiter, ",");
  EXPECT_EQ(back.newline, "\r\n");
  EXPECT_EQ(back.encoding, "cp1251");
}

TEST_F(Restore, EditedCsvIsReportedRefusedAndSubstitutedWithAcknowledgement) {
  struct CsvEdit {
    const char* what;
    std::string from, to;  // applied to the copy's bytes
    std::vector<std::string> report;
    Diff diff;
    Bytes restored;
  };
  // The expected count is fixed at 4 because each case starts from the copy of kCsv; everything
  // else is passed in.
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
  // In the last case one token is doubled and an unknown one added, so 4 expected become 6 found
  // with none missing. An edited amount is critical even with all tokens in place, and it stays as
  // the recipient left it. The added row changes the shape but no recorded cell, so its list of
  // changed texts is empty.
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
       {"Токенов в снимке: 4", "Найдено: 3", "Отсутствует: 1", "Текст с токенами изменён: A3",
        kDifferences},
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
    const size_t at = edited.find(e.from);
    // Fails early when the searched bytes do not occur in the copy, before replace is given a
    // position that does not exist.
    ASSERT_NE(at, Bytes::npos);
    edited.replace(at, e.from.size(), e.to);
    const fs::path file = returned("Отчёт__обезличено.csv", edited);
    const ValidationResult v = session.validate_restoration(op, file);
    EXPECT_EQ(v.report, lines(e.report));
    // Comparing the JSON forms covers the fields together and prints readably when they differ.
    EXPECT_EQ(diff_json(v.diff), diff_json(e.diff));
    // Stays 2 in the case with an added row too, since the amounts to check are those of the
    // snapshot.
    EXPECT_EQ(v.financial_checked, 2);

    const fs::path folder = out / e.what;
    EXPECT_FALSE(session.restore(op, file, folder).written);
    // The refusal must not have created the folder that the acknowledged call then fills.
    EXPECT_FALSE(fs::exists(folder));
    const RestoreResult r = session.restore(op, file, folder, true);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(r.report, lines(e.report));
    EXPECT_EQ(read_file(*r.path), e.restored);
  }
}

TEST(MatchSnapshot, RulesInOrder) {
  const std::string doc_xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>[[PERSON_001]]</w:t></w:r></w:p></w:body></w:document>";
  const Bytes docx =
      testing::make_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", doc_xml}});
  Json structure = Json::object();
  for (const auto& [part, hash] : load_docx(docx).structure)
    structure[part] = hash;
  const Bytes xlsx = testing::make_package(testing::book_parts());
  const Json sheets = load_book(xlsx).sheet_names;

  // The names are crossed: the copy of Акт.txt is called Отчёт.csv, which is also the source name
  // of another entry. That makes the order of the rules visible.
  const Snapshots snapshots = {
      {"Договор.docx",
       {{"kind", "docx"},
        {"structure_version", 2},
        {"structure", structure},
        {"output_name", "Договор__обезличено.docx"}}},
      {"Отчёт.csv", {{"kind", "csv"}, {"output_name", "QZ-2025-000001__Отчёт__обезличено.csv"}}},
      {"Акт.txt", {{"kind", "txt"}, {"output_name", "Отчёт.csv"}}},
      {"Книга.xlsx",
       {{"kind", "xlsx"}, {"sheets", sheets}, {"output_name", "Книга__обезличено.xlsx"}}},
  };
  struct Case {
    const char* file;
    Bytes bytes;
    const char* expected;
  };
  // Names are tried before content, and cases with empty bytes must be settled by name alone.
  // Отчёт.csv goes to Акт.txt because output names win over source names. Акт__обезличено.csv has
  // the stem of Акт.txt but another extension and is refused.
  const Case cases[] = {
      {"QZ-2025-000001__Отчёт__обезличено.csv", "", "Отчёт.csv"},  // output name
      {"Отчёт.csv", "", "Акт.txt"},                                // output name before source name
      {"Акт.txt", "", "Акт.txt"},                                  // source name
      {"Договор__обезличено.docx", docx, "Договор.docx"},          // output name
      {"Акт__обезличено.txt", "", "Акт.txt"},                      // stem without the suffix
      {"договор от клиента.docx", docx, "Договор.docx"},           // structure
      {"Книга (правки).xlsx", xlsx, "Книга.xlsx"},                 // sheet names
      {"другое.csv", "a;b\n", "match: Не удалось сопоставить файл с операцией"},
      {"Акт__обезличено.csv", "", "match: Не удалось сопоставить файл с операцией"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string got;
    const std::string code =
        code_of([&] { got = _match_snapshot(c.file, snapshots, c.bytes).first; });
    // code_of answers ok when nothing was thrown; then the matched name counts, otherwise the
    // error text does. One expected column serves both outcomes.
    EXPECT_EQ(code == "ok" ? got : code, c.expected);
  }
  // The only snapshot of an operation takes any name.
  EXPECT_EQ(_match_snapshot("что угодно.csv", {snapshots[1]}, "").first, "Отчёт.csv");

  // Both entries share one snapshot, output name included, so the structure fits two of them and
  // cannot decide. The second name is still found below, because the file name without its suffix
  // gives the source name.
  const Snapshots twins = {snapshots[0], {"Приложение.docx", snapshots[0].second}};
  EXPECT_EQ(code_of([&] { _match_snapshot("файл.docx", twins, docx); }),
            "match-ambiguous: В пакете несколько файлов с одинаковой структурой. Верните "
            "обработанному файлу имя соответствующей обезличенной копии, чтобы выбрать "
            "правильный снимок.");
  EXPECT_EQ(_match_snapshot("Приложение__обезличено.docx", twins, docx).first, "Приложение.docx");
}

TEST_F(Restore, WrongOperationIsRefusedBeforeTheStoreIsRead) {
  const Copy copy = txt_copy("Договор.txt", kLetter, "utf-8");
  // Operation 4 has no dictionary: reading the store would fail with "vault-missing".
  const fs::path foreign = returned("QZ-2025-000003__Договор__обезличено.txt", copy.bytes);
  const std::string refusal =
      "wrong-operation: Файл относится к другой операции. Выберите соответствующий словарь.";
  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000004", foreign); }), refusal);
  // The acknowledgement is given here and does not help: it covers differences from the snapshot,
  // not a file of another operation.
  EXPECT_EQ(code_of([&] { session.restore("QZ-2025-000004", foreign, out, true); }), refusal);
  EXPECT_FALSE(fs::exists(out));

  store({copy}, "QZ-2025-000004");
  // Without an operation number in its name the file is accepted but not verified. The next check
  // puts the matching number in front and gets it verified.
  EXPECT_FALSE(
      session
          .validate_restoration("QZ-2025-000004", returned("Договор__обезличено.txt", copy.bytes))
          .identity_verified);
  EXPECT_TRUE(
      session
          .validate_restoration("QZ-2025-000004",
                                returned("QZ-2025-000004__Договор__обезличено.txt", copy.bytes))
          .identity_verified);
  // This operation has no dictionary either, so the refusal still comes from the number in the
  // name and not from the store.
  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000005", foreign); }), refusal);
}

TEST_F(Restore, SourceNamesAndMatching) {
  const Copy a = txt_copy("Договор.txt", kLetter, "utf-8");
  const Copy b = txt_copy("Акт.txt", U"Акт: ООО «Ромашка»\n", "utf-8");
  // Two files are needed here: the only snapshot of an operation takes any name, and the renamed
  // file would match at once.
  store({a, b});
  const fs::path renamed = returned("присланный файл.txt", b.bytes);
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, renamed); }),
            "match: Не удалось сопоставить файл с операцией");
  // A source name given by the caller replaces the matching, so the renamed file can be checked.
  // It has to be one of the operation's files, as the check after this one shows.
  const ValidationResult v = session.validate_restoration(op, renamed, "Акт.txt");
  EXPECT_EQ(v.source_name, "Акт.txt");
  EXPECT_FALSE(critical(v.diff));
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, renamed, "Счёт.txt"); }),
            "match-source: Файл отсутствует в операции");
  const RestoreResult r = session.restore(op, renamed, out, false, "Акт.txt");
  ASSERT_TRUE(r.written && r.path);
  // The restored name is built from the returned file's name and not from the source it was
  // matched to.
  EXPECT_EQ(r.path->filename(), "присланный файл__восстановлено.txt");
  EXPECT_EQ(read_file(*r.path), "Акт: ООО «Ромашка»\n");

  EXPECT_EQ(code_of([&] { session.validate_restoration("QZ-2025-000099", renamed); }),
            "vault-missing: Словарь операции не найден");
}

TEST_F(Restore, TwoDocxCopiesOfOneStructureAreAmbiguous) {
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Иванов Иван</w:t></w:r></w:p></w:body></w:document>"}});
  // Both copies come from the same bytes, so their structures are equal and a file with a new name
  // fits either.
  store({docx_copy("Договор.docx", original), docx_copy("Приложение.docx", original)});
  const fs::path file = returned("документ.docx", docx_copy("Договор.docx", original).bytes);
  // Compares the 16 characters of the code with its colon; the full message is already checked
  // with the matching rules.
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }).substr(0, 16),
            "match-ambiguous:");
  EXPECT_EQ(code_of([&] { session.restore(op, file, out); }).substr(0, 16), "match-ambiguous:");
  // Naming the source settles what the structure cannot.
  EXPECT_EQ(session.validate_restoration(op, file, "Приложение.docx").source_name,
            "Приложение.docx");
}

TEST_F(Restore, FileChangedBetweenCheckAndRestore) {
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  store({copy});
  const fs::path file = returned("Письмо__обезличено.txt", copy.bytes);
  const ValidationResult v = session.validate_restoration(op, file);
  write_file(file, copy.bytes + "\n");
  // The acknowledgement is given, so the digest of the checked bytes is the one thing that can
  // stop this call. It keeps a file from being restored on the strength of a check made on other
  // bytes.
  EXPECT_EQ(code_of([&] { session.restore(op, file, out, true, {}, v.file_digest); }),
            "file-changed: Файл изменился после проверки. Выполните проверку заново перед "
            "восстановлением.");
  EXPECT_FALSE(fs::exists(out));
  write_file(file, copy.bytes);
  // With the checked content back the same digest passes, though the file was written anew: the
  // content decides and not the time of writing.
  EXPECT_TRUE(session.restore(op, file, out, false, {}, v.file_digest).written);
}

TEST_F(Restore, RestoredNamesAreMadeUnique) {
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  store({copy});
  const fs::path file = returned("Отчёт__обезличено.csv", copy.bytes);
  // The existing name differs from the wanted one only in the case of its letters. It has to count
  // as taken all the same, since on some file systems both would be one file.
  write_file(out / "отчёт__ОБЕЗЛИЧЕНО__восстановлено.CSV", "чужой файл");
  EXPECT_EQ(session.restore(op, file, out).path->filename(),
            "Отчёт__обезличено__восстановлено (2).csv");
  // The first restored file now holds number 2, so the same call moves on to 3.
  EXPECT_EQ(session.restore(op, file, out).path->filename(),
            "Отчёт__обезличено__восстановлено (3).csv");
  EXPECT_EQ(read_file(out / "отчёт__ОБЕЗЛИЧЕНО__восстановлено.CSV"), "чужой файл");
  EXPECT_EQ(listing(out).size(), 3u);  // no staging folder left
}

TEST_F(Restore, ProgressAuditLineAndNothingPendingAfterwards) {
  const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
  store({copy});
  std::vector<std::string> steps;
  // The empty arguments stand for no source name, no digest and no cancel check; the last one
  // reports progress.
  const RestoreResult r = session.restore(
      op, returned("Письмо__обезличено.txt", copy.bytes), out, false, {}, {}, {},
      [&](int done, int total, const std::string& label) {
        steps.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + label);
      });
  EXPECT_TRUE(r.written);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "0/3 Проверка файла", "1/3 Возвращаем исходные значения",
                       "2/3 Сохраняем отдельную копию", "3/3 Восстановленная копия сохранена"}));
  // Matching the whole file means the log holds this single line: storing the payload by hand adds
  // none, and the entry names the operation but no file and no value. The time ends in Z for UTC.
  const Regex line(
      U"operation_id=QZ-2025-000007 file_id=- sheet=- cell=- entity_type=- action=restore "
      U"confidence=- timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  EXPECT_TRUE(line.full_match(utf8_to_u32(read_file(root / "app.log"))))
      << read_file(root / "app.log");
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
  // The progress call with done equal to 2 announces saving and sets the flag, so polls before
  // that answer false and the next one cancels.
  EXPECT_EQ(code_of([&] {
              session.restore(
                  op, file, out, false, {}, {}, [&] { return saving; },
                  [&](int done, int, const std::string&) { saving = done == 2; });
            }),
            "cancelled: Операция отменена");
  // Checks the contents of out: neither the restored file nor its staging folder may be left.
  EXPECT_TRUE(listing(out).empty());
  EXPECT_TRUE(index().value("pending", Json::array()).empty());

  {
    // The lock is kept in a static so that it lives as long as the other process; an ordinary
    // local would release it when the lambda returns.
    const test_support::OtherProcess other([&] { static auto held = operation_lock(root); });
    EXPECT_EQ(code_of([&] { session.restore(op, file, out); }).substr(0, 14), "operation-busy");
  }
  EXPECT_FALSE(fs::exists(out / "Письмо__обезличено__восстановлено.txt"));
}

TEST_F(Restore, UnchangedDocxRestoresItsExactRunsAndMetadata) {
  const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  // The organization's name is split over three runs, the middle one bold, and the second
  // paragraph has an escaped ampersand. Getting the same bytes back needs the stored text of each
  // run and the same escaping. The third paragraph has nothing to replace.
  const std::string document =
      kDecl +
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t xml:space=\"preserve\">Договор с ООО «Ром</w:t></w:r>"
      "<w:r><w:rPr><w:b/></w:rPr><w:t>аш</w:t></w:r><w:r><w:t xml:space=\"preserve\">ка» "
      "подписан.</w:t></w:r></w:p><w:p><w:r><w:t>Подписал: Иванов Иван &amp; Ко</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Без данных</w:t></w:r></w:p></w:body></w:document>";
  const std::string core =
      kDecl +
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Договор с Ивановым</dc:title>"
      "<dc:creator>Иванов Иван</dc:creator></cp:coreProperties>";
  const std::string app =
      kDecl +
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Word</Application><Company>ООО «Ромашка»</Company></Properties>";
  const Bytes original = testing::make_package({{"[Content_Types].xml", "<Types/>"},
                                                {"word/document.xml", document},
                                                {"docProps/core.xml", core},
                                                {"docProps/app.xml", app}});
  const Copy copy = docx_copy("Договор.docx", original);
  // These two assertions make sure that both text and metadata were really changed; otherwise
  // equality after the restoration would prove nothing.
  ASSERT_EQ(load_docx(copy.bytes).paragraphs[0].text, U"Договор с [[ORG_001]] подписан.");
  ASSERT_NE(member(copy.bytes, "docProps/core.xml"), core);
  store({copy});

  const fs::path file = returned("Договор__обезличено.docx", copy.bytes);
  const std::string report =
      lines({"Токенов в снимке: 2", "Найдено: 2", "Отсутствует: 0", kNoDifferences});
  EXPECT_EQ(session.validate_restoration(op, file).report, report);
  RestoreResult r = session.restore(op, file, out / "a");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report);
  const Bytes restored = read_file(*r.path);
  // The members are compared unpacked, one by one; the packages themselves need not be equal byte
  // for byte.
  for (const char* part : {"word/document.xml", "docProps/core.xml", "docProps/app.xml"}) {
    EXPECT_EQ(member(restored, part), member(original, part)) << part;
  }

  // The recipient edited the core properties: their version stays and is named.
  const Bytes edited = with_member(copy.bytes, "docProps/core.xml",
                                   member(copy.bytes, "docProps/core.xml") + "<!-- правка -->");
  const fs::path file2 = returned("Договор__обезличено.docx", edited);
  // The appended XML comment is no difference of text or structure, so the check reports the same
  // as before and no acknowledgement is needed. Only the restoration adds a line naming the part
  // it left alone.
  EXPECT_EQ(session.validate_restoration(op, file2).report, report);
  r = session.restore(op, file2, out / "b");
  ASSERT_TRUE(r.written && r.path);
  EXPECT_EQ(r.report, report +
                          "\nИзменённые или удалённые метаданные не перезаписаны: "
                          "docProps/core.xml");
  const Bytes kept = read_file(*r.path);
  EXPECT_EQ(member(kept, "docProps/core.xml"), member(edited, "docProps/core.xml"));
  // The choice is made for each part: the edited core.xml stays, while the untouched app.xml and
  // the document go back to the original.
  EXPECT_EQ(member(kept, "docProps/app.xml"), app);
  EXPECT_EQ(member(kept, "word/document.xml"), member(original, "word/document.xml"));
}

TEST_F(Restore, EditedDocxIsRefusedAndSubstitutedWithAcknowledgement) {
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>Подписал Иванов Иван</w:t></w:r></w:p></w:body></w:document>"}});
  const Copy copy = docx_copy("Договор.docx", original);
  store({copy});
  const Bytes doc = member(copy.bytes, "word/document.xml");
  // The edit adds an unknown token beside the known one, so 2 are found where 1 was expected, and
  // none is missing.
  const std::string edited_doc = u32_to_utf8(replace_all(
      utf8_to_u32(doc), U"Подписал [[PERSON_001]]", U"Подписала [[PERSON_001]], [[ORG_999]]"));
  const fs::path file = returned("Договор__обезличено.docx",
                                 with_member(copy.bytes, "word/document.xml", edited_doc));
  const std::string report =
      lines({"Токенов в снимке: 1", "Найдено: 2", "Отсутствует: 0",
             "Дополнительные или неизвестные токены: 1 — [[ORG_999]]",
             "Текст с токенами изменён: word/document.xml!p000001", kDifferences});
  EXPECT_EQ(session.validate_restoration(op, file).report, report);
  EXPECT_FALSE(session.restore(op, file, out).written);
  const RestoreResult r = session.restore(op, file, out, true);
  ASSERT_TRUE(r.written && r.path);
  // The paragraph is no longer the recorded one, so the stored original must not be put back over
  // the edit. The edited sentence stays, its known token is replaced and the unknown one is left
  // as text.
  EXPECT_EQ(load_docx(read_file(*r.path)).paragraphs[0].text,
            U"Подписала Иванов Иван, [[ORG_999]]");
}

// Equality here means the same shown text and the same formula, or none in both; styles and raw
// markup play no part.
struct CellView {
  std::string text;
  std::optional<std::string> formula;
  bool operator==(const CellView&) const = default;
};

// Keyed by sheet and reference, so two books can be compared whatever the order of their cells.
std::map<CellKey, CellView> cells_of(const Bytes& package) {
  std::map<CellKey, CellView> out;
  for (const Cell& c : load_book(package).cells) {
    out[{c.sheet, c.ref}] = {u32_to_utf8(c.text),
                             c.formula ? std::optional(u32_to_utf8(*c.formula)) : std::nullopt};
  }
  return out;
}

TEST_F(Restore, UnchangedXlsxRestoresEveryValueAndFormula) {
  const Bytes original = testing::make_package(testing::with_part(
      testing::book_parts(), "docProps/app.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\"http://schemas."
      "openxmlformats.org/officeDocument/2006/extended-properties\"><Company>ООО «Ромашка»"
      "</Company></Properties>"));
  const Copy copy = xlsx_copy("Клиенты.xlsx", original);
  const auto before = cells_of(original);
  const auto anonymized = cells_of(copy.bytes);
  // These assertions show that the copy differs in each way the restoration has to undo: a
  // replaced value, a multiplied number and a formula turned into text.
  ASSERT_EQ(anonymized.at({"Клиенты", "A2"}).text, "[[PERSON_001]]");
  ASSERT_EQ(anonymized.at({"Клиенты", "C2"}).text, "1500");
  ASSERT_FALSE(anonymized.at({"Клиенты", "E3"}).formula);  // written as a static value
  store({copy});

  const fs::path file = returned("Клиенты__обезличено.xlsx", copy.bytes);
  const ValidationResult v = session.validate_restoration(op, file);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  EXPECT_EQ(v.report,
            lines({"Токенов в снимке: 7", "Найдено: 7", "Отсутствует: 0", kNoDifferences}));
  const RestoreResult r = session.restore(op, file, out);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  const auto after = cells_of(restored);
  // The loop below only visits cells of the original, so a cell too many would go unnoticed
  // without comparing the sizes.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, cell] : before) {
    EXPECT_EQ(after.at(key), cell) << key.first << "!" << key.second;
  }
  EXPECT_EQ(member(restored, "docProps/app.xml"), member(original, "docProps/app.xml"));
}

TEST_F(Restore, EditedXlsxKeepsEditsAndSubstitutesWithAcknowledgement) {
  const Bytes original = testing::make_package(testing::book_parts());
  const Copy copy = xlsx_copy("Клиенты.xlsx", original);
  store({copy});
  // The multiplied amount edited, a token typed into a new place, a token deleted.
  Bytes edited = write_numbers(copy.bytes, {{{"Клиенты", "C2"}, "1700"}});
  // The book is loaded again because write_updates works from a Book that describes the package it
  // is given, and write_numbers has just changed that package.
  const Book again = load_book(edited);
  edited = write_updates(edited, again,
                         {{{"Клиенты", "B4"}, U"для [[PERSON_002]]"}, {{"Клиенты", "A3"}, U"—"}});
  const fs::path file = returned("Клиенты__обезличено.xlsx", edited);
  const ValidationResult v = session.validate_restoration(op, file);
  EXPECT_EQ(v.diff.tokens_missing, std::vector<std::string>{"[[PERSON_001]]"});
  EXPECT_EQ(v.diff.tokens_extra, std::vector<std::string>{"[[PERSON_002]]"});
  ASSERT_EQ(v.diff.financial_changes.size(), 1u);
  EXPECT_EQ(v.diff.financial_changes[0].after, "1700");
  // A3 and C2 have records and are compared with them. B4 appears only through its extra token,
  // and C2 is listed among the changed amounts as well.
  EXPECT_EQ(v.diff.text_changed, (std::vector<std::string>{"Клиенты!A3", "Клиенты!C2"}));
  EXPECT_FALSE(session.restore(op, file, out).written);

  const RestoreResult r = session.restore(op, file, out, true);
  ASSERT_TRUE(r.written && r.path);
  const auto after = cells_of(read_file(*r.path));
  EXPECT_EQ(after.at({"Клиенты", "C2"}).text, "1700");  // edited since: kept
  // The stored pairs of token and value serve this cell, which held no token when the copy was
  // made.
  EXPECT_EQ(after.at({"Клиенты", "B4"}).text, "для Петров Пётр");
  EXPECT_EQ(after.at({"Клиенты", "A3"}).text, "—");
  EXPECT_EQ(after.at({"Клиенты", "A2"}).text, "Иванов Иван");
  // The recipient left B5 alone, so its original formula returns even though C2, one of the cells
  // it sums, was edited and kept.
  EXPECT_EQ(after.at({"Клиенты", "B5"}).formula, std::optional<std::string>("SUM(C2:C3)"));
}

TEST_F(Restore, KindsThatCannotBeRestoredYetAreRefusedClearly) {
  Copy copy;
  copy.payload.name = "Старый.xls";
  // The name matches, so the refusal can only come from the kind held in the snapshot.
  copy.payload.snapshot = {{"kind", "xls"}, {"output_name", "Старый__обезличено.xls"}};
  store({copy});
  const fs::path file = returned("Старый__обезличено.xls", "\xD0\xCF\x11\xE0");
  EXPECT_EQ(code_of([&] { session.validate_restoration(op, file); }),
            "restore-kind: Восстановление книг XLS в этой версии программы не поддерживается");
}

// ---- a crash during restoration ----

TEST(RestoreCrash, RecoveredAtTheNextStart) {
  struct Case {
    const char* what;
    const char* call;   // the store call that never returns
    int nth;            // on the journal's account
    bool link_by_hand;  // the restored file had been linked when the process died
    bool kept;
  };
  // The rows stop the child at ever later journal calls: the second put, the second put-done and
  // the first remove. Only the last comes after the commit, so only there must the restored file
  // survive; in the other two recovery takes everything back.
  const Case cases[] = {
      {"journal begun", "put", 2, false, false},
      {"linked, not yet committed", "put-done", 2, true, false},
      {"committed", "remove", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "data";
    const fs::path out = dir / "out";
    // The vault keeps its entries in files, so what the child wrote before it died can be read by
    // the parent. Entries in memory would have vanished with the child.
    auto vault = std::make_shared<test_support::FileVault>(dir / "vault");
    const std::string op = "QZ-2025-000002";
    const Copy copy = txt_copy("Письмо.txt", kLetter, "utf-8");
    {
      // This session ends before the fork, so the child opens one of its own and none is shared
      // between the processes.
      Session s(vault, root);
      s._store(op, {copy.payload});
    }
    const fs::path file = write_file(dir / "Письмо__обезличено.txt", copy.bytes);
    const pid_t child = ::fork();
    if (child == 0) {
      int calls = 0;
      // _exit stops the process without running destructors, so nothing is rolled back and the
      // disk stays as a crash would leave it. Only calls for the journal's accounts are counted.
      // The hook is set in the child's own memory and does not affect the parent.
      vault->on_call = [&](const std::string& call, const std::string& account) {
        if (call == c.call && account.starts_with("pending:") && ++calls == c.nth) ::_exit(0);
      };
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
    // Status 0 comes only from the hook. 4 means the restoration threw, and 3 that it finished
    // without reaching the chosen call, so a changed number of journal writes fails here and does
    // not pass unnoticed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The index is read from the disk and not through a session, because opening one would already
    // run the recovery.
    const Json index = read_index(root);
    const std::vector<std::string> pending = index_list(index, "pending");
    ASSERT_EQ(pending.size(), 1u);
    const std::string id = pending.front();
    // A journal id is the operation, the word restore and 32 hexadecimal digits, so several
    // restorations of one operation do not meet.
    EXPECT_TRUE(Regex(U"QZ-2025-000002-restore-[0-9a-f]{32}").full_match(utf8_to_u32(id))) << id;
    const fs::path restored = out / "Письмо__обезличено__восстановлено.txt";
    fs::path stage;
    // The staging folder lies inside out, under a hidden name that starts with the journal id;
    // that is how it can be traced to its entry.
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().starts_with("." + id + "-")) stage = e.path();
    }
    // Makes by hand the state in which the file already has its final name but the commit was not
    // recorded. Both names lead to the same content, and recovery has to remove both.
    if (c.link_by_hand) fs::create_hard_link(stage / "restored.partial", restored);

    // Opening a session runs the recovery, so its messages can be read straight away.
    Session next(vault, root);
    const std::string outcome =
        c.kept ? "Готовые копии и словарь сохранены." : "Незавершённые копии и словарь удалены.";
    EXPECT_EQ(next.recovery_messages,
              std::vector<std::string>{id + ": временные данные прерванной операции удалены. " +
                                       outcome});
    // Whatever the outcome, no hidden staging folder may remain in out.
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    EXPECT_EQ(fs::exists(restored), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(restored), u32_to_utf8(kLetter));
    }
    EXPECT_TRUE(index_list(read_index(root), "pending").empty());
    EXPECT_TRUE(index_list(read_index(root), "committed_pending").empty());
    // The journal entry must be gone from the vault as well as from the index.
    EXPECT_EQ(code_of([&] { vault->get("pending:" + id); }),
              "vault-missing: Словарь операции не найден");
    EXPECT_NO_THROW(vault->get(op));  // the operation's dictionary is never touched
  }
}

// ---- the command line over the real store ----

TEST(RestoreCli, CheckAndRestore) {
  // The program opens the real store here, so the test runs only where a private secret service is
  // provided.
  if (!test_support::private_secret_service())
    GTEST_SKIP() << "run under scripts/with-secret-service";
  TempDir dir;
  const fs::path data = dir / "data";
  const Copy copy = csv_copy("Отчёт.csv", kCsv);
  const std::string op = "QZ-2025-000042";
  {
    // The session ends with this block, before the program opens the same data folder in another
    // process.
    Session s(open_vault(data), data);
    s._store(op, {copy.payload});
  }
  const fs::path file = write_file(dir / "Отчёт__обезличено.csv", copy.bytes);
  // Puts the data folder in front of the command, so each call works on the test's own store. The
  // arguments are taken by value, so the insertion stays inside the lambda.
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
  // The file has its plain copy name without the operation number, so the program reports the
  // match as not verified.
  EXPECT_EQ(checked.at("identity_verified"), false);
  EXPECT_EQ(checked.at("financial_checked"), 2);
  EXPECT_EQ(checked.at("file_digest"), sha256_hex(copy.bytes));
  EXPECT_EQ(checked.at("diff").at("tokens_expected"), 4);
  EXPECT_EQ(checked.at("report"),
            lines({"Токенов в снимке: 4", "Найдено: 4", "Отсутствует: 0", kNoDifferences}));

  // The same command runs twice on the same file: the second result gets a number, and both must
  // equal the original.
  for (const char* expected :
       {"Отчёт__обезличено__восстановлено.csv", "Отчёт__обезличено__восстановлено (2).csv"}) {
    r = cli({"restore", "--operation", op, "--out", (dir / "out").string(), file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json restored = Json::parse(r.out);
    EXPECT_EQ(restored.at("written"), true);
    EXPECT_EQ(restored.at("path"), (dir / "out" / expected).string());
    EXPECT_EQ(read_file(dir / "out" / expected), kCsv);
  }

  write_file(file, copy.bytes + "Сидоров;[[ORG_001]];1\n");
  r = cli({"restore", "--operation", op, "--out", (dir / "edited").string(), file.string()});
  // A refusal because of differences is an ordinary result with exit code 0. The caller has to
  // look at written, and the output has no path in that case.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("written"), false);
  EXPECT_FALSE(Json::parse(r.out).contains("path"));
  r = cli({"restore", "--operation", op, "--out", (dir / "edited").string(), "--acknowledge",
           file.string()});
  EXPECT_EQ(Json::parse(r.out).at("written"), true);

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
  const Bytes original = encode_text(
      U"Договор с ООО «Ромашка», ИНН 7707083893.\r\nПодписал: Иванов Иван Иванович\r\n", "cp1251");
  const fs::path file = write_file(dir / "Договор.txt", original);
  ProcessResult r = cli({"anonymize", "--out", (dir / "copies").string(), "--yes", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json built = Json::parse(r.out);
  const std::string id = built.at("operation_id");
  const std::string copy = built.at("outputs").at(0);
  // Guards the round trip: a copy equal to its source would make the comparison at the end
  // meaningless.
  ASSERT_NE(read_file(copy), original);

  r = cli({"check", "--operation", id, copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("critical"), false);
  r = cli({"--progress", "restore", "--operation", id, "--out", (dir / "back").string(), copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress goes to the error stream, so standard output holds nothing but the JSON parsed next.
  EXPECT_EQ(r.err,
            "0/3 Проверка файла\n1/3 Возвращаем исходные значения\n2/3 Сохраняем отдельную "
            "копию\n3/3 Восстановленная копия сохранена\n");
  const Json restored = Json::parse(r.out);
  EXPECT_EQ(restored.at("written"), true);
  EXPECT_EQ(read_file(restored.at("path").get<std::string>()), original);
}

// ---- round trips through a real build ----

struct RoundTrip : test_support::SessionFixture<> {
  fs::path copies = dir / "Копии";
  // Apart from copies, so restored files do not share a folder with the copies they are made from.
  fs::path back = dir / "Восстановлено";

  // Imports, analyzes and builds copies of the files, accepting whatever the rescan leaves.
  BuildResult build(const std::vector<fs::path>& files,
                    const std::function<void()>& before_build = {}) {
    for (const ImportResult& r : session.import_files(files)) {
      EXPECT_EQ(r.status, "ready") << r.path << ": " << r.error;
    }
    session.analyze();
    // Called between analysis and build, when the sources have their ids and a test can still
    // choose a factor for numbers.
    if (before_build) before_build();
    return session.build_copy(copies, [](const std::vector<RemainingItem>&) { return true; });
  }
};

TEST_F(RoundTrip, TextAndCsvCopiesComeBackByteForByte) {
  const Bytes contract = encode_text(
      U"Договор № 15 с ООО «Ромашка», ИНН 7707083893.\r\nПодписал: Иванов Иван Иванович, "
      U"тел. +7 999 123-45-67\r\n",
      "cp1251");
  // Holds all three kinds of line ending and is written with a byte order mark; both must survive
  // the build and the restoration.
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
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const fs::path copy = built.outputs[i];
    // Shows that the build replaced something in each file, without which the round trip would
    // prove nothing.
    ASSERT_NE(read_file(copy), read_file(files[i]));
    const ValidationResult v = session.validate_restoration(built.operation_id, copy);
    EXPECT_EQ(v.source_name, files[i].filename().string());
    EXPECT_FALSE(critical(v.diff)) << v.report;
    // Only the end of the report is fixed, because the number of tokens depends on what the
    // analysis finds.
    EXPECT_TRUE(v.report.ends_with("\nОтсутствует: 0\nРасхождений со снимком нет.")) << v.report;
    const RestoreResult r = session.restore(built.operation_id, copy, back);
    ASSERT_TRUE(r.written && r.path);
    EXPECT_EQ(read_file(*r.path), read_file(files[i]));
  }

  // The contract with a token deleted: refused, then restored around the edit.
  const fs::path copy = built.outputs[0];
  std::u32string text = decode_bytes(read_file(copy)).text;
  // Takes the first token of the copy; the dereference relies on there being one. Its offsets
  // count characters of the decoded text, so the erasure below cannot cut a character in half.
  const Match token = *token_regex().search(text);
  text.erase(token.start(), token.end() - token.start());
  write_file(copy, encode_text(text, "cp1251"));
  const ValidationResult v = session.validate_restoration(built.operation_id, copy);
  EXPECT_EQ(v.diff.tokens_missing.size(), 1u);
  EXPECT_EQ(v.diff.text_changed, std::vector<std::string>{"Текст"});
  EXPECT_FALSE(session.restore(built.operation_id, copy, back).written);
  const RestoreResult r = session.restore(built.operation_id, copy, back, true);
  ASSERT_TRUE(r.written && r.path);
  // The deleted token leaves a gap and the others get their values back, so none may be left in
  // the restored text.
  EXPECT_FALSE(token_regex().search(decode_bytes(read_file(*r.path)).text)) << read_file(*r.path);
}

TEST_F(RoundTrip, DocxCopyRestoresItsRunsAndMetadata) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  // As in the test with a copy made by hand, the organization's name runs over three differently
  // formatted runs, but here the analysis itself has to find it across them.
  const std::string document =
      decl +
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t xml:space=\"preserve\">Договор с ООО «Ром</w:t></w:r><w:r>"
      "<w:rPr><w:b/></w:rPr><w:t>ашка</w:t></w:r><w:r><w:t xml:space=\"preserve\">», ИНН "
      "7707083893.</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">Подписал: Иванов "
      "Иван Иванович</w:t></w:r></w:p><w:sectPr/></w:body></w:document>";
  const std::string core =
      decl +
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Договор с Ивановым</dc:title>"
      "<dc:creator>Иванов Иван</dc:creator></cp:coreProperties>";
  const std::string app =
      decl +
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Word</Application><Company>ООО «Ромашка»</Company></Properties>";
  const Bytes original = testing::make_package(
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
       {"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"},
       {"word/document.xml", document},
       {"docProps/core.xml", core},
       {"docProps/app.xml", app}});
  const fs::path file = write_file(dir / "Договор.docx", original);
  const BuildResult built = build({file});
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  // Text and core properties must both differ from the original, or their equality after the
  // restoration would show nothing.
  ASSERT_NE(member(copy, "word/document.xml"), document);
  ASSERT_NE(member(copy, "docProps/core.xml"), core);

  const ValidationResult v = session.validate_restoration(built.operation_id, built.outputs[0]);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  RestoreResult r = session.restore(built.operation_id, built.outputs[0], back);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  EXPECT_EQ(member(restored, "word/document.xml"), document);
  EXPECT_EQ(member(restored, "docProps/core.xml"), core);
  EXPECT_EQ(member(restored, "docProps/app.xml"), app);

  // One line break after the XML is enough for the part to count as edited. The file keeps the
  // name of the copy and only lies in another folder, so it is still matched by name.
  const fs::path edited =
      write_file(dir / "Входящие" / built.outputs[0].filename(),
                 with_member(copy, "docProps/core.xml", member(copy, "docProps/core.xml") + "\n"));
  r = session.restore(built.operation_id, edited, back);
  ASSERT_TRUE(r.written && r.path);
  EXPECT_TRUE(r.report.ends_with(
      "Расхождений со снимком нет.\nИзменённые или удалённые метаданные не перезаписаны: "
      "docProps/core.xml"))
      << r.report;
  // Keeping the edited part must not stop the others from being restored.
  EXPECT_EQ(member(read_file(*r.path), "docProps/app.xml"), app);
  EXPECT_EQ(member(read_file(*r.path), "word/document.xml"), document);
}

TEST_F(RoundTrip, XlsxCopyRestoresEveryValueAndFormula) {
  const Bytes original = testing::make_package(testing::with_part(
      testing::book_parts(), "docProps/app.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties xmlns=\"http://schemas."
      "openxmlformats.org/officeDocument/2006/extended-properties\"><Company>ООО «Ромашка»"
      "</Company></Properties>"));
  const fs::path file = write_file(dir / "Клиенты.xlsx", original);
  const BuildResult built = build({file}, [&] {
    // Column 2 is C, counted from 0, and the factor is typed with a decimal comma, so the 1000 in
    // C2 becomes the 1500 checked below.
    session.set_numeric_factor(session.sources.at(0).file_id, {{"Клиенты", 2}}, U"1,5");
  });
  ASSERT_EQ(built.outputs.size(), 1u);
  const Bytes copy = read_file(built.outputs[0]);
  EXPECT_EQ(cells_of(copy).at({"Клиенты", "C2"}).text, "1500");
  EXPECT_NE(cells_of(copy).at({"Клиенты", "A2"}).text, "Иванов Иван");

  const ValidationResult v = session.validate_restoration(built.operation_id, built.outputs[0]);
  EXPECT_FALSE(critical(v.diff)) << v.report;
  const RestoreResult r = session.restore(built.operation_id, built.outputs[0], back);
  ASSERT_TRUE(r.written && r.path);
  const Bytes restored = read_file(*r.path);
  const auto before = cells_of(original);
  const auto after = cells_of(restored);
  // Same number of cells first, then each cell of the original by key, so neither a lost nor an
  // added one can slip through.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, cell] : before) {
    EXPECT_EQ(after.at(key), cell) << key.first << "!" << key.second;
  }
  EXPECT_EQ(member(restored, "docProps/app.xml"), member(original, "docProps/app.xml"));
}

}  // namespace
}  // namespace anonymizer
