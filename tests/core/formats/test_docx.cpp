/*
 * Builds small DOCX packages in memory, loads them and checks the paragraphs, the table roles and
 * the structure fingerprints that load_docx derives from the XML. Edits go in through write_docx
 * or replace_tokens, and the result is loaded again to see which text nodes changed. A paragraph
 * is addressed by its part name together with its number, because numbering starts again in each
 * part. Edits may change the text inside existing nodes but not the structure around them. The
 * last test fixes the error code and message for each refused input.
 */
#include "anonymizer/core/formats/docx/docx.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "docx_support.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using testing::body;
using testing::kW;
using testing::package;
using testing::para;
using testing::row;

using test_support::code_of;

// Returns the first paragraph whose whole text is equal, so for a text that occurs twice the order
// in the document decides. The reference points into doc, which must outlive it. A missing text
// throws, which fails the test at once.
const Paragraph& find(const DocxFile& doc, std::u32string_view text) {
  for (const Paragraph& p : doc.paragraphs) {
    if (p.text == text) return p;
  }
  throw std::runtime_error("no paragraph " + u32_to_utf8(text));
}

TEST(Docx, ParagraphsTextNodesAndNumbering) {
  // The body gives four paragraphs: the plain one, the one with empty text, the anchor and the
  // text box inside it. The fifth comes from the header part that package adds.
  const std::string doc_xml =
      body(para({"Договор с ", "ООО &amp; Ко"}) +
           "<w:p><w:r><w:drawing/></w:r></w:p>" +  // no text element: not a paragraph, no number
           "<w:p><w:r><w:t/></w:r><w:r><w:t></w:t></w:r><w:r><w:t>x</w:t></w:r></w:p>" +
           "<w:p><w:r><w:t>до</w:t></w:r><w:r><w:txbxContent>" + para({"в рамке"}) +
           "</w:txbxContent></w:r><w:r><w:t>после</w:t></w:r></w:p>");
  const DocxFile doc = load_docx(package(doc_xml));
  std::vector<std::string> parts;
  for (const auto& [name, text] : doc.parts)
    parts.push_back(name);
  // The parts come in name order. The package also has [Content_Types].xml, but that member is not
  // loaded as a part.
  EXPECT_EQ(parts,
            (std::vector<std::string>{"word/document.xml", "word/header1.xml", "word/styles.xml"}));
  ASSERT_EQ(doc.paragraphs.size(), 5u);
  const Paragraph& first = doc.paragraphs[0];
  EXPECT_EQ(first.ref, "p000001");
  EXPECT_EQ(first.text, U"Договор с ООО & Ко");
  ASSERT_EQ(first.text_nodes.size(), 2u);
  // A node's start and end are offsets into the part's XML as written, with &amp; still escaped,
  // while the paragraph's text holds the plain "&". Positions in one cannot be used in the other.
  EXPECT_EQ(
      doc.parts.at("word/document.xml")
          .substr(first.text_nodes[1].start, first.text_nodes[1].end - first.text_nodes[1].start),
      U"ООО &amp; Ко");
  const Paragraph& empties = doc.paragraphs[1];
  EXPECT_EQ(empties.ref, "p000002");
  EXPECT_EQ(empties.text_nodes.size(), 2u);  // the self-closing w:t is not a node
  // The text box paragraph is its own paragraph; the anchor keeps only its own text.
  EXPECT_EQ(doc.paragraphs[2].text, U"допосле");
  EXPECT_EQ(doc.paragraphs[3].text, U"в рамке");
  EXPECT_EQ(doc.paragraphs[4].part, "word/header1.xml");
  // The first paragraph of the header has the same number as the first of the body, so the number
  // alone does not identify a paragraph.
  EXPECT_EQ(doc.paragraphs[4].ref, "p000001");

  const auto u = units(doc);
  ASSERT_EQ(u.size(), 5u);
  EXPECT_EQ(u[4].sheet, "word/header1.xml");
  // A unit's row runs on across the parts, here 4 for the fifth paragraph, though its number began
  // again at p000001. The sheet field holds the part name.
  EXPECT_EQ(u[4].row, 4);
  EXPECT_EQ(u[0].role, "unknown");
}

