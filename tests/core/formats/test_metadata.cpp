/*
 * Checks how private properties are stripped from Office packages, how they are put back, and
 * which warnings name the content that stays unprotected. The packages are mostly built in memory:
 * small string helpers make XML, part lists collect it, and make_package turns a list into an
 * archive. The metadata tests pass that archive to sanitize_metadata, which returns a cleaned
 * package with records, then hand a possibly edited copy and those same records to
 * restore_metadata. The warning tests compare (part, message) pairs in exact order, so both the
 * wording and the sequence are fixed here. Two tests repeat the main checks on fixture files read
 * from disk.
 */
#include "anonymizer/core/formats/office/metadata.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/xml_spans.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using testing::make_package;
using testing::Parts;
using testing::with_part;
using testing::without_part;

// Must stay above the constants built from it: namespace-scope strings in one source file are
// initialised from top to bottom, so kCore and kCustom would otherwise read it before it was
// constructed. Cleaned parts are also compared with text that starts with this exact declaration,
// line break included.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// Holds two people's names, a title, a revision number and a date. The tests expect the cleaned
// root to have no children at all, so the harmless-looking revision and date go as well.
const std::string kCore =
    kDecl +
    "<cp:coreProperties "
    "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
    "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<dc:title>Договор с Ивановым</dc:title><dc:creator>Иванов Иван</dc:creator>"
    "<cp:lastModifiedBy>Петров Пётр</cp:lastModifiedBy><cp:revision>3</cp:revision>"
    "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-01-15T10:00:00Z</dcterms:created>"
    "</cp:coreProperties>";

// Mixes four elements that cleaning removes (Template, Company, Manager, HyperlinkBase) with four
// that it keeps (TotalTime, Pages, Application, AppVersion). The line break and two spaces before
// Pages matter: they show that text between kept elements survives unchanged. The application name
// goes in unescaped, so it must be valid XML text.
std::string app(const std::string& application) {
  return kDecl +
         "<Properties "
         "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
         "<Template>Normal.dotm</Template><TotalTime>5</TotalTime>\r\n  <Pages>1</Pages>"
         "<Application>" +
         application +
         "</Application><Company>ООО «Ромашка»</Company><Manager>Сидоров С.</Manager>"
         "<HyperlinkBase>\\\\srv\\Иванов</HyperlinkBase><AppVersion>16.0000</AppVersion>"
         "</Properties>";
}

// The client's name sits in the property's value, but the property's own name can tell something
// too. The tests therefore expect the whole property element to go, leaving an empty root.
const std::string kCustom =
    kDecl +
    "<Properties "
    "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
    "<property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" name=\"Клиент\">"
    "<vt:lpwstr>Иванов</vt:lpwstr></property></Properties>";

const std::string kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const std::string kRels = "http://schemas.openxmlformats.org/package/2006/relationships";

// Declares on the root the prefixes that the body fragments in these tests use. A fragment with a
// prefix not listed here would not be namespace-correct XML, so a new one has to be added to this
// root first. The body is inserted as it stands and must already be well-formed.
std::string word_document(const std::string& body) {
  return kDecl + "<w:document xmlns:w=\"" + kW +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
         "xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "xmlns:o=\"urn:schemas-microsoft-com:office:office\">"
         "<w:body>" +
         body + "<w:sectPr/></w:body></w:document>";
}

// The text is not escaped, so a caller has to write & and < as entities. The xml:space attribute
// marks leading and trailing spaces as significant.
std::string run(const std::string& text) {
  return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string para(const std::string& inner) {
  return "<w:p>" + inner + "</w:p>";
}

// The smallest Word package the tests work with, without any docProps part, so a test controls
// exactly which metadata exists. The relationship part of the document is empty here;
// WordDocumentWithEveryRisk swaps in one with real targets.
Parts docx_parts(const std::string& document) {
  return {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"png\" ContentType=\"image/png\"/></Types>"},
      {"_rels/.rels", "<Relationships xmlns=\"" + kRels + "\"/>"},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", "<Relationships xmlns=\"" + kRels + "\"/>"},
  };
}

// Works on its own copy of the list, so the caller's parts stay as they were. The parts are
// appended as core, app, custom, while the records are expected as core, custom, app; the tests
// thereby show that record order does not come from archive order.
Parts with_metadata(Parts parts, const std::string& application) {
  parts.push_back({"docProps/core.xml", kCore});
  parts.push_back({"docProps/app.xml", app(application)});
  parts.push_back({"docProps/custom.xml", kCustom});
  return parts;
}

// A Word document and a workbook, each with an author, a title and a company.
Bytes docx_with_properties() {
  return make_package(
      with_metadata(docx_parts(word_document(para(run("Текст")))), "Microsoft Office Word"));
}

Bytes xlsx_with_properties() {
  // The book's own docProps/app.xml is taken out first, so that the one added by with_metadata is
  // the only part of that name. Repeated XML parts make sanitize_metadata refuse the package.
  return make_package(
      with_metadata(without_part(testing::book_parts(), "docProps/app.xml"), "Microsoft Excel"));
}

// Throws when the part is missing, so a lost part fails the test instead of passing as an empty
// string in a comparison.
Bytes member(const Bytes& package, const std::string& name) {
  Bytes out;
  if (!read_zip_member(package, name, out)) throw std::runtime_error("no member " + name);
  return out;
}

using test_support::code_of;

// Local names of the root's children.
std::vector<std::string> children_of(const Bytes& xml) {
  // The root is the first span, and its children are indexes into the same list. at(0) throws if
  // there is no element at all.
  const std::vector<ElementSpan> spans = element_spans(utf8_to_u32(xml));
  std::vector<std::string> out;
  for (size_t c : spans.at(0).children) {
    const std::string& name = spans[c].name;
    // Names come as {namespace}local, and the cut is made after the last brace: {urn:x}Pages gives
    // Pages. For a name without a namespace rfind returns npos, and npos + 1 wraps to 0, so the
    // whole name is kept.
    out.push_back(name.substr(name.rfind('}') + 1));
  }
  return out;
}

