// Copies made by hand the way a build makes them (the values, the anonymized bytes and what the
// dictionary keeps of them), and the sessions the restoration tests check them in.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/docx/docx_copies.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/formats/text/text_copies.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/formats/xlsx/xlsx_copies.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/session/session.hpp"
#include "session_fixture.hpp"
#include "session_internals.hpp"
#include "support.hpp"

namespace anonymizer::testing {

// Turns text, CSV, Word and Excel originals into finished copies by swapping four fixed values for
// tokens, and pairs the resulting bytes with a Payload of records, aliases and a snapshot.
// spans_in finds the values, anonymize applies the spans, and each format's function builds the
// payload around the result. Restore puts such payloads straight into a session and the bytes into
// a folder of returned files, while RoundTrip goes through the session's own import, analysis and
// build. The verdict strings must match the report's wording exactly, since the report helpers
// compare and replace whole lines.
inline constexpr const char* kDifferences =
    "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.";
inline constexpr const char* kNoDifferences = "Расхождений со снимком нет.";
// The last line of a report once the user has acknowledged the differences and restored.
inline constexpr const char* kAcknowledged = "Есть расхождения. Восстановлено с подтверждением.";

// The values a copy's tokens stand for, in the order a build would find them.
struct Replacement {
  // Held as code points because spans are counted in them; the token is UTF-8 and is converted
  // when a span is made.
  std::u32string surface;
  std::string token;
};
// No value contains or overlaps another. anonymize depends on this: with overlapping spans its gap
// length would wrap round and text would be copied twice.
inline const std::vector<Replacement> kValues = {{U"ООО «Ромашка»", "[[ORG_001]]"},
                                                 {U"Иванов Иван", "[[PERSON_001]]"},
                                                 {U"Петров Пётр", "[[PERSON_002]]"},
                                                 {U"ООО \"Вектор\"", "[[ORG_002]]"}};

// Pairs run token first, value second, and cover the whole list, including values that do not
// occur in the file at hand.
inline std::vector<std::pair<std::string, std::string>> aliases() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Replacement& r : kValues)
    out.emplace_back(r.token, u32_to_utf8(r.surface));
  return out;
}

// Spans (start, end, token) of every value in a text, in order.
inline std::vector<TextSpan> spans_in(std::u32string_view text) {
  std::vector<TextSpan> spans;
  for (const Replacement& r : kValues) {
    // The search resumes after the whole match, so repeated occurrences of one value give separate
    // spans that never overlap.
    for (size_t at = text.find(r.surface); at != std::u32string::npos;
         at = text.find(r.surface, at + r.surface.size())) {
      spans.push_back({static_cast<long long>(at), static_cast<long long>(at + r.surface.size()),
                       utf8_to_u32(r.token)});
    }
  }
  // Matches were collected value by value, not by position. In "Иванов Иван, ООО «Ромашка»" the
  // organization (start 13) is found before the person (start 0), and anonymize needs them
  // ascending.
  std::sort(spans.begin(), spans.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.start < b.start; });
  return spans;
}

