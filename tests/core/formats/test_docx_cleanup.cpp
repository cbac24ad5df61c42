#include "anonymizer/core/formats/office/docx_cleanup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/office/package_bundle.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "docx_support.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::error_code_of;
using testing::kW;

const std::string kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const std::string kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
const std::string kOfficeRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string doc(const std::string& inner) {
  return "<w:document " + kW + "><w:body>" + inner + "</w:body></w:document>";
}

std::string cleaned(const std::string& inner) {
  return u32_to_utf8(_clean_word_xml(utf8_to_u32(doc(inner))));
}

std::string run(const std::string& text) {
  return "<w:r><w:t>" + text + "</w:t></w:r>";
}

TEST(DocxCleanup, WordXmlCases) {
  const struct {
    const char* name;
    std::string inner;
    std::string expected;
  } cases[] = {
      {"insertion unwrapped",
       "<w:p>" + run("77070") + "<w:ins w:id=\"1\" w:author=\"Соколов\">" + run("838") +
           "</w:ins>" + run("93") + "</w:p>",
       "<w:p>" + run("77070") + run("838") + run("93") + "</w:p>"},
      {"deletion removed",
       "<w:p>" + run("A") + "<w:del w:id=\"2\" w:author=\"x\"><w:r><w:delText>Сидоров</w:delText>" +
           "</w:r></w:del></w:p>",
       "<w:p>" + run("A") + "</w:p>"},
      {"moved text: the source goes, the destination stays",
       "<w:p><w:moveFromRangeStart w:id=\"5\" w:name=\"m\" w:author=\"x\"/><w:moveFrom "
       "w:id=\"6\">" +
           run("Кузнецова") + "</w:moveFrom><w:moveFromRangeEnd w:id=\"5\"/></w:p><w:p>" +
           "<w:moveToRangeStart w:id=\"7\" w:name=\"m\"/><w:moveTo w:id=\"8\">" + run("Кузнецова") +
           "</w:moveTo><w:moveToRangeEnd w:id=\"7\"/></w:p>",
       "<w:p></w:p><w:p>" + run("Кузнецова") + "</w:p>"},
      {"deleted table row removed whole",
       "<w:tbl><w:tr><w:trPr><w:del w:id=\"3\"/></w:trPr><w:tc><w:p>" + run("old") +
           "</w:p></w:tc></w:tr><w:tr><w:tc><w:p>" + run("kept") + "</w:p></w:tc></w:tr></w:tbl>",
       "<w:tbl><w:tr><w:tc><w:p>" + run("kept") + "</w:p></w:tc></w:tr></w:tbl>"},
      {"table whose rows were all deleted removed",
       "<w:p/><w:tbl><w:tblPr/><w:tr><w:trPr><w:del w:id=\"3\"/></w:trPr></w:tr></w:tbl><w:p/>",
       "<w:p/><w:p/>"},
      {"hidden run removed, explicitly shown one kept",
       "<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>Петров</w:t></w:r>"
       "<w:r><w:rPr><w:vanish w:val=\"0\"/></w:rPr><w:t>a</w:t></w:r>"
       "<w:r><w:rPr><w:vanish w:val=\"Off\"/></w:rPr><w:t>b</w:t></w:r>"
       "<w:r><w:rPr><w:webHidden w:val=\"true\"/></w:rPr><w:t>c</w:t></w:r></w:p>",
       "<w:p><w:r><w:rPr><w:vanish w:val=\"0\"/></w:rPr><w:t>a</w:t></w:r>"
       "<w:r><w:rPr><w:vanish w:val=\"Off\"/></w:rPr><w:t>b</w:t></w:r></w:p>"},
      {"hidden paragraph mark is not a run",
       "<w:p><w:pPr><w:rPr><w:vanish/></w:rPr></w:pPr>" + run("a") + "</w:p>",
       "<w:p><w:pPr><w:rPr><w:vanish/></w:rPr></w:pPr>" + run("a") + "</w:p>"},
      {"comment anchors and formatting changes removed",
       "<w:p><w:commentRangeStart w:id=\"0\"/>" + run("a") +
           "<w:commentRangeEnd w:id=\"0\"/><w:r><w:rPr><w:b/><w:rPrChange w:id=\"9\" "
           "w:author=\"x\"><w:rPr/></w:rPrChange></w:rPr><w:commentReference w:id=\"0\"/></w:r>"
           "</w:p>",
       "<w:p>" + run("a") + "<w:r><w:rPr><w:b/></w:rPr></w:r></w:p>"},
      {"author attributes cut from kept marks, either quote",
       "<w:p><w:pPr><w:rPr><w:ins w:id=\"4\" w:author=\"Иванов\" w:date=\"2024-01-01\"/>"
       "</w:rPr></w:pPr><w:customXml w:element=\"x\" w:initials='ИИ'>" +
           run("a") + "</w:customXml></w:p>",
       "<w:p><w:pPr><w:rPr><w:ins w:id=\"4\" w:date=\"2024-01-01\"/></w:rPr></w:pPr>"
       "<w:customXml w:element=\"x\">" +
           run("a") + "</w:customXml></w:p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleaned(c.inner), doc(c.expected));
  }
}

TEST(DocxCleanup, SettingsStopRecordingChanges) {
  const std::string settings = "<w:settings " + kW +
                               "><w:zoom w:percent=\"100\"/><w:trackRevisions/>"
                               "<w:defaultTabStop w:val=\"708\"/></w:settings>";
  EXPECT_EQ(u32_to_utf8(_clean_word_xml(utf8_to_u32(settings))),
            "<w:settings " + kW +
                "><w:zoom w:percent=\"100\"/><w:defaultTabStop w:val=\"708\"/>"
                "</w:settings>");
}

TEST(DocxCleanup, TextOutsideChangesStaysByteForByte) {
  const std::string xml = "<?xml version=\"1.0\"?>\r\n<w:document " + kW +
                          ">\r\n  <w:body >\n<w:p w:rsidR='00A1'><w:r><w:t xml:space=\"preserve\"> "
                          "a &amp; b </w:t></w:r><w:del w:id=\"1\"><w:r><w:delText>x</w:delText>"
                          "</w:r></w:del></w:p>\n</w:body>\r\n</w:document>";
  EXPECT_EQ(u32_to_utf8(_clean_word_xml(utf8_to_u32(xml))),
            "<?xml version=\"1.0\"?>\r\n<w:document " + kW +
                ">\r\n  <w:body >\n<w:p w:rsidR='00A1'><w:r><w:t xml:space=\"preserve\"> a &amp; "
                "b </w:t></w:r></w:p>\n</w:body>\r\n</w:document>");
  const std::string plain = doc("<w:p>" + run("a") + "</w:p>");
  EXPECT_EQ(u32_to_utf8(_clean_word_xml(utf8_to_u32(plain))), plain);
}

TEST(DocxCleanup, RevisionsItCannotAcceptAreRefused) {
  const std::string boundary =
      "В DOCX есть удалённые границы абзацев. Примите правки в Word перед очисткой копии.";
  const std::string cells =
      "В DOCX есть изменения структуры ячеек. Примите их в Word перед очисткой копии.";
  const struct {
    std::string inner;
    std::string message;
  } cases[] = {
      {"<w:p><w:pPr><w:rPr><w:del w:id=\"1\"/></w:rPr></w:pPr>" + run("a") + "</w:p>", boundary},
      {"<w:p><w:pPr><w:moveFrom w:id=\"1\"/></w:pPr>" + run("a") + "</w:p>", boundary},
      {"<w:tbl><w:tr><w:tc><w:tcPr><w:cellDel w:id=\"1\"/></w:tcPr><w:p/></w:tc></w:tr></w:tbl>",
       cells},
      {"<w:tbl><w:tr><w:tc><w:tcPr><w:cellMerge w:id=\"1\" w:vMerge=\"cont\"/></w:tcPr><w:p/>"
       "</w:tc></w:tr></w:tbl>",
       cells},
  };
  for (const auto& c : cases) {
    try {
      cleaned(c.inner);
      ADD_FAILURE() << c.inner;
    } catch (const AnonymizerError& e) {
      EXPECT_EQ(e.code(), "docx-cleanup-revision");
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DocxCleanup, RelationshipPaths) {
  EXPECT_EQ(_relationship_source("_rels/.rels"), "");
  EXPECT_EQ(_relationship_source("word/_rels/document.xml.rels"), "word/document.xml");
  EXPECT_EQ(_relationship_source("word/glossary/_rels/document.xml.rels"),
            "word/glossary/document.xml");
  const struct {
    const char* rels;
    const char* target;
    const char* part;
  } cases[] = {
      {"word/_rels/document.xml.rels", "comments.xml", "word/comments.xml"},
      {"word/_rels/document.xml.rels", "media/image%201.png#frag", "word/media/image 1.png"},
      {"word/_rels/document.xml.rels", "../customXml/item1.xml", "customXml/item1.xml"},
      {"word/_rels/document.xml.rels", "./media/./a.png", "word/media/a.png"},
      {"word/_rels/document.xml.rels", "/word/people.xml", "word/people.xml"},
      {"_rels/.rels", "word/document.xml", "word/document.xml"},
      {"_rels/.rels", "/docProps/core.xml", "docProps/core.xml"},
      {"word/_rels/document.xml.rels", "media/%D0%A4%D0%BE%D1%82%D0%BE.png", "word/media/Фото.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_target_part(c.rels, c.target), c.part) << c.target;
  EXPECT_EQ(error_code_of([] { _target_part("word/_rels/document.xml.rels", "media/%FF.png"); }),
            "docx-cleanup-path");
}

// A document with comments by a named author, their parts, relationships and content types.
Bytes commented_document() {
  const std::string document =
      doc("<w:p><w:commentRangeStart w:id=\"0\"/>" + run("Договор") +
          "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r></w:p>");
  const std::string comments =
      "<w:comments " + kW +
      "><w:comment w:id=\"0\" w:author=\"Иванов Иван\" w:initials=\"ИИ\"><w:p>" +
      run("Проверить паспорт 4510 123456") + "</w:p></w:comment></w:comments>";
  const std::string rels =
      "<Relationships xmlns=\"" + kRels + "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRel +
      "styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + kOfficeRel +
      "comments\" Target=\"comments.xml\"/><Relationship Id=\"rId3\" "
      "Type=\"http://schemas.microsoft.com/office/2011/relationships/commentsExtended\" "
      "Target=\"commentsExtended.xml\"/><Relationship Id=\"rId4\" "
      "Type=\"http://schemas.microsoft.com/office/2011/relationships/people\" "
      "Target=\"people.xml\"/></Relationships>";
  const std::string types = "<Types xmlns=\"" + kTypes +
                            "\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                            "<Override PartName=\"/word/document.xml\" ContentType=\"d\"/>"
                            "<Override PartName=\"/word/comments.xml\" ContentType=\"c\"/>"
                            "<Override PartName=\"/word/commentsExtended.xml\" ContentType=\"e\"/>"
                            "<Override PartName=\"/word/people.xml\" ContentType=\"p\"/></Types>";
  return rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {},
                     {{"[Content_Types].xml", types},
                      {"word/document.xml", document},
                      {"word/styles.xml", "<w:styles " + kW + "/>"},
                      {"word/comments.xml", comments},
                      {"word/commentsExtended.xml", "<w15:commentsEx xmlns:w15=\"x\"/>"},
                      {"word/people.xml",
                       "<w15:people xmlns:w15=\"x\"><w15:person "
                       "w15:author=\"Иванов Иван\"/></w15:people>"},
                      {"word/_rels/comments.xml.rels", "<Relationships xmlns=\"" + kRels + "\"/>"},
                      {"word/_rels/document.xml.rels", rels}});
}

std::string member(std::string_view package, const std::string& name) {
  Bytes out;
  return read_zip_member(package, name, out) ? out : std::string("<absent>");
}

TEST(DocxCleanup, CommentsGoWithTheirRelationshipsAndContentTypes) {
  const Bytes original = commented_document();
  const CleanedPackage result = prepare_docx_cleanup(original);
  const std::map<std::string, Bytes> slices = local_slices(result.package);
  for (const char* gone : {"word/comments.xml", "word/commentsExtended.xml", "word/people.xml",
                           "word/_rels/comments.xml.rels"})
    EXPECT_FALSE(slices.contains(gone)) << gone;
  EXPECT_EQ(member(result.package, "word/document.xml"),
            doc("<w:p>" + run("Договор") + "<w:r></w:r></w:p>"));
  const std::string rels = member(result.package, "word/_rels/document.xml.rels");
  EXPECT_NE(rels.find("styles.xml"), std::string::npos);
  EXPECT_EQ(rels.find("comments"), std::string::npos);
  EXPECT_EQ(rels.find("people"), std::string::npos);
  const std::string types = member(result.package, "[Content_Types].xml");
  EXPECT_NE(types.find("/word/document.xml"), std::string::npos);
  EXPECT_EQ(types.find("comments"), std::string::npos);
  EXPECT_EQ(types.find("people"), std::string::npos);
  // Untouched members keep their stored records.
  EXPECT_EQ(slices.at("word/styles.xml"), local_slices(original).at("word/styles.xml"));

  ASSERT_EQ(result.records.size(), 1u);
  const Occurrence& r = result.records[0];
  EXPECT_EQ(r.token, "docx-cleanup");
  EXPECT_EQ(r.value_type, "docx-cleanup-v1");
  EXPECT_TRUE(r.sheet.empty() && r.cell.empty() && r.original.empty() && r.anonymized.empty());
  // Compact, sorted, ASCII only; removed parts have a null cleaned content.
  EXPECT_EQ(r.original_raw.find(' '), std::string::npos);
  for (unsigned char c : r.original_raw)
    EXPECT_LT(c, 0x80);
  const nlohmann::json bundle = nlohmann::json::parse(r.original_raw);
  std::vector<std::string> names;
  for (const auto& [name, entry] : bundle.items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "word/_rels/comments.xml.rels",
                                             "word/_rels/document.xml.rels", "word/comments.xml",
                                             "word/commentsExtended.xml", "word/document.xml",
                                             "word/people.xml"}));
  EXPECT_TRUE(bundle["word/comments.xml"]["cleaned"].is_null());
  EXPECT_EQ(base64_decode(bundle["word/comments.xml"]["original"].get<std::string>()),
            member(original, "word/comments.xml"));
  EXPECT_EQ(base64_decode(bundle["word/document.xml"]["cleaned"].get<std::string>()),
            member(result.package, "word/document.xml"));
}

TEST(DocxCleanup, NothingToCleanGivesTheBytesAndNoRecord) {
  const Bytes original = testing::package(testing::body(testing::para({"Договор"})));
  const CleanedPackage result = prepare_docx_cleanup(original);
  EXPECT_EQ(result.package, original);
  EXPECT_TRUE(result.records.empty());
}

TEST(DocxCleanup, RepeatedPartIsRefused) {
  const Bytes twice = rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {},
                                  {{"word/document.xml", doc("")}, {"word/document.xml", doc("")}});
  EXPECT_EQ(error_code_of([&] { prepare_docx_cleanup(twice); }), "package-duplicate");
}

TEST(DocxCleanup, RestorationPutsPartsBackOnlyWhileTheCopyMatches) {
  const Bytes original = commented_document();
  const CleanedPackage cleaned = prepare_docx_cleanup(original);

  // The copy as written: every part back, the removed ones added again.
  const RestoredBundle back = restore_docx_cleanup(cleaned.package, cleaned.records);
  EXPECT_FALSE(back.mismatch);
  for (const auto& [name, content] : read_zip(original))
    EXPECT_EQ(member(back.package, name), content) << name;

  // Written again by another program: other prefixes, quotes and empty tags.
  const std::string reserialized =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><x:document xmlns:x=\"" + kWordNs +
      "\"><x:body><x:p><x:r><x:t>Договор</x:t></x:r><x:r/></x:p></x:body></x:document>";
  const Bytes resaved = rebuild_zip(cleaned.package, {{"word/document.xml", reserialized}});
  EXPECT_FALSE(restore_docx_cleanup(resaved, cleaned.records).mismatch);

  // A recipient who added a comment brings a removed part back: nothing is put back.
  const Bytes commented =
      rebuild_zip(cleaned.package, {}, {}, {{"word/comments.xml", "<w:comments " + kW + "/>"}});
  const RestoredBundle refused = restore_docx_cleanup(commented, cleaned.records);
  EXPECT_TRUE(refused.mismatch);
  EXPECT_EQ(refused.package, commented);

  // An edited paragraph.
  const Bytes edited = rebuild_zip(
      cleaned.package,
      {{"word/document.xml", doc("<w:p>" + run("Договор") + "<w:r></w:r></w:p><w:p/>")}});
  EXPECT_TRUE(restore_docx_cleanup(edited, cleaned.records).mismatch);

  // No records: nothing to do.
  const RestoredBundle none = restore_docx_cleanup(edited, {});
  EXPECT_FALSE(none.mismatch);
  EXPECT_EQ(none.package, edited);
}

TEST(DocxCleanup, LaterRecordsOverrideEarlierParts) {
  CleanupBundle first{{"a.xml", {"<a>1</a>", std::optional<Bytes>("<a>2</a>")}}};
  CleanupBundle second{{"a.xml", {"<a>2</a>", std::optional<Bytes>("<a>3</a>")}}};
  const Bytes copy = rebuild_zip(std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {},
                                 {{"a.xml", "<a>3</a>"}});
  const RestoredBundle back =
      restore_docx_cleanup(copy, {bundle_record(first, "package-objects", "package-objects-v1"),
                                  bundle_record(second, "package-objects", "package-objects-v1")});
  EXPECT_FALSE(back.mismatch);
  EXPECT_EQ(member(back.package, "a.xml"), "<a>2</a>");
}

TEST(DocxCleanup, Equivalence) {
  EXPECT_TRUE(_equivalent("media/a.png", "\x89PNG", "\x89PNG"));
  EXPECT_FALSE(_equivalent("media/a.png", "\x89PNG", "\x89PNG "));
  EXPECT_TRUE(_equivalent("a.xml", "<a x='1'/>", "<a x=\"1\"></a>"));
  EXPECT_TRUE(_equivalent("_rels/.rels", "<p:R xmlns:p='u'/>", "<R xmlns='u'/>"));
  EXPECT_FALSE(_equivalent("a.xml", "<a><!--b--></a>", "<a/>"));  // comments count
  EXPECT_FALSE(_equivalent("a.xml", "<a>", "<a/>"));              // not well-formed
  EXPECT_FALSE(_equivalent("a.bin", "<a/>", "<a></a>"));          // not an XML part
}

}  // namespace
}  // namespace anonymizer
