#include "anonymizer/core/formats/office/export_cleanup.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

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

}  // namespace
}  // namespace anonymizer