TEST(Docx, TableRoles) {
  // Three tables for three ways to a role. The first has labels beside their values, the second a
  // header row over its columns, and the third a row that looks like a header but has a digit in
  // one label.
  const std::string doc_xml =
      body("<w:tbl>" + row({"ИНН", "7707083893"}) +
           row({"Телефон", "+7 999 123-45-67", "доб. 12"}) + "</w:tbl>" + "<w:tbl>" +
           row({"ФИО", "Телефон", "Сумма"}) + row({"Иванов И.И.", "+7 999", "100"}) +
           row({"Петров", "ИНН", "7707083893"}) + row({"только", "две"}) + "</w:tbl>" + "<w:tbl>" +
           row({"ФИО", "Телефон", "Сумма 2024"}) + row({"Сидоров", "+7 1", "5"}) + "</w:tbl>");
  const DocxFile doc = load_docx(package(doc_xml));
  // The number stands in two tables and find returns the first, where the label to its left gives
  // the role.
  EXPECT_EQ(find(doc, U"7707083893").role, "id:INN");
  EXPECT_EQ(find(doc, U"доб. 12").role, "id:PHONE");  // nearest identifying label to the left
  EXPECT_EQ(find(doc, U"ФИО").role, "header");
  EXPECT_TRUE(find(doc, U"ФИО").header_row);
  EXPECT_EQ(find(doc, U"Иванов И.И.").role, "id:PERSON");
  EXPECT_EQ(find(doc, U"+7 999").role, "id:PHONE");
  EXPECT_EQ(find(doc, U"100").role, "financial");
  EXPECT_EQ(find(doc, U"только").role, "unknown");  // a row of another width
  // A digit in a header label keeps the row from being the header row.
  EXPECT_EQ(find(doc, U"Сидоров").role, "unknown");
  EXPECT_FALSE(find(doc, U"Сумма 2024").header_row);
}

// A signature row names roles ("директор") but holds the people themselves: it is
// no header row, or the names in it would never be analyzed.
TEST(Docx, SignatureRowIsNoHeaderRow) {
  const DocxFile doc =
      load_docx(package(body("<w:tbl>" +
                             row({"Генеральный директор _____ /В.Н. Савин/",
                                  "Исполнительный директор _____ /О.П. Лебедева/"}) +
                             "</w:tbl>")));
  EXPECT_FALSE(find(doc, U"Генеральный директор _____ /В.Н. Савин/").header_row);
  EXPECT_FALSE(find(doc, U"Исполнительный директор _____ /О.П. Лебедева/").header_row);
}

TEST(Docx, TokenReplacesANameSplitOverThreeRuns) {
  const Bytes pkg = package(body(para({"Ива", "нов И.", "И. подписал"}) + para({"Другой"})));
  const DocxFile doc = load_docx(pkg);
  // The span counts characters of the joined paragraph text, end not included: "Иванов И.И." is 0
  // to 11 and crosses all three nodes. The token goes whole into the first node, the second is
  // emptied but stays, and the third keeps what follows the span.
  const Bytes out =
      write_docx(doc, {{{"word/document.xml", "p000001"}, {{0, 11, U"[[PERSON_001]]"}}}});
  const DocxFile again = load_docx(out);
  const Paragraph& p = again.paragraphs[0];
  ASSERT_EQ(p.text_nodes.size(), 3u);
  EXPECT_EQ(p.text_nodes[0].text, U"[[PERSON_001]]");
  EXPECT_EQ(p.text_nodes[1].text, U"");
  EXPECT_EQ(p.text_nodes[2].text, U" подписал");
  // Untouched members and the untouched paragraph keep their bytes.
  const auto before = local_slices(pkg);
  // Members without edits must be carried over byte for byte, not merely with equal content.
  const auto after = local_slices(out);
  for (const char* name : {"word/styles.xml", "word/header1.xml", "[Content_Types].xml"}) {
    EXPECT_EQ(before.at(name), after.at(name)) << name;
  }
  EXPECT_NE(u32_to_utf8(again.parts.at("word/document.xml")).find(para({"Другой"})),
            std::string::npos);
  EXPECT_EQ(again.structure, doc.structure);  // only texts changed
}

