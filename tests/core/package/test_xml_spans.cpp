/*
 * Pins down how XML text becomes element positions and how those positions drive edits.
 * element_spans lists elements in document order with offsets in code points, so they index the
 * same u32string directly. Indexes into that list link parents to children and also select
 * elements for rewrite_elements, which therefore needs the spans of the very text it is given.
 * apply_edits works on bare offset ranges, and for_each_start_tag hands elements to a callback
 * instead of returning a list.
 */
#include "anonymizer/core/package/xml_spans.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::error_code_of;

TEST(XmlSpans, PositionsTextAndTree) {
  const auto spans = element_spans(U"<a><b>x</b>y<c/>z</a>");
  ASSERT_EQ(spans.size(), 3u);
  const ElementSpan& a = spans[0];
  EXPECT_EQ(a.name, "a");
  // Ends are exclusive: the start tag of a covers 0 to 3 and its end tag 17 to 21, where 21 is the
  // length of the text.
  EXPECT_EQ(std::tie(a.start, a.open_end, a.close_start, a.end),
            std::make_tuple(size_t{0}, size_t{3}, size_t{17}, size_t{21}));
  // Only the element's own text counts: the x inside b is left out, while the pieces on both sides
  // of c are joined.
  EXPECT_EQ(a.text, U"yz");
  EXPECT_EQ(a.children, (std::vector<size_t>{1, 2}));
  EXPECT_FALSE(a.parent);
  EXPECT_EQ(std::tie(spans[1].start, spans[1].end), std::make_tuple(size_t{3}, size_t{11}));
  EXPECT_EQ(spans[1].text, U"x");
  EXPECT_EQ(*spans[1].parent, 0u);
  EXPECT_EQ(std::tie(spans[2].start, spans[2].end), std::make_tuple(size_t{12}, size_t{16}));
  EXPECT_TRUE(spans[2].empty);
  // A self-closing element has no end tag, so its content range collapses to an empty one at 16,
  // where the element also ends.
  EXPECT_EQ(spans[2].close_start, spans[2].open_end);
}

TEST(XmlSpans, NamespacesAttributesAndCodePointOffsets) {
  const std::u32string xml =
      U"<?xml version=\"1.0\"?>\n<w:doc xmlns:w=\"urn:w\" w:val=\"a&gt;b\" id='x>y'>"
      U"Привет<w:t xml:space=\"preserve\">мир &amp; 😀</w:t ></w:doc>";
  const auto spans = element_spans(xml);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "urn:w}doc");
  // A name in a namespace is the URI, a brace and the local name; without a namespace the local
  // name stands alone. The xmlns:w declaration is not listed as an attribute, and references in
  // values are resolved.
  EXPECT_EQ(spans[0].attrs,
            (std::map<std::string, std::string>{{"urn:w}val", "a>b"}, {"id", "x>y"}}));
  EXPECT_EQ(xml.substr(spans[0].start, spans[0].open_end - spans[0].start),
            U"<w:doc xmlns:w=\"urn:w\" w:val=\"a&gt;b\" id='x>y'>");
  const ElementSpan& t = spans[1];
  // Six Cyrillic letters, twelve bytes in UTF-8, stand before this tag, so a byte offset would
  // miss it.
  EXPECT_EQ(xml.substr(t.start, 3), U"<w:");
  EXPECT_EQ(xml.substr(t.close_start, t.end - t.close_start), U"</w:t >");
  EXPECT_EQ(t.text, U"мир & 😀");
  EXPECT_EQ(t.attrs.at("http://www.w3.org/XML/1998/namespace}space"), "preserve");
  // substr accepts a start equal to the length and throws beyond it, so an empty result proves
  // that the root ends exactly where the text does.
  EXPECT_EQ(xml.substr(spans[0].end), U"");
}