// Copies the gap before each span, then the token, then continues from the span's end. In kLetter
// the organization covers 10 to 23, so ten characters are copied, the token is added and copying
// resumes at the full stop. Text without values comes back unchanged.
inline std::u32string anonymize(std::u32string_view text) {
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

// Continues after the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty, or the loop would never end.
inline std::u32string replace_all(std::u32string text, std::u32string_view from,
                                  std::u32string_view to) {
  for (size_t at = text.find(from); at != std::u32string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Inserts the suffix before the last dot: "a.b.txt" becomes "a.b__обезличено.txt". The name must
// contain a dot; without one the second substr throws std::out_of_range.
inline std::string copy_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  return name.substr(0, dot) + "__обезличено" + name.substr(dot);
}

// A built copy: what the dictionary keeps of it and the bytes that were handed out.
struct Copy {
  Payload payload;
  Bytes bytes;
};

// Keeps the whole text as a single record, written even when nothing was replaced. The encoding
// affects only the bytes; the record is UTF-8 and tokens are counted before encoding.
inline Copy txt_copy(const std::string& name, const std::u32string& original,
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

inline Copy csv_copy(const std::string& name, const Bytes& original) {
  const TableFile table = load_csv(original);
  // A separate copy takes the replacements, so the loaded table stays as read and is still passed
  // to dump_csv along with the new rows.
  std::vector<std::vector<std::u32string>> rows = table.rows;
  Copy c;
  c.payload.name = name;
  Json financial = Json::array();
  for (const TextUnit& u : table.units) {
    // Amounts are taken from the original table, before any replacement, together with the row and
    // column indexes that also address the rows below.
    if (u.role == "financial" && !u.header_row) {
      financial.push_back({{"sheet", ""},
                           {"cell", u.ref},
                           {"header", u32_to_utf8(u.header)},
                           {"value", u32_to_utf8(u.text)},
                           {"row", u.row},
                           {"col", u.col}});
    }
    if (u.header_row) continue;
    const std::u32string anonymized = anonymize(u.text);
    // Only cells that really change get a record; header rows were skipped above and keep their
    // text.
    if (anonymized == u.text) continue;
    rows[u.row][u.col] = anonymized;
    c.payload.records.push_back(
        {name, "", u.ref, u32_to_utf8(u.text), u32_to_utf8(anonymized), "", "", "text"});
  }
  std::vector<std::u32string> values;
  Json widths = Json::array();
  // Rows may differ in length, so the snapshot keeps each row's own width as well as the largest.
  // Both are measured on the replaced rows, whose shape is the original's.
  size_t width = 0;
  for (const auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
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
  c.bytes = dump_csv(table, rows);
  return c;
}

// Metadata cleaned on the written package, its records added, as a build does.
inline Bytes clean_metadata(const Bytes& written, Payload& payload) {
  // The cleaner is given only the bytes, so the file name is filled in here before its records
  // join the payload. Callers must keep the returned package, not the one they passed in.
  SanitizedPackage clean = sanitize_metadata(written);
  for (Occurrence& r : clean.records) {
    r.file_name = payload.name;
    payload.records.push_back(r);
  }
  return clean.package;
}

inline Copy docx_copy(const std::string& name, const Bytes& original) {
  const DocxFile doc = load_docx(original);
  Copy c;
  c.payload.name = name;
  DocxUpdates updates;
  for (const Paragraph& p : doc.paragraphs) {
    std::vector<TextSpan> spans = spans_in(p.text);
    if (spans.empty()) continue;
    // The joined paragraph text loses where one text node ends and the next begins, so the
    // original node texts are saved as a JSON array beside it.
    Json nodes = Json::array();
    for (const TextNode& n : p.text_nodes)
      nodes.push_back(u32_to_utf8(n.text));
    c.payload.records.push_back({name, p.part, p.ref, u32_to_utf8(p.text),
                                 u32_to_utf8(anonymize(p.text)), "", dumps(nodes), "docx-nodes"});
    updates[{p.part, p.ref}] = std::move(spans);
  }
  // Cleaning comes after the text is written and before the reload, so the structure, paragraph
  // count and tokens in the snapshot describe the bytes handed out.
  c.bytes = clean_metadata(write_docx(doc, updates), c.payload);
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
inline Copy xlsx_copy(const std::string& name, const Bytes& original) {
  const Book book = load_book(original);
  const auto parts = _part_texts(original);
  Copy c;
  c.payload.name = name;
  CellUpdates values;
  // Shared-formula ids are paired with the sheet's part, so equal ids in different parts stay
  // separate groups.
  std::set<std::pair<std::string, std::string>> groups;
  for (const Cell& cell : book.cells) {
    if (cell.header_row) continue;
    const std::u32string anonymized = anonymize(cell.text);
    if (anonymized == cell.text) continue;
    values[{cell.sheet, cell.ref}] = anonymized;
    Occurrence r{name, cell.sheet, cell.ref, u32_to_utf8(cell.text), u32_to_utf8(anonymized),
                 "",   "",         "text"};
    // For a formula cell the text alone is not enough, so its original element is kept too, taken
    // from the parts as they were before writing.
    if (cell.formula) {
      r.value_type = "xlsx-formula-cell";
      r.original_raw = u32_to_utf8(cell_element_text(parts, cell));
    }
    if (cell.shared_formula_id) groups.insert({cell.part, *cell.shared_formula_id});
    c.payload.records.push_back(r);
  }
  // A second pass is needed because a group member may come before the cell that put its group in
  // the set. Members not yet updated are written with their own text and recorded with equal
  // original and anonymized values; those already in the map are skipped, which avoids a second
  // record.
  for (const Cell& cell : book.cells) {
    if (!cell.shared_formula_id || !groups.contains({cell.part, *cell.shared_formula_id}) ||
        values.contains({cell.sheet, cell.ref})) {
      continue;
    }
    values[{cell.sheet, cell.ref}] = cell.text;
    c.payload.records.push_back({name, cell.sheet, cell.ref, u32_to_utf8(cell.text),
                                 u32_to_utf8(cell.text), "",
                                 u32_to_utf8(cell_element_text(parts, cell)), "xlsx-formula-cell"});
  }
  // The workbook must have a sheet "Клиенты" with SUM(C2:C3) in B5 and 1000 in C2: these originals
  // are written into the records as constants, not read from the book.
  const CellUpdates formulas = {{{"Клиенты", "B5"}, U"CONCATENATE(SUM(C2:C3),\"[[ORG_001]]\")"}};
  c.payload.records.push_back({name, "Клиенты", "B5", "SUM(C2:C3)",
                               "CONCATENATE(SUM(C2:C3),\"[[ORG_001]]\")", "formula", "", "text"});
  Bytes written = write_updates(original, book, values, formulas, true);
  // Works on the output of the previous write, so both sets of changes end up in one package. The
  // new number is 1000 × 1.5 = 1500, and the factor in the snapshot below must agree with it.
  written = write_numbers(written, {{{"Клиенты", "C2"}, "1500"}});
  c.payload.records.push_back(
      {name, "Клиенты", "C2", "1000", "1500", "coefficient", "1000", "number"});
  c.bytes = clean_metadata(written, c.payload);

  // Reloads the cleaned package, so amounts and tokens are those of the finished copy, including
  // the multiplied C2 if its column counts as financial.
  const Book copy = load_book(c.bytes);
  Json financial = Json::array();
  std::vector<std::u32string> texts;
  for (const Cell& cell : copy.cells) {
    texts.push_back(cell.text);
    // Formulas are counted besides cell texts, otherwise the token placed inside the B5 literal
    // would be missed.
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

// The lines of a report, as the check joins them.
inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : "\n") + item;
  return out;
}

// The report lines as an acknowledged restoration gives them: the verdict replaced.
inline std::string acknowledged_lines(std::vector<std::string> items) {
  // Only an exact match on the last line is replaced; an empty report or one ending in another
  // verdict passes through unchanged.
  if (!items.empty() && items.back() == kDifferences) items.back() = kAcknowledged;
  return lines(items);
}

// The session over a store kept in memory: copies are stored under `op` and come back
// from the recipient into "Входящие".
struct Restore : test_support::SessionFixture<> {
  std::filesystem::path out = dir / "Восстановлено";
  std::string op = "QZ-2025-000007";

  // Stores all payloads together under one operation, `op` when no id is given. The bytes are not
  // stored; a test hands them back through returned.
  void store(const std::vector<Copy>& copies, const std::string& id = "") {
    std::vector<Payload> payloads;
    for (const Copy& c : copies)
      payloads.push_back(c.payload);
    internals(session)._store(id.empty() ? op : id, payloads);
  }
  std::filesystem::path returned(const std::string& name, const Bytes& bytes) {
    return test_support::write_file(dir / "Входящие" / name, bytes);
  }
  Json index() { return internals(session)._index(); }
};

// A table of two people of one organization, with an amount column.
inline const Bytes kCsv =
    "ФИО;Компания;Сумма\n"
    "Иванов Иван;ООО «Ромашка»;1000\n"
    "Петров Пётр;ООО «Ромашка»;2500,50\n";

// Base text with three tokens: the organization once and the person twice.
inline const std::u32string kLetter =
    U"Договор с ООО «Ромашка».\nПодписал Иванов Иван.\nКопия: Иванов Иван\n";

// Round trips through a real build.
struct RoundTrip : test_support::SessionFixture<> {
  std::filesystem::path copies = dir / "Копии";
  std::filesystem::path back = dir / "Восстановлено";

  // Imports, analyzes and builds copies of the files, accepting whatever the rescan leaves.
  BuildResult build(const std::vector<std::filesystem::path>& files,
                    const std::function<void()>& before_build = {}) {
    // A file that is not ready is reported as a test failure but does not stop the run, so
    // analysis and build still follow.
    for (const ImportResult& r : session.import_files(files)) {
      EXPECT_EQ(r.status, "ready") << r.path << ": " << r.error;
    }
    session.analyze();
    // Runs between analysis and build, the point where a test can alter the session after the
    // findings exist and before copies are made from them.
    if (before_build) before_build();
    return session.build_copy(copies, [](const std::vector<RemainingItem>&) { return true; });
  }
};

}  // namespace anonymizer::testing