TEST(Docx, NodeEditsWithSeveralSpansAndEscaping) {
  const DocxFile doc = load_docx(package(body(para({"ООО «А&amp;Б»", " и ", "Иванов"}))));
  // "ООО «А&Б»" is nine characters, as the escaped ampersand counts as one, so " и " is 9 to 12
  // and "Иванов" 12 to 18. The other three spans are skipped without an error: one is empty, one
  // starts below zero and one ends past 18. They also overlap the first span, so applying them
  // would spoil its token.
  const auto edits = _node_edits(doc.paragraphs[0], {{0, 9, U"[[ORG_001]]"},
                                                     {12, 18, U"[[PERSON_001]]"},
                                                     {5, 5, U"ignored"},
                                                     {-1, 2, U"ignored"},
                                                     {3, 99, U"ignored"}});
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].text, U"[[ORG_001]]");
  // The middle node lies between the spans and still has an edit, with its text unchanged.
  EXPECT_EQ(edits[1].text, U" и ");
  EXPECT_EQ(edits[2].text, U"[[PERSON_001]]");
  // Edit texts are ready to go into the XML: both the replacement and the rest of the node, plain
  // after loading, are escaped.
  const auto escaped = _node_edits(doc.paragraphs[0], {{0, 3, U"<x>"}});
  EXPECT_EQ(escaped[0].text, U"&lt;x&gt; «А&amp;Б»");
}

TEST(Docx, ReplaceTokensAndExactNodes) {
  const Bytes anonymized = package(body(para({"[[PERSON_001]]", "", " и [[ORG_001]]"}) +
                                        para({"вписано: [[PERSON_001]] [[EMAIL_009]]"})));
  // [[EMAIL_009]] has no alias, so it must stay in the text as it is.
  const std::map<std::string, std::u32string> aliases = {{"[[PERSON_001]]", U"Иванов И.И."},
                                                         {"[[ORG_001]]", U"ООО «Ромашка»"}};
  const DocxFile plain = load_docx(replace_tokens(anonymized, aliases));
  EXPECT_EQ(plain.paragraphs[0].text, U"Иванов И.И. и ООО «Ромашка»");
  EXPECT_EQ(plain.paragraphs[1].text, U"вписано: Иванов И.И. [[EMAIL_009]]");

  // Exact nodes give back the original split of a name over its runs, which an alias cannot do as
  // it goes whole into one node. They need one string per text node: the first paragraph has three
  // of each and is restored, the second has one node against two strings and falls back to the
  // aliases.
  const ExactNodes exact = {
      {{"word/document.xml", "p000001"}, {U"Ива", U"нов И.И.", U" и ООО «Ромашка»"}},
      {{"word/document.xml", "p000002"}, {U"a", U"b"}}};
  const DocxFile restored = load_docx(replace_tokens(anonymized, aliases, &exact));
  EXPECT_EQ(restored.paragraphs[0].text_nodes[0].text, U"Ива");
  EXPECT_EQ(restored.paragraphs[0].text_nodes[1].text, U"нов И.И.");
  EXPECT_EQ(restored.paragraphs[1].text, U"вписано: Иванов И.И. [[EMAIL_009]]");  // count differs

  const Bytes untouched = package(body(para({"нет токенов"})));
  // Without a token to replace, the package comes back with the same bytes and is not packed
  // again.
  EXPECT_EQ(replace_tokens(untouched, aliases), untouched);
}

