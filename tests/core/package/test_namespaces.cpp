/*
 * Checks the rewrite that turns prefixed spreadsheet elements such as x:row into unprefixed ones
 * under a default namespace. The single-text tests compare the result of normalize_xml exactly, or
 * expect a refusal where dropping the prefix would change what an element means. The last test
 * moves up to whole packages: rebuild_zip builds them, normalize_xlsx rewrites them and
 * normalized_parts tells which members need it. Members that need no rewrite are compared as raw
 * zip records, so equal content alone is not enough.
 */
#include "anonymizer/core/package/namespaces.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

const std::u32string kNs = U"http://schemas.openxmlformats.org/spreadsheetml/2006/main";

using test_support::error_code_of;

TEST(Namespaces, PrefixedWorksheetBecomesUnprefixed) {
  const std::u32string in =
      U"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      U"<x:worksheet xmlns:x=\"" +
      kNs +
      U"\" xmlns:r=\"urn:r\"><x:sheetData>"
      U"<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c></x:row>"
      U"</x:sheetData><x:mergeCells/></x:worksheet>";
  // The old xmlns:x declaration stays, and the default one is appended after the root's last
  // attribute. Attributes such as r and t, and the line break after the XML declaration, must come
  // through unchanged.
  const std::u32string want =
      U"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      U"<worksheet xmlns:x=\"" +
      kNs + U"\" xmlns:r=\"urn:r\" xmlns=\"" + kNs +
      U"\"><sheetData>"
      U"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
      U"</sheetData><mergeCells/></worksheet>";
  EXPECT_EQ(normalize_xml(in), want);
}

TEST(Namespaces, SelfClosingRootGetsTheDeclarationInside) {
  // With no separate end tag, the new declaration has to land before the slash, not merely before
  // the closing bracket.
  const std::u32string in = U"<x:sst xmlns:x=\"" + kNs + U"\"/>";
  EXPECT_EQ(normalize_xml(in), U"<sst xmlns:x=\"" + kNs + U"\" xmlns=\"" + kNs + U"\"/>");
}

TEST(Namespaces, PartsWithoutPrefixedMainElementsStayByteForByte) {
  const std::u32string cases[] = {
      U"<worksheet xmlns=\"" + kNs + U"\"><sheetData/></worksheet>",
      U"<worksheet xmlns=\"" + kNs + U"\" xmlns:x=\"" + kNs + U"\"><sheetData/></worksheet>",
      U"<o:doc xmlns:o=\"urn:other\"><o:x/></o:doc>",
      // A main-namespace prefix used inside a root of another namespace.
      U"<o:doc xmlns:o=\"urn:other\" xmlns:x=\"" + kNs + U"\"><x:c/></o:doc>",
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_xml(c), c);
}

TEST(Namespaces, AmbiguousPrefixIsRefused) {
  // Inside y the prefix x means urn:other, so x:c there is not a spreadsheet element although it
  // is spelled like one.
  const std::u32string in = U"<x:worksheet xmlns:x=\"" + kNs +
                            U"\"><x:sheetData><y xmlns:x=\"urn:other\"><x:c/></y></x:sheetData>"
                            U"</x:worksheet>";
  EXPECT_EQ(error_code_of([&] { normalize_xml(in); }), "xlsx-namespace");
}

TEST(Namespaces, ChangedTreeIsRefused) {
  // Dropping the prefix would move this element out of the default namespace it sits in.
  const std::u32string in =
      U"<x:worksheet xmlns:x=\"" + kNs + U"\"><d xmlns=\"urn:d\"><x:c/></d></x:worksheet>";
  EXPECT_EQ(error_code_of([&] { normalize_xml(in); }), "xlsx-namespace");
  // Malformed input, here x:b closed by x:a, surfaces as a parse error and not as a namespace
  // refusal.
  EXPECT_THROW(normalize_xml(U"<x:a xmlns:x=\"" + kNs + U"\"><x:b></x:a>"), XmlParseError);
}

TEST(Namespaces, PackageRewritesOnlyChangedParts) {
  const Bytes plain = "<workbook xmlns=\"" + u32_to_utf8(kNs) + "\"/>";
  const Bytes prefixed =
      "<x:worksheet xmlns:x=\"" + u32_to_utf8(kNs) + "\"><x:sheetData/></x:worksheet>";
  // Build a small package by rewriting an empty one through additions.
  Bytes empty = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const Bytes pkg = rebuild_zip(empty, {}, {},
                                {{"xl/workbook.xml", plain},
                                 {"xl/worksheets/sheet1.xml", prefixed},
                                 {"docProps/app.xml", "<x:y xmlns:x=\"urn:z\"/>"}});
  // With the only prefixed sheet removed nothing is left to rewrite, and the result must equal the
  // input package byte for byte.
  EXPECT_EQ(normalize_xlsx(rebuild_zip(pkg, {}, {"xl/worksheets/sheet1.xml"})),
            rebuild_zip(pkg, {}, {"xl/worksheets/sheet1.xml"}));
  const Bytes out = normalize_xlsx(pkg);
  const auto before = local_slices(pkg);
  const auto after = local_slices(out);
  EXPECT_EQ(after.at("xl/workbook.xml"), before.at("xl/workbook.xml"));
  EXPECT_EQ(after.at("docProps/app.xml"), before.at("docProps/app.xml"));
  Bytes sheet;
  ASSERT_TRUE(read_zip_member(out, "xl/worksheets/sheet1.xml", sheet));
  EXPECT_EQ(sheet, "<worksheet xmlns:x=\"" + u32_to_utf8(kNs) + "\" xmlns=\"" + u32_to_utf8(kNs) +
                       "\"><sheetData/></worksheet>");
  // Only sheet1.xml counts: workbook.xml already uses the default namespace, and the x prefix in
  // app.xml is bound to urn:z.
  EXPECT_EQ(normalized_parts(pkg).size(), 1u);
  EXPECT_TRUE(normalized_parts(rebuild_zip(pkg, {}, {"xl/worksheets/sheet1.xml"})).empty());

  // Members it does not rewrite are still checked: a damaged picture is refused as before.
  Bytes damaged = rebuild_zip(pkg, {}, {}, {{"word/media/p.bin", std::string(3000, 'p')}});
  const auto entries = read_zip_entries(damaged);
  ASSERT_EQ(entries.back().name, "word/media/p.bin");
  // Flips bits in the first byte of the member's data while the headers and the recorded checksum
  // stay as they were, so the damage shows only when the content is read.
  damaged[entries.back().data_offset] ^= 0x55;
  EXPECT_THROW(normalized_parts(damaged), std::runtime_error);
  EXPECT_THROW(normalize_xlsx(damaged), std::runtime_error);
}

}  // namespace
}  // namespace anonymizer