TEST(XmlSpans, Refusals) {
  EXPECT_EQ(error_code_of([] { element_spans(U"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"); }),
            "docx-dtd");
  // A DOCTYPE is refused even when it declares no entities.
  EXPECT_EQ(error_code_of([] { element_spans(U"<!DOCTYPE a><a/>"); }), "docx-dtd");
  EXPECT_EQ(error_code_of([] { element_spans(U"<a><b></a>"); }), "docx-xml");
  EXPECT_EQ(error_code_of([] { element_spans(U"<a>&undefined;</a>"); }), "docx-xml");
  EXPECT_EQ(error_code_of([] { element_spans(U""); }), "docx-xml");
  // The streaming visit refuses what the span builder refuses.
  const auto visit = [](const char* xml) {
    return error_code_of([&] { for_each_start_tag(xml, [](const ElementSpan&) {}); });
  };
  EXPECT_EQ(visit("<!DOCTYPE a><a/>"), "docx-dtd");
  EXPECT_EQ(visit("<a><b></a>"), "docx-xml");
  EXPECT_EQ(visit(""), "docx-xml");
  // What the visitor throws reaches the caller, and the visit stops there.
  int calls = 0;
  EXPECT_EQ(error_code_of([&] {
              for_each_start_tag("<a><b/><c/></a>", [&](const ElementSpan&) {
                if (++calls == 2) throw AnonymizerError("стоп", "visitor");
              });
            }),
            "visitor");
  EXPECT_EQ(calls, 2);
}

TEST(XmlSpans, StartTagsInDocumentOrder) {
  std::vector<std::string> seen;
  for_each_start_tag(
      "<r xmlns=\"urn:m\" xmlns:x=\"urn:x\"><x:c x:n=\"&amp;1\"/><d>текст<e/></d></r>",
      [&](const ElementSpan& span) {
        std::string line = span.name;
        for (const auto& [name, value] : span.attrs)
          line += " " + name + "=" + value;
        seen.push_back(line);
      });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"urn:m}r", "urn:x}c urn:x}n=&1", "urn:m}d", "urn:m}e"}));
}

TEST(XmlSpans, ApplyEdits) {
  EXPECT_EQ(error_code_of([] {
              apply_edits(U"0123456789", {{2, 5, U"x"}, {4, 6, U"y"}});
            }),
            "docx-edit");
  EXPECT_EQ(error_code_of([] { apply_edits(U"0123", {{3, 9, U"x"}}); }), "docx-edit");
  // Edits may come unsorted and may touch: 2 to 4 and 4 to 6 share only a border, so both apply.
  EXPECT_EQ(apply_edits(U"0123456789", {{4, 6, U"y"}, {2, 4, U"x"}}), U"01xy6789");
  // Two insertions at one place: the later-listed one ends up first.
  EXPECT_EQ(apply_edits(U"ab", {{1, 1, U"1"}, {1, 1, U"2"}}), U"a21b");
  EXPECT_EQ(apply_edits(U"ab", {}), U"ab");
}

TEST(XmlSpans, RewriteElements) {
  const std::u32string xml = U"<?xml version=\"1.0\"?><a><b>x</b>y</a><!-- tail -->";
  const auto spans = element_spans(xml);
  // The third argument lists elements removed with their content, the fourth those unwrapped,
  // which lose their tags but keep what is inside.
  EXPECT_EQ(rewrite_elements(xml, spans, {}, {1}),
            U"<?xml version=\"1.0\"?><a>xy</a><!-- tail -->");
  EXPECT_EQ(rewrite_elements(xml, spans, {1}, {}), U"<?xml version=\"1.0\"?><a>y</a><!-- tail -->");
  const std::u32string nested = U"<r><ins a='1'><t>k</t><del/><ins><t>m</t></ins></ins> <e/></r>";
  const auto ns = element_spans(nested);
  // Unwrap both ins elements, remove the del, drop the empty e by unwrapping it.
  EXPECT_EQ(rewrite_elements(nested, ns, {3}, {1, 4, 6}), U"<r><t>k</t><t>m</t> </r>");
}

}  // namespace
}  // namespace anonymizer