TEST(Docx, FingerprintsFollowStructureNotText) {
  const DocxFile a = load_docx(package(body(para({"один"}))));
  const DocxFile b = load_docx(package(body(para({"другой текст"}))));
  std::string changed = body(para({"один"}));
  // Changes one attribute value and no text, so the document's fingerprint has to differ.
  // Fingerprints are kept per part, so the one for the styles stays equal.
  changed.replace(changed.find("w:val=\"left\""), 12, "w:val=\"right\"");
  const DocxFile c = load_docx(package(changed));
  EXPECT_EQ(a.structure.at("word/document.xml"), b.structure.at("word/document.xml"));
  EXPECT_EQ(a.legacy_structure.at("word/document.xml"), b.legacy_structure.at("word/document.xml"));
  EXPECT_NE(a.structure.at("word/document.xml"), c.structure.at("word/document.xml"));
  EXPECT_EQ(a.structure.at("word/styles.xml"), c.structure.at("word/styles.xml"));
}

// Stored snapshots of earlier versions hold the older fingerprint, so it never changes for the
// same part; and a run of many megabytes is fingerprinted like a short one.
TEST(Docx, LegacyFingerprintIsStableAndScales) {
  const std::string doc =
      body(para({"один", "два"}) + "<w:p><w:r><w:t>три</w:t><w:tab/></w:r></w:p>");
  // The value is fixed on purpose. If it changes, fingerprints already stored no longer match
  // unchanged documents.
  EXPECT_EQ(load_docx(package(doc)).legacy_structure.at("word/document.xml"),
            "a3453bfaf476e9e35440a0ff05700c6d1e2fbbda6037c626a288adb4fb702a93");
  std::string long_run;
  // Two million words of six characters make one run of twelve million characters. Its fingerprint
  // must equal that of a paragraph holding just "x", since text length plays no part in it.
  for (int i = 0; i < 2'000'000; ++i)
    long_run += "слово ";
  const DocxFile big = load_docx(package(body(para({long_run}))));
  EXPECT_EQ(big.legacy_structure.at("word/document.xml"),
            load_docx(package(body(para({"x"})))).legacy_structure.at("word/document.xml"));
}

TEST(Docx, TextCoverage) {
  // The part has three w:t elements: one with text and one empty inside the paragraph, and one
  // outside it. Edits are addressed by paragraph, so the text outside has no address.
  const std::u32string part =
      U"<w:hdr " + utf8_to_u32(kW) +
      U"><w:p><w:r><w:t>a</w:t></w:r><w:r><w:t></w:t></w:r></w:p><w:t>orphan</w:t></w:hdr>";
  EXPECT_EQ(text_coverage(part), (std::pair<size_t, size_t>{2, 1}));
}

TEST(Docx, Refusals) {
  EXPECT_EQ(code_of([] { load_docx("not a zip"); }), "docx-zip: Файл не является документом DOCX");
  // Still a valid ZIP, but without the main document part. The user sees the same message as for a
  // file that is no ZIP, and only the code tells the two apart.
  const Bytes no_doc = rebuild_zip(package(body(para({"x"}))), {}, {"word/document.xml"});
  EXPECT_EQ(code_of([&] { load_docx(no_doc); }), "docx-package: Файл не является документом DOCX");
  EXPECT_EQ(code_of([] {
              // These two bytes are not valid UTF-8, since the first needs a continuation byte
              // after it. One bad part is enough to refuse the whole document.
              load_docx(package(body(para({"x"})), {{"word/footer1.xml", "\xC8\xE2"}}));
            }),
            "docx-encoding: В документе DOCX неизвестная кодировка XML");
  EXPECT_EQ(code_of([] {
              load_docx(package(body(para({"x"})), {{"word/footer1.xml", "<a><b></a>"}}));
            }),
            "docx-xml: Повреждена XML-часть DOCX: word/footer1.xml");
  const DocxFile doc = load_docx(package(body(para({"x"}))));
  EXPECT_EQ(code_of([&] {
              // The document has no ninth paragraph. An edit that finds no target must throw,
              // because dropping it would leave the original text in the copy with no sign of it.
              write_docx(doc, {{{"word/document.xml", "p000009"}, {{0, 1, U"y"}}}});
            }),
            "docx-paragraph: Абзац DOCX больше не найден");
}

}  // namespace
}  // namespace anonymizer