// Listed in the order in which the records are expected, because CopiesCarryNoProperty compares
// record i with entry i. Reordering this list breaks that test.
const std::vector<std::string> kMetadataParts = {"docProps/core.xml", "docProps/custom.xml",
                                                 "docProps/app.xml"};

// Pairs a label for failure messages with a builder. Keeping a function pointer rather than
// finished bytes means the package is built while a test runs, after the string constants it needs
// have been initialised.
struct Kind {
  const char* name;
  Bytes (*make)();
};
const Kind kKinds[] = {{"docx", docx_with_properties}, {"xlsx", xlsx_with_properties}};

TEST(Metadata, CopiesCarryNoProperty) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Bytes original = kind.make();
    const SanitizedPackage clean = sanitize_metadata(original);

    EXPECT_EQ(children_of(member(clean.package, "docProps/core.xml")), std::vector<std::string>{});
    EXPECT_EQ(children_of(member(clean.package, "docProps/custom.xml")),
              std::vector<std::string>{});
    // The surviving names are compared as an exact ordered list, so a property dropped by mistake
    // fails here just as a private one left behind does.
    EXPECT_EQ(children_of(member(clean.package, "docProps/app.xml")),
              (std::vector<std::string>{"TotalTime", "Pages", "Application", "AppVersion"}));
    for (const std::string& part : kMetadataParts) {
      const Bytes text = member(clean.package, part);
      // Searches the raw bytes of the part, so a value left in an attribute or in stray text is
      // found too, which the check of the children would miss. A stem is enough for inflected
      // forms: the title's "Ивановым" contains "Иванов".
      for (const char* value : {"Иванов", "Петров", "Ромашка", "Сидоров", "Normal.dotm", "srv"})
        EXPECT_EQ(text.find(value), std::string::npos) << part << " keeps " << value;
    }
    // Everything but the properties stays as written.
    EXPECT_EQ(member(clean.package, "docProps/app.xml"),
              kDecl +
                  "<Properties "
                  "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "extended-properties\" "
                  "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "docPropsVTypes\"><TotalTime>5</TotalTime>\r\n  <Pages>1</Pages><Application>" +
                  (std::string(kind.name) == "docx" ? "Microsoft Office Word" : "Microsoft Excel") +
                  "</Application><AppVersion>16.0000</AppVersion></Properties>");

    // One record per changed part, in the order core, custom, app.
    ASSERT_EQ(clean.records.size(), 3u);
    // The size was asserted just before, which stops the test on a mismatch, so indexing the
    // records and kMetadataParts up to 2 stays in range.
    for (size_t i = 0; i < 3; ++i) {
      const Occurrence& r = clean.records[i];
      EXPECT_EQ(r.sheet, kMetadataParts[i]);
      EXPECT_EQ(r.file_name, "");
      EXPECT_EQ(r.cell, "");
      // The readable original field stays empty on purpose in these records: the old content
      // travels only in original_raw, checked below.
      EXPECT_EQ(r.original, "");
      EXPECT_EQ(r.token, "package");
      EXPECT_EQ(r.value_type, "package-xml");
      // The record keeps the cleaned part as plain text. Restoring needs it to tell whether the
      // recipient changed the part, since the returned package alone cannot show that.
      EXPECT_EQ(r.anonymized, member(clean.package, r.sheet));
      // The original goes through base64, so its exact bytes come back, including ones a text
      // field might not carry, such as a byte order mark.
      EXPECT_EQ(base64_decode(r.original_raw), member(original, r.sheet));
    }

    // Every other member keeps its bytes.
    const auto before = local_slices(original);
    // These are compared as stored in the archive, not as unpacked content, so a member that was
    // merely compressed again would also be noticed. The equal sizes rule out an extra member,
    // which the loop over the old names alone would not see.
    const auto after = local_slices(clean.package);
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, slice] : before) {
      if (name.rfind("docProps/", 0) == 0) continue;
      EXPECT_EQ(after.at(name), slice) << name;
    }
  }
}

TEST(Metadata, RestoringAnUnchangedCopyBringsEveryPartBack) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Bytes original = kind.make();
    const SanitizedPackage clean = sanitize_metadata(original);
    const RestoredMetadata back = restore_metadata(clean.package, clean.records);
    EXPECT_EQ(back.changed, std::vector<std::string>{});
    // Compares the unpacked lists of parts rather than the archives, so names, contents and order
    // must match while the compressed form of the restored parts is free to differ.
    EXPECT_EQ(read_zip(back.package), read_zip(original));
  }
}

TEST(Metadata, EditedCorePropertiesStayAndAreListed) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Bytes original = kind.make();
    const SanitizedPackage clean = sanitize_metadata(original);
    const Bytes edited_core =
        kDecl +
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Правка получателя</dc:title>"
        "</cp:coreProperties>";
    // The second argument of rebuild_zip replaces the named parts with new content, which stands
    // in for a recipient saving the cleaned file with a changed title.
    const Bytes returned = rebuild_zip(clean.package, {{"docProps/core.xml", edited_core}});
    const RestoredMetadata back = restore_metadata(returned, clean.records);
    // The edit wins over the stored original: the part is reported as changed and kept. The
    // decision is taken part by part, so app and custom still get their originals back.
    EXPECT_EQ(back.changed, std::vector<std::string>{"docProps/core.xml"});
    EXPECT_EQ(member(back.package, "docProps/core.xml"), edited_core);
    EXPECT_EQ(member(back.package, "docProps/app.xml"), member(original, "docProps/app.xml"));
    EXPECT_EQ(member(back.package, "docProps/custom.xml"), kCustom);
  }
}

