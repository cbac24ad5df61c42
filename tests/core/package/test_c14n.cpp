// The canonical form decides whether two versions of a package part are the same document:
// serialization choices must vanish, every change of content must show.
#include "anonymizer/core/package/c14n.hpp"

#include <gtest/gtest.h>

#include <string>

namespace anonymizer {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

void expect_canonical(const Case& c) {
  const std::string got = canonical_xml(c.in);
  EXPECT_EQ(got, c.out) << c.name;
  // The canonical form is itself a document whose canonical form it is.
  EXPECT_EQ(canonical_xml(got), got) << c.name;
}

// The W3C canonicalization examples that need no document type declaration, with comments kept
// and prefixes rewritten. Where the original carries a DOCTYPE that changes nothing in the
// result it is left out (it is refused here); the default attribute of e9 is written out.
TEST(CanonicalXml, W3cExamples) {
  const Case cases[] = {
      {"PIs, comments, and outside of document element",
       R"x(<?xml version="1.0"?>

<?xml-stylesheet   href="doc.xsl"
   type="text/xsl"   ?>

<doc>Hello, world!<!-- Comment 1 --></doc>

<?pi-without-data     ?>

<!-- Comment 2 -->

<!-- Comment 3 -->
)x",
       R"x(<?xml-stylesheet href="doc.xsl"
   type="text/xsl"   ?>
<doc>Hello, world!<!-- Comment 1 --></doc>
<?pi-without-data?>
<!-- Comment 2 -->
<!-- Comment 3 -->)x"},

      {"whitespace in document content",
       R"x(<doc>
   <clean>   </clean>
   <dirty>   A   B   </dirty>
   <mixed>
      A
      <clean>   </clean>
      B
      <dirty>   A   B   </dirty>
      C
   </mixed>
</doc>)x",
       R"x(<doc>
   <clean>   </clean>
   <dirty>   A   B   </dirty>
   <mixed>
      A
      <clean>   </clean>
      B
      <dirty>   A   B   </dirty>
      C
   </mixed>
</doc>)x"},

      {"start and end tags",
       R"x(<doc>
   <e1   />
   <e2   ></e2>
   <e3   name = "elem3"   id="elem3"   />
   <e4   name="elem4"   id="elem4"   ></e4>
   <e5 a:attr="out" b:attr="sorted" attr2="all" attr="I'm"
      xmlns:b="http://www.ietf.org"
      xmlns:a="http://www.w3.org"
      xmlns="http://example.org"/>
   <e6 xmlns="" xmlns:a="http://www.w3.org">
      <e7 xmlns="http://www.ietf.org">
         <e8 xmlns="" xmlns:a="http://www.w3.org">
            <e9 xmlns="" xmlns:a="http://www.ietf.org" attr="default"/>
         </e8>
      </e7>
   </e6>
</doc>)x",
       R"x(<doc>
   <e1></e1>
   <e2></e2>
   <e3 id="elem3" name="elem3"></e3>
   <e4 id="elem4" name="elem4"></e4>
   <n0:e5 xmlns:n0="http://example.org" xmlns:n1="http://www.ietf.org" )x"
       R"x(xmlns:n2="http://www.w3.org" attr="I'm" attr2="all" n1:attr="sorted" )x"
       R"x(n2:attr="out"></n0:e5>
   <e6>
      <n1:e7 xmlns:n1="http://www.ietf.org">
         <e8>
            <e9 attr="default"></e9>
         </e8>
      </n1:e7>
   </e6>
</doc>)x"},

      // normNames and normId are left out: their normalization comes from attribute types
      // declared in a DTD.
      {"character modifications and character references",
       R"x(<doc>
   <text>First line&#x0d;&#10;Second line</text>
   <value>&#x32;</value>
   <compute><![CDATA[value>"0" && value<"10" ?"valid":"error"]]></compute>
   <compute expr='value>"0" &amp;&amp; value&lt;"10" ?"valid":"error"'>valid</compute>
   <norm attr=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>
</doc>)x",
       R"x(<doc>
   <text>First line&#xD;
Second line</text>
   <value>2</value>
   <compute>value&gt;"0" &amp;&amp; value&lt;"10" ?"valid":"error"</compute>
   <compute expr="value>&quot;0&quot; &amp;&amp; value&lt;&quot;10&quot; )x"
       R"x(?&quot;valid&quot;:&quot;error&quot;">valid</compute>
   <norm attr=" '    &#xD;&#xA;&#x9;   ' "></norm>
