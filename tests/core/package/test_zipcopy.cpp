/*
 * Exercises reading, checking and rebuilding zip packages, and the XML text escaping used for
 * their parts. make_package writes archives byte by byte, so the tests control details an ordinary
 * zip writer would hide, such as data descriptors or bytes before the first record. The tests then
 * pass these archives to rebuild_zip and the readers, or first patch single header fields at fixed
 * offsets to see the package refused. Those patches depend on the exact field order in
 * make_package.
 */
#include "anonymizer/core/package/zipcopy.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

// Zip numbers are little-endian, so the low byte goes first. Bits above the sixteenth are dropped
// without notice.
void put16(Bytes& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first: 0x04034b50 comes out as the bytes 50 4B 03 04, the local header
// signature that starts with PK.
void put32(Bytes& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// Writes packages the way various producers do: stored or deflated members, local extra
// fields, data descriptors with and without their signature, an archive comment.
struct Member {
  std::string name;
  Bytes content;
  bool deflate = true;
  int descriptor = 0;  // 0 none, 1 with signature, 2 without
  // Goes into the local header only. The central record gets a fixed extra field of its own, so a
  // test can tell which of the two a reader returned.
  Bytes local_extra;
  uint16_t time = 0x6000;
  uint16_t date = 0x5A21;
};

// Lays out the prefix, then one local record per member, then the central directory, the end
// record and the comment. Central records are collected in a second buffer during the same loop,
// because each needs the offset, checksum and sizes of its local record.
Bytes make_package(const std::vector<Member>& members, const Bytes& prefix = "",
                   const Bytes& comment = "") {
  Bytes out = prefix;
  Bytes central;
  for (const Member& m : members) {
    // Taken before the header is written and counted from the start of the output, so a prefix is
    // included in it.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const Bytes data = m.deflate ? deflate_raw(m.content) : m.content;
    const uint32_t crc = crc32_of(m.content);
    // Bit 3 announces that checksum and sizes follow the data in a descriptor. The local header
    // then carries zeros in their place, while the central record still holds the real values.
    const uint16_t flag = m.descriptor ? 8 : 0;
    const uint16_t method = m.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flag);
    put16(out, method);
    put16(out, m.time);
    put16(out, m.date);
    put32(out, m.descriptor ? 0 : crc);
    put32(out, m.descriptor ? 0 : static_cast<uint32_t>(data.size()));
    put32(out, m.descriptor ? 0 : static_cast<uint32_t>(m.content.size()));
    put16(out, static_cast<uint32_t>(m.name.size()));
    put16(out, static_cast<uint32_t>(m.local_extra.size()));
    out += m.name + m.local_extra + data;
    // The descriptor signature is optional in the zip format, so a reader has to cope with both
    // forms.
    if (m.descriptor == 1) out += std::string("PK\x07\x08", 4);
    if (m.descriptor) {
      put32(out, crc);
      put32(out, static_cast<uint32_t>(data.size()));
      put32(out, static_cast<uint32_t>(m.content.size()));
    }
    put32(central, 0x02014b50);
    put16(central, 0x031E);
    put16(central, 20);
    put16(central, flag);
    put16(central, method);
    put16(central, m.time);
    put16(central, m.date);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, static_cast<uint32_t>(m.content.size()));
    put16(central, static_cast<uint32_t>(m.name.size()));
    // Must match the four extra bytes appended after the name below, or the next central record
    // would be looked for at the wrong place.
    put16(central, 4);
    put16(central, 0);
    put16(central, 0);
    put16(central, 1);
    put32(central, 0x81A40000);
    put32(central, offset);
    central += m.name + std::string("\xCA\xFE\x00\x00", 4);
  }
  // Has to be noted before the central records are appended, since the end record points back to
  // their start.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

// Each member takes a different form: plain deflated, descriptor with signature, stored, and
// descriptor without signature. Tests refer to them by position, and the differing time and date
// values show whose stamp was kept, so order and numbers matter.
std::vector<Member> sample_members() {
  return {
      {"[Content_Types].xml", "<Types/>", true, 0, "", 0x6000, 0x5A21},
      {"xl/workbook.xml", "<workbook>книга</workbook>", true, 1, "\x01\x02\x00\x00", 1, 2},
      {"xl/sharedStrings.xml", "<sst>Иванов</sst>", false, 0, "", 3, 4},
      {"xl/styles.xml", std::string(5000, 'x'), true, 2, "", 5, 6},
  };
}

using test_support::error_code_of;

TEST(ZipCopy, ReplacingOneMemberKeepsEveryOtherRecordByteForByte) {
  const Bytes package = make_package(sample_members(), "junk-prefix", "archive comment");
  const auto before = local_slices(package);
  ASSERT_EQ(before.size(), 4u);

  const Bytes out = rebuild_zip(package, {{"xl/sharedStrings.xml", "<sst>[[PERSON_001]]</sst>"}});
  const auto after = local_slices(out);
  for (const char* same : {"[Content_Types].xml", "xl/workbook.xml", "xl/styles.xml"}) {
    EXPECT_EQ(after.at(same), before.at(same)) << same;
  }
  EXPECT_NE(after.at("xl/sharedStrings.xml"), before.at("xl/sharedStrings.xml"));
  // Comment and prefix are both dropped. Without the 11 bytes of prefix the records no longer sit
  // at their old offsets, so the central directory has to carry new ones for read_zip to find the
  // contents below.
  EXPECT_EQ(out.find("archive comment"), Bytes::npos);
  EXPECT_EQ(out.find("junk-prefix"), Bytes::npos);

  const auto entries = read_zip_entries(out);
  ASSERT_EQ(entries.size(), 4u);
  const ZipEntry& replaced = entries[2];
  EXPECT_EQ(replaced.method, 8);  // was stored
  // A replaced member keeps the time and date of the one it replaces.
  EXPECT_EQ(replaced.time, 3);
  EXPECT_EQ(replaced.date, 4);
  EXPECT_EQ(replaced.flag & 8, 0);
  EXPECT_TRUE(replaced.extra.empty());
  EXPECT_EQ(entries[1].extra, std::string("\xCA\xFE\x00\x00", 4));  // copied entries keep theirs
  EXPECT_EQ(entries[1].external_attr, 0x81A40000u);

  const auto parts = read_zip(out);
  EXPECT_EQ(parts[2].second, "<sst>[[PERSON_001]]</sst>");
  EXPECT_EQ(parts[3].second, std::string(5000, 'x'));
}

TEST(ZipCopy, OutputOpensInAnOrdinaryZipReader) {
  test_support::TempDir dir;
  const Bytes out = rebuild_zip(make_package(sample_members()), {{"xl/workbook.xml", "<w/>"}},
                                {"xl/styles.xml"}, {{"docProps/новое.xml", "<n/>"}});
  const auto path = test_support::write_file(dir / "p.zip", out);
  // An independent reader judges the output. testzip checks the checksum of each member, and a
  // failed assert gives the nonzero exit status that the test catches. It needs python3 on the
  // path.
  const std::string cmd =
      "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; print(','.join(z.namelist()))\" '" +
      path.string() + "' > '" + (dir / "names").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A replaced member keeps its place, a removed one disappears and an added one goes last.
  EXPECT_EQ(test_support::read_file(dir / "names"),
            "[Content_Types].xml,xl/workbook.xml,xl/sharedStrings.xml,docProps/новое.xml\n");
  const auto entries = read_zip_entries(out);
  // Bit 11 marks the name as UTF-8, needed here for the Cyrillic letters.
  EXPECT_EQ(entries.back().flag, 0x0800);
  // In DOS date form 33 is 1 * 32 + 1 with year 0, that is 1 January 1980, the earliest date the
  // format can hold.
  EXPECT_EQ(entries.back().date, 33);
}

TEST(ZipCopy, RequestChecks) {
  const Bytes p = make_package(sample_members());
  // Adding a name that already exists is refused further down, but it is allowed when the same
  // call removes the old member.
  EXPECT_EQ(error_code_of([&] {
              rebuild_zip(p, {}, {"xl/styles.xml"}, {{"xl/styles.xml", "<s/>"}});
            }),
            "none");
  EXPECT_EQ(error_code_of([&] {
              rebuild_zip(p, {}, {}, {{"xl/styles.xml", "<s/>"}});
            }),
            "package-parts");
  EXPECT_EQ(error_code_of([&] { rebuild_zip(p, {}, {"missing.xml"}); }), "package-parts");
  EXPECT_EQ(error_code_of([&] {
              rebuild_zip(p, {{"xl/styles.xml", "x"}}, {"xl/styles.xml"});
            }),
            "package-parts");
  // Replacing a member that does not exist has its own code, unlike removing one.
  EXPECT_EQ(error_code_of([&] { rebuild_zip(p, {{"missing.xml", "x"}}); }), "xlsx-part");
}

TEST(ZipCopy, DamagedPackagesAreRefused) {
  const Bytes p = make_package(sample_members());
  EXPECT_EQ(error_code_of([&] { local_slices("not a zip at all"); }), "xlsx-zip");
  Bytes zip64 = p;
  // Searched from the end, because compressed data could happen to contain the same four bytes.
  const size_t eocd = zip64.rfind(std::string("PK\x05\x06", 4));
  // Offset 10 of the end record is the total number of entries. 0xFFFF there is the zip64 mark for
  // a count kept elsewhere.
  zip64[eocd + 10] = '\xFF';
  zip64[eocd + 11] = '\xFF';
  EXPECT_EQ(error_code_of([&] { local_slices(zip64); }), "xlsx-zip64");
  Bytes bad_local = p;
  // With no prefix the first local header starts at byte 0, so this breaks its signature while the
  // central directory stays intact.
  bad_local[2] = 'X';
  EXPECT_EQ(error_code_of([&] { local_slices(bad_local); }), "xlsx-zip");
  // Keeps the end record whole, but the directory offset in it now points past the end of the
  // shortened package.
  Bytes truncated = p.substr(0, 40) + p.substr(eocd);
  EXPECT_EQ(error_code_of([&] { local_slices(truncated); }), "xlsx-zip");
}

TEST(ZipCopy, InflationIsBoundedByTheDeclaredSize) {
  // A zip bomb: a few hundred kilobytes that claim and inflate to more than the limit.
  const Bytes zeros(kMaxMemberSize + 1, '\0');
  // The declared size is truthful and exceeds the limit by a single byte.
  Bytes bomb = make_package({{"word/document.xml", zeros, true, 0, "", 0, 0}});
  EXPECT_EQ(error_code_of([&] { read_zip(bomb); }), "package-too-large");

  // A member that inflates past the size its header declares is refused, not grown into.
  Bytes liar = make_package({{"a.xml", std::string(4096, 'x'), true, 0, "", 0, 0}});
  const auto entries = read_zip_entries(liar);
  const size_t central = liar.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, Bytes::npos);
  // The size is a little-endian field at offset 24 of the central record. 4096 is stored as 00 10
  // 00 00, so both low bytes must change; setting only the first would give 4112.
  liar[central + 24] = 16;  // uncompressed size 16 instead of 4096
  liar[central + 25] = 0;
  EXPECT_THROW(read_zip(liar), std::runtime_error);
  EXPECT_EQ(entries.size(), 1u);
}