// The part as another XML writer would put it: apostrophes around the declaration's values and
// whitespace after the root.
std::string reserialized(std::string xml) {
  // The search text includes the quotes, so at is the opening quote and at + length - 1 the
  // closing one; for "1.0", five characters, these are at and at + 4. Only the first match is
  // altered, and that lies in the declaration because it opens the part. A value that is absent is
  // skipped.
  for (const char* value : {"\"1.0\"", "\"UTF-8\"", "\"yes\""}) {
    const size_t at = xml.find(value);
    if (at == std::string::npos) continue;
    xml[at] = '\'';
    xml[at + std::strlen(value) - 1] = '\'';
  }
  // Whitespace after the root element is allowed in XML and is not part of the document's content,
  // so the part still counts as the same document.
  return xml + "\n";
}

TEST(Metadata, RestoreCases) {
  const Bytes original = docx_with_properties();
  const SanitizedPackage clean = sanitize_metadata(original);
  const Bytes cleaned_app = member(clean.package, "docProps/app.xml");
  // The cases separate a change of form from a change of content. A byte order mark, other quotes
  // or a trailing line break leave the part unlisted and let the original return. A removed part,
  // bytes that are no longer UTF-8, or different XML put it on the list. Putting kCore back also
  // counts as an edit, although it equals the original, because the comparison is with the cleaned
  // text. Listed parts follow the order of the records.
  const struct {
    const char* name;
    Bytes returned;
    std::vector<std::string> changed;
  } cases[] = {
      {"custom part removed",
       rebuild_zip(clean.package, {}, {"docProps/custom.xml"}),
       {"docProps/custom.xml"}},
      {"byte order mark added by an editor",
       rebuild_zip(clean.package, {{"docProps/app.xml", "\xEF\xBB\xBF" + cleaned_app}}),
       {}},
      {"app part not UTF-8 any more",
       rebuild_zip(clean.package, {{"docProps/app.xml", cleaned_app + "\xff"}}),
       {"docProps/app.xml"}},
      {"core and app edited",
       rebuild_zip(clean.package,
                   {{"docProps/core.xml", kCore}, {"docProps/app.xml", "<Properties/>"}}),
       {"docProps/core.xml", "docProps/app.xml"}},
      // Another program re-serialized the part: the same document, so the originals go back.
      {"app written again in another form",
       rebuild_zip(clean.package, {{"docProps/app.xml", reserialized(cleaned_app)}}),
       {}},
      {"part repeated",
       make_package([&] {
         Parts parts = read_zip(clean.package);
         // The second copy is identical to the cleaned part, so no content has changed, yet the
         // part is still listed: with two entries of one name, a match in content is not enough to
         // restore it.
         parts.push_back({"docProps/core.xml", member(clean.package, "docProps/core.xml")});
         return parts;
       }()),
       {"docProps/core.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RestoredMetadata back = restore_metadata(c.returned, clean.records);
    EXPECT_EQ(back.changed, c.changed);
    for (const Occurrence& r : clean.records) {
      const bool listed = std::find(c.changed.begin(), c.changed.end(), r.sheet) != c.changed.end();
      // Only parts outside the list have to equal the original. A listed part has whatever content
      // its case gave it, and the removed one may have nothing to read, in which case member would
      // throw.
      if (listed) continue;
      EXPECT_EQ(member(back.package, r.sheet), member(original, r.sheet)) << r.sheet;
    }
  }
  // Nothing to put back: the returned bytes themselves.
  const Bytes edited = rebuild_zip(
      clean.package, {}, {"docProps/core.xml", "docProps/app.xml", "docProps/custom.xml"});
  // Compares whole archives byte for byte, which is stricter than the read_zip comparison above:
  // when all three parts are gone, the archive must not be rewritten at all.
  EXPECT_EQ(restore_metadata(edited, clean.records).package, edited);
}

TEST(Metadata, PartsWithoutPropertiesGetNoRecord) {
  const std::string plain_app =
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "extended-properties\"><Application>Microsoft Excel</Application></Properties>";
  const std::string empty_core =
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\"/>";
  const Parts base = docx_parts(word_document(para(run("x"))));
  // A record is due only when there was something to remove. An app part with just Application, or
  // a core part with an empty root, gives none even though the part exists. A missing XML
  // declaration does not keep a core part with an author from being cleaned.
  const struct {
    const char* name;
    Parts extra;
    std::vector<std::string> records;
  } cases[] = {
      {"no metadata parts", {}, {}},
      {"app without private properties, empty core",
       {{"docProps/app.xml", plain_app}, {"docProps/core.xml", empty_core}},
       {}},
      {"core without declaration, no custom part",
       {{"docProps/core.xml",
         "<cp:coreProperties "
         "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Иванов</dc:creator>"
         "</cp:coreProperties>"},
        {"docProps/app.xml", plain_app}},
       {"docProps/core.xml"}},
      {"private application properties only",
       {{"docProps/app.xml", app("Word")}},
       {"docProps/app.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = base;
    parts.insert(parts.end(), c.extra.begin(), c.extra.end());
    const Bytes package = make_package(parts);
    const SanitizedPackage clean = sanitize_metadata(package);
    std::vector<std::string> names;
    for (const Occurrence& r : clean.records)
      names.push_back(r.sheet);
    EXPECT_EQ(names, c.records);
    // With no record there is nothing to restore later, so the package must come back identical to
    // the last byte, not just with equal parts.
    if (c.records.empty()) {
      EXPECT_EQ(clean.package, package);
    }
  }
}

TEST(Metadata, CleanedPartIsDeclaredUtf8WithoutByteOrderMark) {
  // Starts with a byte order mark and has no declaration. Cleaning is expected to reverse both,
  // dropping the mark and adding the standard declaration, while the root keeps its namespace
  // attributes and separate closing tag.
  const Bytes bom_core =
      "\xEF\xBB\xBF<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Иванов</dc:creator>"
      "</cp:coreProperties>";
  Parts parts = docx_parts(word_document(para(run("x"))));
  parts.push_back({"docProps/core.xml", bom_core});
  const Bytes package = make_package(parts);
  const SanitizedPackage clean = sanitize_metadata(package);
  ASSERT_EQ(clean.records.size(), 1u);
  EXPECT_EQ(clean.records[0].anonymized,
            kDecl +
                "<cp:coreProperties "
                "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                "</cp:coreProperties>");
  // The added declaration must not leak into the restored file: the mark is back and the
  // declaration gone, since the part is rebuilt from the stored original bytes rather than from
  // the cleaned text.
  const RestoredMetadata back = restore_metadata(clean.package, clean.records);
  EXPECT_EQ(back.changed, std::vector<std::string>{});
  EXPECT_EQ(member(back.package, "docProps/core.xml"), bom_core);
}

TEST(Metadata, Refusals) {
  const Parts base = docx_parts(word_document(para(run("x"))));
  Parts duplicate = base;
  // The repeated part is the document body, not a properties part, so the refusal covers XML parts
  // that cleaning would never touch.
  duplicate.push_back({"word/document.xml", word_document("")});
  EXPECT_EQ(code_of([&] { sanitize_metadata(make_package(duplicate)); }),
            "package-duplicate: В архиве документа повторяются XML-части. Такой файл нельзя "
            "безопасно обработать.");
  // One message serves all the unreadable forms below: an unclosed root, a byte that is not valid
  // UTF-8, a DOCTYPE that declares an entity, and an empty part. Cleaning stops with an error
  // rather than returning a package whose metadata it could not read.
  const std::string unreadable =
      "package-metadata: Не удалось прочитать служебные метаданные документа";
  for (const Bytes& core : {Bytes("<cp:coreProperties>"), Bytes("<a>\xff</a>"),
                            Bytes("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"), Bytes("")}) {
    Parts parts = base;
    parts.push_back({"docProps/core.xml", core});
    EXPECT_EQ(code_of([&] { sanitize_metadata(make_package(parts)); }), unreadable) << core;
  }
}

// ---- Package warnings -------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces a warning to its part name (cell) and its message (surface) and keeps the order. The
// remaining fields are checked once, in WordDocumentWithEveryRisk.
Pairs pairs(const std::vector<PackageWarning>& warnings) {
  Pairs out;
  for (const PackageWarning& w : warnings)
    out.emplace_back(w.cell, w.surface);
  return out;
}

// The expected messages are spelled out here instead of being taken from the library, so a change
// of wording there shows up as a failing test and has to be repeated here.
const std::string kField = "Код поля может содержать исходные данные";
const std::string kAlt = "Описание или альтернативный текст объекта не обезличен";
const std::string kHidden = "Скрытый текст требует ручной проверки";
const std::string kAuthor = "Автор комментария или исправления не обезличен";
const std::string kExternal = "Внешняя ссылка может раскрывать адрес или путь к исходным данным";
const std::string kImage = "Изображение может содержать исходные данные; требуется ручная проверка";
const std::string kCoverage =
    "Часть текста документа не охвачена анализом; требуется ручная проверка";
const std::string kRevisions = "История исправлений не обезличена полностью";
const std::string kForm = "Служебные значения формы или переменные документа не обезличены";
const std::string kChart = "Данные диаграммы не обезличены";
const std::string kDrawingText = "Текст рисунка не обезличен";
const std::string kDataSource = "Источник данных или кэш может содержать исходные значения";
const std::string kNames = "Комментарий, имя диапазона или колонтитул не обезличен";
const std::string kBinary = "Дополнительная двоичная часть не проверена";
const std::string kAttachment = "Вложение или дополнительное содержимое не обезличено";

// Only the non-empty descr makes this picture worth an alternative-text warning; an object that
// has just a name gives none, as kTextBox shows. The rId5 reference is resolved by the
// relationships in WordDocumentWithEveryRisk.
const std::string kPicture =
    "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\"><wp:extent cx=\"952500\" cy=\"952500\"/>"
    "<wp:docPr id=\"1\" name=\"Рисунок 1\" descr=\"Скан паспорта Иванова\"/>"
    "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
    "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"0\" name=\"scan.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
    "<pic:blipFill><a:blip r:embed=\"rId5\"/></pic:blipFill></pic:pic></a:graphicData>"
    "</a:graphic></wp:inline></w:drawing></w:r>";

// Carries the same text twice, as a DrawingML shape and as a VML fallback for readers that do not
// know the first form. In both branches the text lies in ordinary w:p paragraphs, which is why the
// tests expect no coverage warning for it.
const std::string kTextBox =
    "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor "
    "distT=\"0\"><wp:docPr id=\"2\" name=\"Надпись 2\"/><a:graphic><a:graphicData "
    "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp>"
    "<wps:cNvSpPr txBox=\"1\"/><wps:txbx><w:txbxContent>" +
    para(run("Иванов в рамке")) +
    "</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic>"
    "</wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape id=\"Надпись 2\" "
    "o:spid=\"_x0000_s1026\" type=\"#_x0000_t202\"><v:textbox><w:txbxContent>" +
    para(run("Иванов в рамке")) +
    "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";

// Spreads the field over separate runs: begin, instruction, separator, shown result, end. A
// checker has to connect these markers to know which instruction belongs to which field, unlike
// w:fldSimple, which keeps it in one attribute. The instruction may contain plain quotes because
// it is element text here.
std::string complex_field(const std::string& instruction, const std::string& shown) {
  return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
         "xml:space=\"preserve\">" +
         instruction + "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
         run(shown) + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
}

// A page number reveals nothing, so this field must not raise the field warning, even with a
// formatting switch after the name.
const std::string kPageField =
    "<w:fldSimple w:instr=\" PAGE  \\* MERGEFORMAT \">" + run("1") + "</w:fldSimple>";

TEST(PackageWarnings, WordDocumentWithEveryRisk) {
  // Puts several risks in one body, to show that they are reported side by side and in a fixed
  // order: field, alternative text, hidden text. The text box and the comment anchors are there as
  // well and must add nothing for this part.
  const std::string document = word_document(
      para(run("Договор")) + para(kPicture) +
      para(complex_field(" HYPERLINK \"mailto:ivanov@example.ru\" ", "почта")) +
      para("<w:commentRangeStart w:id=\"0\"/>" + run("Сумма") +
           "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r>") +
      para("<w:r><w:rPr><w:vanish/></w:rPr><w:t>скрыто</w:t></w:r>") + para(kTextBox) +
      para("<w:hyperlink r:id=\"rId7\">" + run("сайт") + "</w:hyperlink>"));
  Parts parts = docx_parts(document);
  // One internal and one external target. Only rId7, marked TargetMode External, should lead to a
  // link warning, and it is attached to the relationship part rather than to the document that
  // uses the link.
  parts = with_part(
      parts, "word/_rels/document.xml.rels",
      "<Relationships xmlns=\"" + kRels +
          "\"><Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
          "2006/relationships/image\" Target=\"media/image1.png\"/><Relationship Id=\"rId7\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
          "Target=\"https://ivanov.example.ru/\" TargetMode=\"External\"/></Relationships>");
  parts.push_back({"word/comments.xml", "<w:comments xmlns:w=\"" + kW +
                                            "\"><w:comment w:id=\"0\" w:author=\"Иванов И.\" "
                                            "w:date=\"2024-01-15T10:00:00Z\" w:initials=\"ИИ\">" +
                                            para(run("Проверить")) + "</w:comment></w:comments>"});
  parts.push_back(
      {"word/footer1.xml", "<w:ftr xmlns:w=\"" + kW + "\">" + para(kPageField) + "</w:ftr>"});
  // The explicit length of 8 states the size of the PNG signature. No real image data is needed,
  // since image warnings depend on the part's name, as EntryNames shows.
  parts.push_back({"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8)});
  const Bytes package = make_package(with_metadata(parts, "Microsoft Office Word"));

  // The properties are removed first, so the list describes only what cleaning leaves behind; no
  // docProps part appears in it.
  const std::vector<PackageWarning> warnings =
      package_warnings(sanitize_metadata(package).package, SourceKind::docx);
  // Grouped by part, in the order the parts stand in the package. The footer is absent because its
  // PAGE field is harmless.
  EXPECT_EQ(pairs(warnings), (Pairs{
                                 {"word/document.xml", kField},
                                 {"word/document.xml", kAlt},
                                 {"word/document.xml", kHidden},
                                 {"word/_rels/document.xml.rels", kExternal},
                                 {"word/comments.xml", kAuthor},
                                 {"word/media/image1.png", kImage},
                             }));
  // Package warnings share the same fixed values whatever their message: low confidence, not
  // excluded, flagged as package_warning, and an empty sheet because the part name is in cell.
  for (const PackageWarning& w : warnings) {
    EXPECT_EQ(w.entity_type, "PACKAGE");
    EXPECT_EQ(w.sheet, "");
    EXPECT_EQ(w.confidence, "low");
    EXPECT_FALSE(w.excluded);
    EXPECT_TRUE(w.package_warning);
  }
}

TEST(PackageWarnings, WordElementChecks) {
  // Most cases pair a risky form with a harmless neighbour. A field without an end is reported,
  // since its instruction cannot be established. For w:vanish and w:webHidden, the values 0, Off
  // and FALSE switch hiding off whatever their letter case, while 1 or no value leaves it on. A
  // tracked change gives two messages, one for the history and one for the author. Empty descr and
  // title attributes count as no description.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> messages;
  } cases[] = {
      {"plain text", para(run("Иванов")), {}},
      {"PAGE field alone", para(kPageField), {}},
      {"complex PAGE field", para(complex_field(" PAGE ", "2")), {}},
      {"simple hyperlink field",
       para("<w:fldSimple w:instr=\" HYPERLINK &quot;https://x.ru&quot; \">" + run("x") +
            "</w:fldSimple>"),
       {kField}},
      {"field never closed",
       para("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + run("x")),
       {kField}},
      {"text box", para(kTextBox), {}},
      {"text outside any paragraph",
       "<w:sdt><w:sdtContent>" + run("вне абзаца") + "</w:sdtContent></w:sdt>",
       {kCoverage}},
      {"content control with tag, alias and date",
       "<w:sdt><w:sdtPr><w:alias w:val=\"ФИО\"/><w:tag w:val=\"fio\"/>"
       "<w:date w:fullDate=\"2024-01-15T00:00:00Z\"><w:dateFormat w:val=\"dd.MM.yyyy\"/>"
       "</w:date></w:sdtPr><w:sdtContent>" +
           para(run("15.01.2024")) + "</w:sdtContent></w:sdt>",
       {kForm, "Исходная дата в свойствах формы не обезличена"}},
      {"data binding",
       para("<w:sdt><w:sdtPr><w:dataBinding w:xpath=\"/a\"/></w:sdtPr></w:sdt>"),
       {kForm}},
      {"two hidden runs and switched-off ones",
       para("<w:r><w:rPr><w:vanish w:val=\"0\"/></w:rPr><w:t>a</w:t></w:r>"
            "<w:r><w:rPr><w:vanish w:val=\"Off\"/><w:webHidden w:val=\"FALSE\"/></w:rPr>"
            "<w:t>b</w:t></w:r><w:r><w:rPr><w:vanish/></w:rPr><w:t>c</w:t></w:r>"
            "<w:r><w:rPr><w:webHidden w:val=\"1\"/></w:rPr><w:t>d</w:t></w:r>"),
       {kHidden}},
      {"switched-off hidden text only",
       para("<w:r><w:rPr><w:vanish w:val=\"false\"/></w:rPr><w:t>a</w:t></w:r>"),
       {}},
      {"tracked insertion",
       para("<w:ins w:id=\"1\" w:author=\"Петров\" w:date=\"2024-01-01T00:00:00Z\">" + run("x") +
            "</w:ins>"),
       {kRevisions, kAuthor}},
      {"formatting change",
       para("<w:r><w:rPr><w:b/><w:rPrChange w:id=\"2\" w:author=\"Петров\"><w:rPr/>"
            "</w:rPrChange></w:rPr><w:t>x</w:t></w:r>"),
       {kRevisions, kAuthor}},
      {"text of an equation",
       para("<m:oMath><m:r><m:t>Иванов</m:t></m:r></m:oMath>"),
       {"Текст в дополнительном формате XML не обезличен"}},
      {"WordArt",
       para("<w:r><w:pict><v:shape><v:textpath style=\"font-family:Arial\" string=\"Иванов\"/>"
            "</v:shape></w:pict></w:r>"),
       {"Текст WordArt в атрибуте объекта не обезличен"}},
      {"picture with empty description",
       para("<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Рисунок 1\" descr=\"\" "
            "title=\"\"/></wp:inline></w:drawing></w:r>"),
       {}},
      {"picture with a title",
       para("<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Р\" "
            "title=\"Фото Иванова\"/></wp:inline></w:drawing></w:r>"),
       {kAlt}},
  };
  // A message is expected at most once per part, however often its cause occurs: the case with two
  // hidden runs lists kHidden a single time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes package = make_package(docx_parts(word_document(c.body)));
    Pairs expected;
    for (const std::string& m : c.messages)
      expected.emplace_back("word/document.xml", m);
    EXPECT_EQ(pairs(package_warnings(package, SourceKind::docx)), expected);
  }
}

TEST(PackageWarnings, WorkbookWithChartExternalLinkAndDefinedName) {
  const std::string chart_ns = "http://schemas.openxmlformats.org/drawingml/2006/chart";
  const std::string a_ns = "http://schemas.openxmlformats.org/drawingml/2006/main";
  std::string series;
  // Builds three series so that repeated chart content is present. For i = 1 the label refers to
  // 'Клиенты'!$A$1 with the cached text "Иванов 1", and the values refer to $C$1. The cached copy
  // matters because it holds source data outside the sheet.
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    series += "<c:ser><c:idx val=\"" + n + "\"/><c:tx><c:strRef><c:f>'Клиенты'!$A$" + n +
              "</c:f><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>Иванов " + n +
              "</c:v></c:pt></c:strCache></c:strRef></c:tx><c:val><c:numRef><c:f>'Клиенты'!$C$" +
              n + "</c:f></c:numRef></c:val></c:ser>";
  }
  // The title is split over two text runs, "Выручка" and " Иванова", yet the drawing-text warning
  // is expected once for the whole part.
  const std::string chart =
      kDecl + "<c:chartSpace xmlns:c=\"" + chart_ns + "\" xmlns:a=\"" + a_ns +
      "\"><c:chart><c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>Выручка</a:t></a:r>"
      "<a:r><a:t> Иванова</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea>"
      "<c:barChart>" +
      series + "</c:barChart></c:plotArea></c:chart></c:chartSpace>";
  // The frame has a name but no description, so this drawing should add no warning of its own.
  const std::string drawing =
      kDecl +
      "<xdr:wsDr "
      "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
      "xmlns:a=\"" +
      a_ns +
      "\"><xdr:twoCellAnchor><xdr:graphicFrame><xdr:nvGraphicFramePr><xdr:cNvPr id=\"2\" "
      "name=\"Диаграмма 1\"/></xdr:nvGraphicFramePr></xdr:graphicFrame></xdr:twoCellAnchor>"
      "</xdr:wsDr>";
  // Stores a cell value copied from another workbook, so a name can remain here even when the
  // sheets themselves have been anonymised.
  const std::string external_link =
      kDecl + "<externalLink xmlns=\"" + testing::kMainNs + "\" xmlns:r=\"" + testing::kRelNs +
      "\"><externalBook r:id=\"rId1\"><sheetNames><sheetName val=\"Лист1\"/></sheetNames>"
      "<sheetDataSet><sheetData sheetId=\"0\"><row r=\"1\"><cell r=\"A1\" t=\"str\">"
      "<v>Иванов</v></cell></row></sheetData></sheetDataSet></externalBook></externalLink>";
  const std::string external_rels =
      kDecl + "<Relationships xmlns=\"" + kRels +
      "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
      "2006/relationships/externalLinkPath\" Target=\"file:///C:/Users/ivanov/Отчёт.xlsx\" "
      "TargetMode=\"External\"/></Relationships>";
  Parts parts = testing::book_parts();
  parts.push_back({"xl/drawings/drawing1.xml", drawing});
  parts.push_back({"xl/charts/chart1.xml", chart});
  parts.push_back({"xl/externalLinks/externalLink1.xml", external_link});
  parts.push_back({"xl/externalLinks/_rels/externalLink1.xml.rels", external_rels});

  // The relationship part of the external link gets two warnings for two reasons: it belongs to a
  // data source, and its target is an outside file path that includes a user name. The three
  // series and two title runs of the chart still give one message of each kind.
  EXPECT_EQ(pairs(package_warnings(make_package(parts), SourceKind::xlsx)),
            (Pairs{
                {"xl/workbook.xml", kNames},
                {"xl/media/image1.png", kImage},
                {"xl/charts/chart1.xml", kChart},
                {"xl/charts/chart1.xml", kDrawingText},
                {"xl/externalLinks/externalLink1.xml", kDataSource},
                {"xl/externalLinks/_rels/externalLink1.xml.rels", kDataSource},
                {"xl/externalLinks/_rels/externalLink1.xml.rels", kExternal},
            }));
}

TEST(PackageWarnings, WorkbookElementChecks) {
  // Two authors and one comment must still lead to a single warning for the part.
  const std::string comments =
      "<comments xmlns=\"" + testing::kMainNs +
      "\"><authors><author>Иванов</author><author>Петров</author></authors><commentList>"
      "<comment ref=\"A1\" authorId=\"0\"><text><t>Проверить</t></text></comment>"
      "</commentList></comments>";
  // The header text begins with &L, Excel's code for the left section, written as &amp;L in XML.
  // The same sheet is used twice below: as part of a workbook it is reported, as part of a Word
  // package it is not.
  const std::string sheet =
      testing::worksheet("", "<headerFooter><oddHeader>&amp;LИванов</oddHeader></headerFooter>");
  Parts parts = {{"xl/comments1.xml", comments}, {"xl/worksheets/sheet1.xml", sheet}};
  EXPECT_EQ(pairs(package_warnings(make_package(parts), SourceKind::xlsx)),
            (Pairs{{"xl/comments1.xml", kNames}, {"xl/worksheets/sheet1.xml", kNames}}));
  // Word's checks do not apply to a workbook, nor the workbook's to a Word document.
  const Parts word_like = {
      {"xl/x.xml", "<w:r xmlns:w=\"" + kW + "\"><w:rPr><w:vanish/></w:rPr><w:t>x</w:t></w:r>"}};
  EXPECT_EQ(pairs(package_warnings(make_package(word_like), SourceKind::xlsx)), Pairs{});
  EXPECT_EQ(pairs(package_warnings(make_package({{"xl/worksheets/sheet1.xml", sheet}}),
                                   SourceKind::docx)),
            Pairs{});
}

TEST(PackageWarnings, EntryNames) {
  // The content is the same tiny element in all cases, so the warnings can come only from the
  // names. Letter case is ignored, as word/Media/IMAGE2.PNG shows. A name may match two rules: an
  // embedded object or a macro project is both binary and an attachment, while printer settings
  // are only binary. Names under word/ are checked as a workbook here, so these rules do not
  // depend on the source kind.
  const struct {
    std::string name;
    std::vector<std::string> messages;
  } cases[] = {
      {"xl/worksheets/sheet1.xml", {}},
      {"word/media/image1.png", {kImage}},
      {"word/Media/IMAGE2.PNG", {kImage}},
      {"docProps/thumbnail.jpeg", {kImage}},
      {"word/embeddings/oleObject1.bin", {kBinary, kAttachment}},
      {"xl/vbaProject.bin", {kBinary, kAttachment}},
      {"word/activeX/activeX1.xml", {kAttachment}},
      {"customXml/item1.xml", {kAttachment}},
      {"xl/pivotCache/pivotCacheDefinition1.xml", {kDataSource}},
      {"xl/queryTables/queryTable1.xml", {kDataSource}},
      {"xl/connections.xml", {kDataSource}},
      {"xl/charts/chart2.xml", {kChart}},
      {"xl/printerSettings/printerSettings1.bin", {kBinary}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs expected;
    for (const std::string& m : c.messages)
      expected.emplace_back(c.name, m);
    EXPECT_EQ(pairs(package_warnings(make_package({{c.name, "<x/>"}}), SourceKind::xlsx)),
              expected);
  }
}

Bytes fixture(const std::string& name) {
  // Opened in binary mode, because translating line ends on some platforms would damage an
  // archive. A missing file throws with its name instead of giving an empty package.
  std::ifstream in(std::filesystem::path(FIXTURES_DIR) / "metadata" / name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files written by the office generators (tests/fixtures/metadata/make_fixtures.py).
TEST(Metadata, RealFiles) {
  // These packages have no custom properties to remove, so two records are expected instead of
  // three.
  for (const char* name : {"properties.docx", "properties.xlsx"}) {
    SCOPED_TRACE(name);
    const Bytes original = fixture(name);
    const SanitizedPackage clean = sanitize_metadata(original);
    std::vector<std::string> changed;
    for (const Occurrence& r : clean.records)
      changed.push_back(r.sheet);
    EXPECT_EQ(changed, (std::vector<std::string>{"docProps/core.xml", "docProps/app.xml"}));
    EXPECT_EQ(children_of(member(clean.package, "docProps/core.xml")), std::vector<std::string>{});
    const std::vector<std::string> app_children =
        children_of(member(clean.package, "docProps/app.xml"));
    // Looks for single names rather than an exact list, since the other elements in these files
    // depend on the program that wrote them. Application must stay, the four private ones must go.
    EXPECT_NE(std::find(app_children.begin(), app_children.end(), "Application"),
              app_children.end());
    for (const char* property : {"Company", "Manager", "Template", "HyperlinkBase"}) {
      EXPECT_EQ(std::find(app_children.begin(), app_children.end(), property), app_children.end())
          << property;
    }
    for (const char* part : {"docProps/core.xml", "docProps/app.xml"}) {
      const Bytes text = member(clean.package, part);
      for (const char* value : {"Иванов", "Петров", "Ромашка", "Сидоров"})
        EXPECT_EQ(text.find(value), std::string::npos) << part << " keeps " << value;
    }

    EXPECT_EQ(read_zip(restore_metadata(clean.package, clean.records).package), read_zip(original));

    // Well-formed XML with a different namespace and no content. It is empty like the cleaned
    // part, yet must still be recognised as an edit and kept.
    const Bytes edited_core = "<cp:coreProperties xmlns:cp=\"urn:edited\"/>";
    const RestoredMetadata back = restore_metadata(
        rebuild_zip(clean.package, {{"docProps/core.xml", edited_core}}), clean.records);
    EXPECT_EQ(back.changed, std::vector<std::string>{"docProps/core.xml"});
    EXPECT_EQ(member(back.package, "docProps/core.xml"), edited_core);
    EXPECT_EQ(member(back.package, "docProps/app.xml"), member(original, "docProps/app.xml"));
  }
}

TEST(PackageWarnings, RealFiles) {
  const struct {
    const char* name;
    const char* kind;
    Pairs expected;
  } cases[] = {
      // The text box is analysed as its own paragraph and the footer's PAGE field is safe:
      // neither is listed.
      {"risks.docx",
       "docx",
       {{"word/document.xml", kField},
        {"word/document.xml", kAlt},
        {"word/document.xml", kHidden},
        {"customXml/item1.xml", kAttachment},
        {"customXml/_rels/item1.xml.rels", kAttachment},
        {"customXml/itemProps1.xml", kAttachment},
        {"word/media/image1.png", kImage},
        {"docProps/thumbnail.jpeg", kImage},
        {"word/comments.xml", kAuthor}}},
      // One chart warning for the chart part, whatever the number of its elements.
      {"chart.xlsx",
       "xlsx",
       {{"xl/charts/chart1.xml", kChart},
        {"xl/charts/chart1.xml", kDrawingText},
        {"xl/workbook.xml", kNames}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings are taken from the cleaned copy, as a user would receive it. The customXml item,
    // its relationships and its properties are listed separately because that rule works on the
    // path.
    const Bytes copy = sanitize_metadata(fixture(c.name)).package;
    // The kind is looked up by name and dereferenced at once, so the table may hold only names
    // that kind_named knows.
    EXPECT_EQ(pairs(package_warnings(copy, *kind_named(c.kind))), c.expected);
  }
}

// The package with a comment on the archive and one on the named entry.
Bytes with_comments(Bytes package, const std::string& entry, const std::string& entry_comment,
                    const std::string& archive_comment) {
  // ZIP numbers are little-endian. The bytes pass through unsigned char because a plain char may
  // be signed, and a byte such as 0xFF would then widen to a huge value and spoil the sum.
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(package[at])) |
           (static_cast<size_t>(static_cast<unsigned char>(package[at + 1])) << 8);
  };
  // Writes the low 16 bits, low byte first: 300 (0x012C) is stored as 2C 01.
  auto put16 = [&](size_t at, size_t v) {
    package[at] = static_cast<char>(v & 0xFF);
    package[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  // The end-of-directory record takes 22 bytes when it has no comment, so the package passed in
  // must not have an archive comment yet; otherwise this position would be wrong.
  const size_t eocd = package.size() - 22;
  // The start of the central directory is a four-byte number at offset 16 of that record, joined
  // here from two halves.
  size_t at = u16(eocd + 16) | (u16(eocd + 18) << 16);
  while (at < eocd) {
    const size_t name_len = u16(at + 28);
    // A directory entry has 46 fixed bytes, then the name, the extra field and the comment, with
    // their lengths at 28, 30 and 32. For word/document.xml (17 bytes) without an extra field, the
    // comment belongs at at + 63.
    const size_t tail = at + 46 + name_len + u16(at + 30);
    if (package.substr(at + 46, name_len) == entry) {
      // Overwrites the length instead of adding to it, so the chosen entry must not have a comment
      // already.
      put16(at + 32, entry_comment.size());
      package.insert(tail, entry_comment);
      // The insertion has pushed the end record back by the comment's size, and the directory size
      // at its offset 12 must grow by the same amount. Only the lower half of that number is
      // written, which is enough while the directory stays under 65536 bytes. The directory's
      // start needs no change, as it lies before the inserted text.
      put16(eocd + entry_comment.size() + 12,
            u16(eocd + entry_comment.size() + 12) + entry_comment.size());
      // The loop must end here, because eocd still holds the position from before the insertion.
      break;
    }
    // Steps over the entry's own comment as well, to land on the next header.
    at = tail + u16(at + 32);
  }
  // The comment length is the last field of the end record, so it is found from the end of the
  // package, and the shift caused by the entry comment does not matter. It counts bytes, not
  // letters: "Архив Петрова" has 13 characters but takes 25 bytes in UTF-8.
  put16(package.size() - 2, archive_comment.size());
  return package + archive_comment;
}

TEST(PackageWarnings, ArchiveAndEntryComments) {
  const Bytes plain = make_package(docx_parts(word_document(para(run("x")))));
  const Bytes commented = with_comments(plain, "word/document.xml", "Иванов", "Архив Петрова");
  // Checks the helper itself first: if the patched archive could not be read back, the
  // expectations below would say nothing about the warnings.
  ASSERT_EQ(archive_comment(commented), "Архив Петрова");
  EXPECT_EQ(pairs(package_warnings(commented, SourceKind::docx)),
            (Pairs{{"ZIP", "Комментарий архива не проверен"},
                   {"word/document.xml", "Комментарий части архива не проверен"}}));
  // The same package without comments gives no warning, so both messages above come from the added
  // comments alone. The archive's own comment is reported under "ZIP", as it belongs to no part.
  EXPECT_EQ(pairs(package_warnings(plain, SourceKind::docx)), Pairs{});
}

TEST(PackageWarnings, UnreadablePartsAreRefused) {
  const std::string refused = "package-xml: Не удалось проверить XML-часть документа";
  // Stricter than it may look: a DOCTYPE is refused even when it declares no entity. An unreadable
  // part ends the check with an error, because an empty list of warnings would wrongly suggest
  // that nothing was found.
  for (const Bytes& broken :
       {Bytes("<w:document>"), Bytes("<a>\xff</a>"), Bytes("<!DOCTYPE a><a/>"), Bytes("")}) {
    const Bytes package = make_package({{"word/document.xml", broken}});
    EXPECT_EQ(code_of([&] { package_warnings(package, SourceKind::docx); }), refused) << broken;
    // The upper-case extension shows that relationship parts are recognised whatever their letter
    // case; otherwise this broken part would be passed over in silence.
    const Bytes rels = make_package({{"_rels/.RELS", broken}});
    EXPECT_EQ(code_of([&] { package_warnings(rels, SourceKind::xlsx); }), refused) << broken;
  }
  // Parts that are not XML are never parsed.
  EXPECT_EQ(pairs(package_warnings(make_package({{"word/fonts/font1.odttf", "\xff<"}}),
                                   SourceKind::docx)),
            Pairs{});
}

}  // namespace
}  // namespace anonymizer