</doc>)x"},

      {"UTF-8 encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<doc>&#169;</doc>\n",
       "<doc>\xC2\xA9</doc>"},

      // Namespace examples of Canonical XML 2.0 with prefix rewriting. An element in no
      // namespace stays unprefixed here, so "foo" keeps its name and takes no number.
      {"default namespace",
       "<foo xmlns:b=\"http://b\">\n <b:bar b:att1=\"val\" att2=\"val\"/>\n</foo>",
       "<foo>\n <n0:bar xmlns:n0=\"http://b\" att2=\"val\" n0:att1=\"val\"></n0:bar>\n</foo>"},

      {"namespace pushdown",
       R"x(<a:foo xmlns:a="http://a" xmlns:b="http://b" xmlns:c="http://c">
 <b:bar/>
 <b:bar/>
 <b:bar/>
 <a:bar b:att1="val"/>
</a:foo>)x",
       R"x(<n0:foo xmlns:n0="http://a">
 <n1:bar xmlns:n1="http://b"></n1:bar>
 <n1:bar xmlns:n1="http://b"></n1:bar>
 <n1:bar xmlns:n1="http://b"></n1:bar>
 <n0:bar xmlns:n1="http://b" n1:att1="val"></n0:bar>
</n0:foo>)x"},

      {"namespace redeclarations",
       "<foo xmlns:p1=\"http://z2\" xmlns:p2=\"http://z3\" p1:att2=\"val2\" p2:att1=\"val1\"> \n"
       " <p1:bar xmlns:p1=\"http://z0\" xmlns:p2=\"http://z2\" xmlns:p3=\"http://z3\" "
       "p2:att1=\"val1\" p3:att2=\"val2\"/>\n</foo>",
       "<foo xmlns:n0=\"http://z2\" xmlns:n1=\"http://z3\" n0:att2=\"val2\" n1:att1=\"val1\"> \n"
       " <n2:bar xmlns:n2=\"http://z0\" n0:att1=\"val1\" n1:att2=\"val2\"></n2:bar>\n</foo>"},

      // The numbers go by namespace name, not by where the element or attribute stands.
      {"namespace sort",
       R"x(<a:foo xmlns:a="http://z3" xmlns:b="http://z2" b:att1="val1" c:att3="val3" )x"
       R"x(b:att2="val2" xmlns:c="http://z1" xmlns:d="http://z0">
 <c:bar/>
 <c:bar d:att3="val3"/>
</a:foo>
)x",
       R"x(<n2:foo xmlns:n0="http://z1" xmlns:n1="http://z2" xmlns:n2="http://z3" )x"
       R"x(n0:att3="val3" n1:att1="val1" n1:att2="val2">
 <n0:bar></n0:bar>
 <n0:bar xmlns:n3="http://z0" n3:att3="val3"></n0:bar>
</n2:foo>)x"},
  };
  for (const Case& c : cases)
    expect_canonical(c);
}