TEST(ZipCopy, PiecesTellWhatTheyHaveReadOfThePackage) {
  // Stored and deflated members large enough to come in several pieces: the stretches reported
  // read cover the member's data exactly once, in order, so a mapped file can give them back.
  Bytes text;
  // Grows to at least 2.5 MiB. The changing numbers keep the lines from being identical.
  for (int i = 0; text.size() < (size_t{5} << 20) / 2; ++i)
    text += "Иванов Иван " + std::to_string(i * 7919) + "\n";
  const Bytes p = make_package({{"word/media/a.bin", text, false, 0, "", 0, 0},
                                {"word/media/b.bin", text, true, 1, "", 0, 0}});
  for (const ZipEntry& entry : read_zip_entries(p)) {
    Bytes content;
    size_t next = entry.data_offset;
    // The first callback receives the member's unpacked content, the second the stretches of the
    // package consumed to produce it.
    member_pieces(
        entry, p, [&](std::string_view piece) { content.append(piece); },
        [&](std::string_view stretch) {
          // The subtraction is meaningful only because a stretch is a view into p itself and not
          // into a copy. Comparing with next rules out gaps, overlaps and reordering.
          EXPECT_EQ(static_cast<size_t>(stretch.data() - p.data()), next) << entry.name;
          next += stretch.size();
        });
    EXPECT_EQ(content, text) << entry.name;
    // The stretches end with the compressed data, so the descriptor after b.bin is not reported.
    EXPECT_EQ(next, entry.data_offset + entry.comp_size) << entry.name;
  }
}

