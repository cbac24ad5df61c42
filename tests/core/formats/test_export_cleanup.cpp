#include "anonymizer/core/formats/office/export_cleanup.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"
#include "xlsx_support.hpp"

namespace anonymizer {
namespace {

using test_support::error_code_of;

const std::string kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string doc(const std::string& inner) {
  return "<w:document xmlns:w=\"" + kW + "\"><w:body><w:p>" + inner +
         "</w:p></w:body></w:document>";
}

std::string fld(const std::string& type, const std::string& inner = "") {
  if (inner.empty()) return "<w:r><w:fldChar w:fldCharType=\"" + type + "\"/></w:r>";
  return "<w:r><w:fldChar w:fldCharType=\"" + type + "\">" + inner + "</w:fldChar></w:r>";
}

std::string instr(const std::string& text) {
  return "<w:r><w:instrText xml:space=\"preserve\">" + text + "</w:instrText></w:r>";
}

std::string result(const std::string& text) {
  return "<w:r><w:t>" + text + "</w:t></w:r>";
}

// The unsafe elements by local name (and field character type), in document order.
std::string unsafe_names(const std::vector<ElementSpan>& spans, const std::set<size_t>& unsafe) {
  std::string out;
  for (size_t i : unsafe) {
    const std::string& name = spans[i].name;
    if (!out.empty()) out += ",";
    out += name.substr(name.rfind('}') + 1);
    const auto type = spans[i].attrs.find(kW + "}fldCharType");
    if (type != spans[i].attrs.end()) out += ":" + type->second;
  }
  return out;
}

TEST(ExportCleanup, SafeInstructions) {
  const struct {
    std::u32string instruction;
    bool safe;
  } cases[] = {
      {U" PAGE ", true},
      {U"page", true},
      {U" NUMPAGES  \\* MERGEFORMAT ", true},
      {U"SECTIONPAGES \\* roman \\* MERGEFORMAT", true},
      {U" PAGE \\* arabic", true},  // switch names without regard to case
      {U"SECTION", true},
      {U"", false},
      {U" HYPERLINK \"https://example.org\" ", false},
      {U"PAGE \\# \"0\"", false},  // a picture switch is not a format switch
      {U"PAGEREF _Ref1 \\h", false},
      {U"AUTHOR", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_instruction(c.instruction), c.safe) << u32_to_utf8(c.instruction);
  }
}

TEST(ExportCleanup, FieldPlanCases) {
  const struct {
    const char* name;
    std::string inner;
    size_t frames;
    std::string unsafe;
  } cases[] = {
      {"simple page field",
       "<w:fldSimple w:instr=\" PAGE \\* MERGEFORMAT \">" + result("1") + "</w:fldSimple>", 0, ""},
      {"simple hyperlink field",
       "<w:fldSimple w:instr=\"HYPERLINK &quot;http://x&quot;\">" + result("x") + "</w:fldSimple>",
       0, "fldSimple"},
      {"complex page field",
       fld("begin") + instr(" PAGE ") + fld("separate") + result("2") + fld("end"), 1, ""},
      {"instruction split over runs",
       fld("begin") + instr(" NUM") + instr("PAGES ") + fld("separate") + result("9") + fld("end"),
       1, ""},
      {"complex hyperlink field",
       fld("begin") + instr(" HYPERLINK \"mailto:a@b.ru\" ") + fld("separate") + result("a@b.ru") +
           fld("end"),
       1, "fldChar:begin,instrText,fldChar:separate,fldChar:end"},
      {"field without result", fld("begin") + instr(" AUTHOR ") + fld("end"), 1,
       "fldChar:begin,instrText,fldChar:end"},
      // The outer field is the nested one: its instruction holds another field, which by
      // itself stays safe.
      {"page field nested in an instruction",
       fld("begin") + instr(" IF ") + fld("begin") + instr(" PAGE ") + fld("separate") +
           result("1") + fld("end") + instr(" = 1 ") + fld("separate") + result("x") + fld("end"),
       2, "fldChar:begin,instrText,instrText,fldChar:separate,fldChar:end"},
      {"simple field in an instruction",
       fld("begin") + instr(" IF ") + "<w:fldSimple w:instr=\" PAGE \"/>" + fld("separate") +
           result("x") + fld("end"),
       1, "fldChar:begin,instrText,fldChar:separate,fldChar:end"},
      {"form field data on the marker",
       fld("begin", "<w:ffData><w:name w:val=\"Text1\"/></w:ffData>") + instr(" PAGE ") +
           fld("separate") + result("1") + fld("end"),
       1, "fldChar:begin,instrText,fldChar:separate,fldChar:end"},
      {"orphan end and instruction", instr(" PAGE ") + fld("end"), 0, "instrText,fldChar:end"},
      {"second separate is an orphan",
       fld("begin") + instr(" PAGE ") + fld("separate") + fld("separate") + fld("end"), 1,
       "fldChar:separate"},
      {"never closed", fld("begin") + instr(" PAGE ") + fld("separate") + result("1"), 0,
       "fldChar:begin,instrText,fldChar:separate"},
      {"instruction after separate",
       fld("begin") + instr(" PAGE ") + fld("separate") + instr(" PAGE ") + fld("end"), 1,
       "instrText"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ElementSpan> spans = element_spans(utf8_to_u32(doc(c.inner)));
    const FieldPlan plan = field_plan(spans);
    EXPECT_EQ(plan.frames.size(), c.frames);
    EXPECT_EQ(unsafe_names(spans, plan.unsafe), c.unsafe);
  }
}

TEST(ExportCleanup, FrameRecordsItsElements) {
  const std::vector<ElementSpan> spans = element_spans(utf8_to_u32(
      doc(fld("begin") + instr(" PAGE ") + fld("separate") + result("3") + fld("end"))));
  const FieldPlan plan = field_plan(spans);
  ASSERT_EQ(plan.frames.size(), 1u);
  const FieldFrame& f = plan.frames[0];
  EXPECT_EQ(spans[f.begin].attrs.at(kW + "}fldCharType"), "begin");
  ASSERT_TRUE(f.separate);
  EXPECT_EQ(spans[*f.separate].attrs.at(kW + "}fldCharType"), "separate");
  EXPECT_EQ(spans[f.end].attrs.at(kW + "}fldCharType"), "end");
  EXPECT_EQ(f.markers, (std::vector<size_t>{f.begin, *f.separate, f.end}));
  ASSERT_EQ(f.instructions.size(), 1u);
  EXPECT_EQ(spans[f.instructions[0]].text, U" PAGE ");
  EXPECT_FALSE(f.nested);
}

TEST(ExportCleanup, StrictRefusesOrphans) {
  const std::string incomplete[] = {
      fld("begin") + instr(" PAGE ") + fld("separate") + result("1"),  // no end
      fld("end"),
      instr(" HYPERLINK x "),
  };
  for (const std::string& inner : incomplete) {
    const std::vector<ElementSpan> spans = element_spans(utf8_to_u32(doc(inner)));
    try {
      field_plan(spans, true);
      ADD_FAILURE() << inner;
    } catch (const AnonymizerError& e) {
      EXPECT_EQ(e.code(), "docx-field-incomplete");
      EXPECT_EQ(e.message(),
                "В DOCX есть незавершённые поля. Обновите поля в Word, сохраните документ и "
                "загрузите его снова.");
    }
  }
  // Complete fields, safe or not, pass in strict mode.
  const std::vector<ElementSpan> spans = element_spans(utf8_to_u32(
      doc(fld("begin") + instr(" AUTHOR ") + fld("separate") + result("И") + fld("end"))));
  EXPECT_EQ(field_plan(spans, true).unsafe.size(), 4u);
}

// --- Freezing fields ---------------------------------------------------------------------

std::string frozen(const std::string& inner) {
  return u32_to_utf8(
      _rewrite_content(utf8_to_u32(doc(inner)), SourceKind::docx, {false, false, true}, {}));
}

TEST(ExportCleanup, FieldsFreezeToTheirResult) {
  const struct {
    const char* name;
    std::string inner;
    std::string expected;
  } cases[] = {
      {"hyperlink field becomes its text",
       fld("begin") + instr(" HYPERLINK \"mailto:orlov@example.ru\" ") + fld("separate") +
           result("написать") + fld("end"),
       "<w:r></w:r><w:r></w:r><w:r></w:r>" + result("написать") + "<w:r></w:r>"},
      {"page number field stays a field",
       fld("begin") + instr(" PAGE \\* MERGEFORMAT ") + fld("separate") + result("1") + fld("end"),
       fld("begin") + instr(" PAGE \\* MERGEFORMAT ") + fld("separate") + result("1") + fld("end")},
      {"simple merge field unwrapped",
       "<w:fldSimple w:instr=\" MERGEFIELD Клиент \">" + result("«Клиент»") + "</w:fldSimple>",
       result("«Клиент»")},
      {"instruction part cleared, nested field included",
       fld("begin") + instr(" IF ") + "<w:r><w:t>x</w:t><w:tab/></w:r>" + fld("begin") +
           instr(" PAGE ") + fld("separate") + result("1") + fld("end") + fld("separate") +
           result("да") + fld("end"),
       "<w:r></w:r><w:r></w:r><w:r></w:r><w:r></w:r><w:r></w:r><w:r></w:r><w:r></w:r>"
       "<w:r></w:r><w:r></w:r>" +
           result("да") + "<w:r></w:r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frozen(c.inner), doc(c.expected));
  }
}

TEST(ExportCleanup, FieldsThatCannotFreezeAreRefused) {
  const struct {
    std::string inner;
    const char* code;
  } cases[] = {
      {fld("begin") + instr(" HYPERLINK x ") + fld("separate") + result("x"),
       "docx-field-incomplete"},
      {fld("begin") + instr(" AUTHOR ") + fld("end"), "docx-field-cache"},
      {fld("begin") + instr(" AUTHOR ") + fld("separate") + fld("end"), "docx-field-cache"},
      {"<w:fldSimple w:instr=\" AUTHOR \"><w:r/></w:fldSimple>", "docx-field-cache"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_code_of([&] { frozen(c.inner); }), c.code) << c.inner;
  try {
    frozen(cases[1].inner);
  } catch (const AnonymizerError& e) {
    EXPECT_EQ(e.message(),
              "Результат одного из полей DOCX не сохранён. Обновите поля в Word и сохраните "
              "документ перед очисткой.");
  }
  // A page number without a stored result is left alone.
  EXPECT_EQ(error_code_of([] { frozen(fld("begin") + instr(" PAGE ") + fld("end")); }), "none");
}

// --- Objects -----------------------------------------------------------------------------

const std::string kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kOfficeRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";

std::string member(std::string_view package, const std::string& name) {
  Bytes out;
  return read_zip_member(package, name, out) ? out : std::string("<absent>");
}

std::string rels(const std::string& items) {
  return "<Relationships xmlns=\"" + kRelsNs + "\">" + items + "</Relationships>";
}

std::string rel(const std::string& id, const std::string& role, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kOfficeRel + "/" + role + "\" Target=\"" +
         target + "\"/>";
}

Bytes pictured_document() {
  const std::string document =
      "<w:document xmlns:w=\"" + kW + "\" xmlns:r=\"" + kOfficeRel +
      "\" xmlns:wp=\"urn:wp\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>Подпись</w:t></w:r><w:r><w:drawing><wp:inline><wp:docPr "
      "descr=\"Фото Орлова\"/><a:graphic><a:blip r:embed=\"rId2\"/></a:graphic></wp:inline>"
      "</w:drawing></w:r></w:p><w:p><w:hyperlink r:id=\"rId3\"><w:r><w:t>сайт</w:t></w:r>"
      "</w:hyperlink></w:p></w:body></w:document>";
  return testing::make_package(
      {{"[Content_Types].xml",
        "<Types xmlns=\"" + kTypesNs +
            "\"><Default Extension=\"png\" ContentType=\"image/png\"/>"
            "<Override PartName=\"/word/document.xml\" ContentType=\"d\"/>"
            "<Override PartName=\"/word/media/image1.png\" ContentType=\"image/png\"/></Types>"},
       {"word/document.xml", document},
       {"word/_rels/document.xml.rels",
        rels(rel("rId1", "styles", "styles.xml") + rel("rId2", "image", "media/image1.png") +
             "<Relationship Id=\"rId3\" Type=\"" + kOfficeRel +
             "/hyperlink\" Target=\"https://example.org\" TargetMode=\"External\"/>")},
       {"word/styles.xml", "<w:styles xmlns:w=\"" + kW + "\"/>"},
       {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8)}});
}

TEST(ExportCleanup, DocumentPictureGoesWithItsPartRelationshipAndOverride) {
  const Bytes original = pictured_document();
  const CleanedPackage out =
      prepare_export_cleanup(original, SourceKind::docx, {true, false, false});
  EXPECT_EQ(member(out.package, "word/media/image1.png"), "<absent>");
  const std::string document = member(out.package, "word/document.xml");
  EXPECT_EQ(document.find("<w:drawing"), std::string::npos);
  EXPECT_EQ(document.find("Орлова"), std::string::npos);
  EXPECT_NE(document.find("<w:p><w:r><w:t>Подпись</w:t></w:r><w:r></w:r></w:p>"),
            std::string::npos);
  EXPECT_NE(document.find("<w:hyperlink r:id=\"rId3\">"), std::string::npos);
  const std::string relations = member(out.package, "word/_rels/document.xml.rels");
  EXPECT_EQ(relations.find("image1"), std::string::npos);
  EXPECT_NE(relations.find("rId3"), std::string::npos);
  const std::string types = member(out.package, "[Content_Types].xml");
  EXPECT_EQ(types.find("/word/media/image1.png"), std::string::npos);
  EXPECT_NE(types.find("Extension=\"png\""), std::string::npos);
  EXPECT_EQ(member(out.package, "word/styles.xml"), member(original, "word/styles.xml"));

  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].token, "package-objects");
  EXPECT_EQ(out.records[0].value_type, "package-objects-v1");
  const RestoredBundle back = restore_docx_cleanup(out.package, out.records);
  EXPECT_FALSE(back.mismatch);
  for (const auto& [name, content] : read_zip(original))
    EXPECT_EQ(member(back.package, name), content) << name;
}

TEST(ExportCleanup, WorkbookLosesMacrosAndEmbeddedObjects) {
  testing::Parts parts = testing::book_parts();
  for (auto& [name, content] : parts) {
    if (name == "xl/worksheets/sheet1.xml") {
      content = testing::worksheet(
          "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Реестр</t></is></c></row>",
          "<drawing r:id=\"rId1\"/><oleObjects><oleObject progId=\"Package\" shapeId=\"1025\" "
          "r:id=\"rId2\"/></oleObjects><controls><control shapeId=\"1026\" r:id=\"rId3\"/>"
          "</controls>");
    }
    if (name == "xl/_rels/workbook.xml.rels") {
      content.insert(content.rfind("</Relationships>"),
                     "<Relationship Id=\"rId7\" "
                     "Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
                     "Target=\"vbaProject.bin\"/>");
    }
  }
  const std::string plain_type =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
  const std::string macro_type = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  for (auto& [name, content] : parts) {
    if (name == "[Content_Types].xml") {
      content =
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
          macro_type + "\"/></Types>";
    }
  }
  parts.push_back({"xl/vbaProject.bin", "Макрос Фролова"});
  parts.push_back({"xl/worksheets/_rels/sheet1.xml.rels",
                   rels(rel("rId1", "drawing", "../drawings/drawing1.xml") +
                        rel("rId2", "oleObject", "../embeddings/oleObject1.bin") +
                        rel("rId3", "control", "../activeX/activeX1.xml"))});
  parts.push_back({"xl/embeddings/oleObject1.bin", "Вложение Медведева"});
  parts.push_back({"xl/activeX/activeX1.xml", "<ax:ocx xmlns:ax=\"urn:ax\"/>"});
  parts.push_back({"xl/drawings/drawing1.xml", "<xdr:wsDr xmlns:xdr=\"urn:xdr\"/>"});
  const Bytes original = testing::make_package(parts);

  const CleanedPackage out =
      prepare_export_cleanup(original, SourceKind::xlsx, {false, true, false});
  for (const char* gone :
       {"xl/vbaProject.bin", "xl/embeddings/oleObject1.bin", "xl/activeX/activeX1.xml"})
    EXPECT_EQ(member(out.package, gone), "<absent>") << gone;
  EXPECT_NE(member(out.package, "xl/drawings/drawing1.xml"), "<absent>");  // pictures stay
  EXPECT_EQ(member(out.package, "xl/_rels/workbook.xml.rels").find("vbaProject"),
            std::string::npos);
  // Without its macros the workbook is an ordinary one, or office programs refuse to open it.
  const std::string types = member(out.package, "[Content_Types].xml");
  EXPECT_EQ(types.find(macro_type), std::string::npos);
  EXPECT_NE(types.find("PartName=\"/xl/workbook.xml\" ContentType=\"" + plain_type),
            std::string::npos)
      << types;
  EXPECT_NE(member(prepare_export_cleanup(original, SourceKind::xlsx, {true, false, false}).package,
                   "[Content_Types].xml")
                .find(macro_type),
            std::string::npos);  // macros kept, type kept
  const std::string sheet = member(out.package, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet.find("oleObject"), std::string::npos);
  EXPECT_EQ(sheet.find("control"), std::string::npos);
  EXPECT_NE(sheet.find("<drawing r:id=\"rId1\"/>"), std::string::npos);
  const std::string sheet_rels = member(out.package, "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_NE(sheet_rels.find("rId1"), std::string::npos);
  EXPECT_EQ(sheet_rels.find("rId2"), std::string::npos);
  EXPECT_EQ(sheet_rels.find("rId3"), std::string::npos);

  // With pictures too, the drawing goes with its reference.
  const CleanedPackage both =
      prepare_export_cleanup(original, SourceKind::xlsx, {true, true, false});
  EXPECT_EQ(member(both.package, "xl/drawings/drawing1.xml"), "<absent>");
  EXPECT_EQ(member(both.package, "xl/media/image1.png"), "<absent>");
  EXPECT_EQ(member(both.package, "xl/worksheets/sheet1.xml").find("drawing"), std::string::npos);
}

TEST(ExportCleanup, OptionsThatDoNotApplyChangeNothing) {
  const Bytes workbook = testing::make_package(testing::book_parts());
  const struct {
    SourceKind kind;
    ExportOptions options;
  } cases[] = {
      {SourceKind::xlsx, {false, false, true}},  // fields are frozen in documents only
      {SourceKind::docx, {false, false, false}},
      {SourceKind::csv, {true, true, true}},
  };
  for (const auto& c : cases) {
    const CleanedPackage out = prepare_export_cleanup(workbook, c.kind, c.options);
    EXPECT_EQ(out.package, workbook);
    EXPECT_TRUE(out.records.empty());
  }
  // A document without any object: unchanged, no record.
  const Bytes plain = testing::make_package(
      {{"word/document.xml", doc("<w:r><w:t>a</w:t></w:r>")}, {"word/styles.xml", "<x/>"}});
  const CleanedPackage out = prepare_export_cleanup(plain, SourceKind::docx, {true, true, true});
  EXPECT_EQ(out.package, plain);
  EXPECT_TRUE(out.records.empty());
}

TEST(ExportCleanup, ElementsReferringToRemovedPartsGo) {
  const std::string xml = "<w:document xmlns:w=\"" + kW + "\" xmlns:r=\"" + kOfficeRel +
                          "\"><w:body><w:p><w:r><w:t>a</w:t></w:r><w:x r:id=\"rId7\"/>"
                          "<w:y r:id=\"rId8\"/></w:p></w:body></w:document>";
  const std::string out = u32_to_utf8(
      _rewrite_content(utf8_to_u32(xml), SourceKind::docx, {true, false, false}, {"rId7"}));
  EXPECT_EQ(out.find("rId7"), std::string::npos);
  EXPECT_NE(out.find("<w:y r:id=\"rId8\"/>"), std::string::npos);
}

TEST(ExportCleanup, CustomXmlIsUnwrapped) {
  const std::string out = u32_to_utf8(_rewrite_content(
      utf8_to_u32(doc("<w:customXml w:element=\"client\"><w:r><w:t>a</w:t></w:r></w:customXml>"
                      "<w:altChunk/>")),
      SourceKind::docx, {false, true, false}, {}));
  EXPECT_EQ(out, doc("<w:r><w:t>a</w:t></w:r>"));
}

}  // namespace
}  // namespace anonymizer