TEST(CanonicalXml, NamespacesAndEscaping) {
  const Case cases[] = {
      {"no namespace under a default one", R"(<x xmlns="urn:a"><y xmlns=""><z/></y></x>)",
       R"(<n0:x xmlns:n0="urn:a"><y><z></z></y></n0:x>)"},
      {"xml attributes keep their prefix and sort by namespace",
       R"(<x xmlns:z="http://a" xml:space="preserve" z:b="1" a="2" xml:lang="ru"/>)",
       R"(<x xmlns:n0="http://a" a="2" n0:b="1" xml:lang="ru" xml:space="preserve"></x>)"},
      {"one namespace under two prefixes",
       R"(<a:x xmlns:a="urn:u"><b:y xmlns:b="urn:u" a:k="1"/></a:x>)",
       R"(<n0:x xmlns:n0="urn:u"><n0:y n0:k="1"></n0:y></n0:x>)"},
      {"a prefix bound again", R"(<a:foo xmlns:a="http://a1"><a:bar xmlns:a="http://a2"/></a:foo>)",
       R"(<n0:foo xmlns:n0="http://a1"><n1:bar xmlns:n1="http://a2"></n1:bar></n0:foo>)"},
      {"a namespace used again after its element closed",
       R"(<r xmlns:p="urn:p" xmlns:q="urn:q"><p:a/><q:b/><p:c/></r>)",
       R"(<r><n0:a xmlns:n0="urn:p"></n0:a><n1:b xmlns:n1="urn:q"></n1:b>)"
       R"(<n0:c xmlns:n0="urn:p"></n0:c></r>)"},
      // Declarations go in the order of their prefixes as text.
      {"declarations ordered by prefix",
       R"(<x xmlns:a="u:a" xmlns:b="u:b" xmlns:c="u:c" xmlns:d="u:d" xmlns:e="u:e" )"
       R"(xmlns:f="u:f" xmlns:g="u:g" xmlns:h="u:h" xmlns:i="u:i" xmlns:j="u:j" xmlns:k="u:k" )"
       R"(k:v="" j:v="" i:v="" h:v="" g:v="" f:v="" e:v="" d:v="" c:v="" b:v="" a:v=""/>)",
       R"(<x xmlns:n0="u:a" xmlns:n1="u:b" xmlns:n10="u:k" xmlns:n2="u:c" xmlns:n3="u:d" )"
       R"(xmlns:n4="u:e" xmlns:n5="u:f" xmlns:n6="u:g" xmlns:n7="u:h" xmlns:n8="u:i" )"
       R"(xmlns:n9="u:j" n0:v="" n1:v="" n2:v="" n3:v="" n4:v="" n5:v="" n6:v="" n7:v="" )"
       R"(n8:v="" n9:v="" n10:v=""></x>)"},
      {"namespace name escaped", R"(<p:x xmlns:p="urn:a&amp;b&quot;c&lt;"/>)",
       R"(<n0:x xmlns:n0="urn:a&amp;b&quot;c&lt;"></n0:x>)"},
      {"text escaping", "<a>&gt;&lt;&amp;\"'&#13;&#9;&#10;]]&gt;</a>",
       "<a>&gt;&lt;&amp;\"'&#xD;\t\n]]&gt;</a>"},
      {"attribute escaping", "<a v=\"&gt;&lt;&amp;&quot;'&#13;&#9;&#10;\"/>",
       "<a v=\">&lt;&amp;&quot;'&#xD;&#x9;&#xA;\"></a>"},
      {"attribute whitespace normalized", "<a v=\"x\r\ny\tz\nw\"/>", "<a v=\"x y z w\"></a>"},
      {"comments and PIs in content", "<a> <!-- c -->x<?p  d ?><?q?><b><!----></b></a>",
       "<a> <!-- c -->x<?p d ?><?q?><b><!----></b></a>"},
      {"line breaks and whitespace outside the document element",
       "\xEF\xBB\xBF<?xml version=\"1.0\" standalone=\"yes\"?>\r\n \t<a>1\r\n2\r3</a>\r\n\r\n",
       "<a>1\n2\n3</a>"},
      {"non-ASCII kept as is", "<a \xD0\xB8\xD0\xBC\xD1\x8F=\"&#x442;\">&#1090;\xD0\xB5</a>",
       "<a \xD0\xB8\xD0\xBC\xD1\x8F=\"\xD1\x82\">\xD1\x82\xD0\xB5</a>"},
  };
  for (const Case& c : cases)
    expect_canonical(c);
}

TEST(CanonicalXml, SameDocumentWrittenDifferently) {
  const struct {
    const char* what;
    std::string a, b;
  } pairs[] = {
      {"prefixes", R"(<a:x xmlns:a="urn:u" xmlns:b="urn:v"><a:y b:k="1"/></a:x>)",
       R"(<p:x xmlns:p="urn:u" xmlns:q="urn:v"><p:y q:k="1"/></p:x>)"},
      {"default namespace or prefix", R"(<x xmlns="urn:u"><y a="1">t</y></x>)",
       R"(<p:x xmlns:p="urn:u"><p:y a="1">t</p:y></p:x>)"},
      {"quote style", R"(<x a='1' b="it's" c='say "hi"'/>)",
       R"(<x a="1" b='it&apos;s' c="say &quot;hi&quot;"/>)"},
      {"attribute order", R"(<x xmlns:p="urn:p" p:z="3" b="2" a="1"/>)",
       R"(<x a="1" xmlns:p="urn:p" b="2" p:z="3"/>)"},
      {"empty element form", "<x><y/></x>", "<x><y></y></x>"},
      {"whitespace inside tags", "<x  a = \"1\"\n b='2'  ></x >", "<x a=\"1\" b=\"2\"/>"},
      {"redundant and unused declarations",
       R"(<p:x xmlns:p="urn:u" xmlns:q="urn:unused"><p:y xmlns:p="urn:u"/></p:x>)",
       R"(<p:x xmlns:p="urn:u"><p:y/></p:x>)"},
      {"declarations on the root or where used",
       R"(<w:document xmlns:w="urn:w" xmlns:r="urn:r"><w:body><w:p r:id="1"/></w:body>)"
       "</w:document>",
       R"(<w:document xmlns:w="urn:w"><w:body><w:p xmlns:r="urn:r" r:id="1"/></w:body>)"
       "</w:document>"},
      {"CDATA or escaped text", "<x><![CDATA[a<b & c>d]]></x>", "<x>a&lt;b &amp; c&gt;d</x>"},
      {"CDATA split or whole", "<x>a<![CDATA[b]]>c</x>", "<x>abc</x>"},
      {"character references", "<x y=\"&#x41;\">&#65;&#x442;</x>", "<x y=\"A\">A\xD1\x82</x>"},
      {"XML declaration and line breaks",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<x>a\r\nb</x>\r\n",
       "<x>a\nb</x>"},
  };
  for (const auto& p : pairs)
    EXPECT_EQ(canonical_xml(p.a), canonical_xml(p.b)) << p.what;
}

TEST(CanonicalXml, DifferentDocumentsStayDifferent) {
  const struct {
    const char* what;
    std::string a, b;
  } pairs[] = {
      {"text", "<x>Иванов</x>", "<x>Петров</x>"},
      {"whitespace in text", "<x>a b</x>", "<x>a  b</x>"},
      {"attribute value", R"(<x a="1"/>)", R"(<x a="2"/>)"},
      {"attribute name", R"(<x a="1"/>)", R"(<x b="1"/>)"},
      {"attribute namespace", R"(<x xmlns:p="urn:p" p:a="1"/>)", R"(<x a="1"/>)"},
      {"comment text", "<x><!-- a --></x>", "<x><!-- b --></x>"},
      {"comment removed", "<x><!-- a --></x>", "<x></x>"},
      {"processing instruction", "<?p a?><x/>", "<?p b?><x/>"},
      {"namespace URI", R"(<p:x xmlns:p="urn:a"/>)", R"(<p:x xmlns:p="urn:b"/>)"},
      {"namespace or none", R"(<x xmlns="urn:a"/>)", "<x/>"},
      {"element name", "<x><y/></x>", "<x><z/></x>"},
      {"child order", "<x><y/><z/></x>", "<x><z/><y/></x>"},
  };
  for (const auto& p : pairs)
    EXPECT_NE(canonical_xml(p.a), canonical_xml(p.b)) << p.what;
}

TEST(CanonicalXml, MalformedAndDtdRefused) {
  const char* inputs[] = {
      "",
      "just text",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "<a x='1' x='2'/>",
      "<p:a/>",
      R"(<a xmlns:p="urn:1" xmlns:q="urn:1" p:x="1" q:x="2"/>)",
      "<a>&undefined;</a>",
      "<a>\x01</a>",
      "<a>\xFF</a>",
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
  };
  for (const char* in : inputs)
    EXPECT_THROW(canonical_xml(in), XmlParseError) << in;
}

// A main document part of several megabytes, written once with customary prefixes and once
// with other prefixes, a default namespace, other quotes and empty-element forms.
TEST(CanonicalXml, LargePart) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const std::string w14 = "http://schemas.microsoft.com/office/word/2010/wordml";
  const std::string mc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
  std::string a =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<w:document xmlns:w=\"" +
      w + "\" xmlns:w14=\"" + w14 + "\" xmlns:mc=\"" + mc + "\" mc:Ignorable=\"w14\"><w:body>";
  std::string b = "<document xmlns=\"" + w + "\" xmlns:v='" + w + "' xmlns:m='" + mc +
                  "' m:Ignorable='w14'><body>";
  size_t paragraphs = 0;
  while (a.size() < (5u << 20)) {
    const std::string n = std::to_string(paragraphs++);
    a += "<w:p w14:paraId=\"" + n + "\" w:rsidR=\"00AB12CD\"><w:r><w:rPr><w:b/></w:rPr>" +
         "<w:t xml:space=\"preserve\">Абзац " + n + " &amp; ещё &lt;текст&gt;</w:t></w:r></w:p>";
    b += "<p xmlns:x='" + w14 + "' v:rsidR='00AB12CD' x:paraId='" + n +
         "'><r><rPr><b></b></rPr><t xml:space='preserve'><![CDATA[Абзац " + n +
         " & ещё <текст>]]></t></r></p>";
  }
  a += "</w:body></w:document>";
  b += "</body></document>";

  const std::string canonical = canonical_xml(a);
  EXPECT_EQ(canonical_xml(b), canonical);
  EXPECT_EQ(canonical_xml(canonical), canonical);
  const std::string head = "<n1:document xmlns:n0=\"" + mc + "\" xmlns:n1=\"" + w +
                           "\" n0:Ignorable=\"w14\"><n1:body><n1:p xmlns:n2=\"" + w14 +
                           "\" n2:paraId=\"0\" n1:rsidR=\"00AB12CD\"><n1:r><n1:rPr><n1:b>"
                           "</n1:b></n1:rPr><n1:t xml:space=\"preserve\">Абзац 0 &amp; ещё "
                           "&lt;текст&gt;</n1:t></n1:r></n1:p>";
  EXPECT_EQ(canonical.substr(0, head.size()), head);
  EXPECT_TRUE(canonical.ends_with("</n1:p></n1:body></n1:document>"));
  EXPECT_GT(paragraphs, 10000u);
}

}  // namespace
}  // namespace anonymizer