TEST(XmlText, EscapeAndUnescape) {
  EXPECT_EQ(xml_escape(U"a & <b> \"c\" 'd'"), U"a &amp; &lt;b&gt; &quot;c&quot; 'd'");
  EXPECT_EQ(xml_unescape(U"a &amp;amp; b"), U"a &amp; b");
  // Only the named entities are resolved here; numeric references stay as written, which is the
  // difference from xml_decode below.
  EXPECT_EQ(xml_unescape(U"&amp;lt; &lt; &apos; &#10; &#xA;"), U"&lt; < ' &#10; &#xA;");
}

TEST(XmlText, DecodeResolvesCharacterReferencesOnce) {
  struct Case {
    std::u32string in, out;
  };
  // References that cannot yield a valid character stay as text: zero, the surrogate D800, 110000
  // just above the Unicode limit, and a number too large for 32 bits. So do malformed ones, such
  // as a capital X, missing digits or a stray letter, and unknown names such as nbsp.
  const Case cases[] = {
      {U"&#1048;ванов", U"Иванов"},
      {U"&#x418;&#x41f;", U"ИП"},
      {U"&amp;#1048; &amp;lt;", U"&#1048; &lt;"},  // one pass: escaped references stay text
      {U"&lt;&gt;&quot;&apos;&amp;", U"<>\"'&"},
      {U"&#10;&#9;", U"\n\t"},
      {U"&#0; &#xD800; &#x110000; &#X41; &#; &#x; &#12a;",
       U"&#0; &#xD800; &#x110000; &#X41; &#; &#x; &#12a;"},
      {U"a & b; &nbsp; &", U"a & b; &nbsp; &"},
      {U"&#99999999999;", U"&#99999999999;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_decode(c.in), c.out) << u32_to_utf8(c.in);
  }
}

}  // namespace
}  // namespace anonymizer
