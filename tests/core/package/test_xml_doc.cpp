// Parts rewritten whole: what is read comes back with the same prefixes, declarations and
// values, and nodes added to the tree are declared where they are used.
#include "anonymizer/core/package/xml_doc.hpp"

#include <gtest/gtest.h>

namespace anonymizer {
namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

TEST(XmlDoc, WrittenAsRead) {
  const struct {
    const char* in;
    const char* out;  // null: as read
  } cases[] = {
      {"<a xmlns=\"urn:m\" xmlns:r=\"urn:r\"><b r:id=\"1\" x=\"y\"/><r:c>t</r:c></a>", nullptr},
      {"<p:a xmlns:p=\"urn:p\"><b xmlns=\"urn:d\"><c xmlns=\"\"/></b></p:a>", nullptr},
      {"<a xmlns:mc=\"urn:mc\" xmlns:x14ac=\"urn:x\" mc:Ignorable=\"x14ac\"><x14ac:b/></a>",
       nullptr},
      {"<a xml:space=\"preserve\"> x </a>", nullptr},
      // References are resolved when read and written as the five entities or numbers.
      {"<a v=\"&quot;&lt;&amp;&#10;&#9;&apos;\">&lt;&#x41;&amp;&gt;\"'</a>",
       "<a v=\"&quot;&lt;&amp;&#10;&#9;'\">&lt;A&amp;&gt;\"'</a>"},
      {"<a>\r\n<b/>&#13;</a>", "<a>\n<b/>&#13;</a>"},
      {"<?xml version=\"1.0\"?><!--c--><a><!--kept out--><b>т</b> <c></c></a>",
       "<a><b>т</b> <c/></a>"},
  };
  for (const auto& c : cases) {
    const std::string written = write_xml_doc(parse_xml_doc(c.in));
    EXPECT_EQ(written, kDecl + (c.out ? c.out : c.in)) << c.in;
    // A second round changes nothing.
    EXPECT_EQ(write_xml_doc(parse_xml_doc(written)), written) << c.in;
  }
}

TEST(XmlDoc, AddedNodesAreDeclaredWhereUsed) {
  XmlNode root = parse_xml_doc("<a xmlns=\"urn:m\" xmlns:v=\"urn:v\"><v:x/></a>");
  root.append_child("same").set_attr("k", "1");
  XmlNode borrowed;
  borrowed.ns = "urn:v";
  borrowed.prefix = "v";
  borrowed.local = "y";
  root.children.push_back(borrowed);
  XmlNode foreign;
  foreign.ns = "urn:n";
  foreign.prefix = "n";
  foreign.local = "z";
  foreign.attrs.push_back({"urn:q", "w", "", "2"});
  foreign.attrs.push_back({"http://www.w3.org/XML/1998/namespace", "space", "xml", "preserve"});
  root.children.push_back(foreign);
  EXPECT_TRUE(root.erase_attr("nothing") == false);
  EXPECT_EQ(
      write_xml_doc(root),
      kDecl +
          "<a xmlns=\"urn:m\" xmlns:v=\"urn:v\"><v:x/><same k=\"1\"/><v:y/>"
          "<n:z xmlns:n=\"urn:n\" xmlns:ns0=\"urn:q\" ns0:w=\"2\" xml:space=\"preserve\"/></a>");
}

TEST(XmlDoc, MalformedAndDtdRefused) {
  EXPECT_THROW(parse_xml_doc("<a><b></a>"), XmlParseError);
  EXPECT_THROW(parse_xml_doc("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"), XmlParseError);
}

}  // namespace
}  // namespace anonymizer
