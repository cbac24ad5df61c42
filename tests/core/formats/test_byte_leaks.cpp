// The byte-level pass over a written copy: values found in every encoding a file may hold them
// in, inside inflated package members and compound-file streams, each named by its place.
#include "anonymizer/core/formats/byte_leaks.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/package/compound.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

using Found = std::vector<std::pair<size_t, std::string>>;

Found found(std::string_view copy, const std::vector<std::u32string>& values) {
  Found out;
  for (const ByteLeak& leak : byte_leaks(copy, values))
    out.push_back({leak.value, leak.place});
  return out;
}

TEST(ByteLeaks, TextFilesInTheirEncodings) {
  const std::vector<std::u32string> values = {U"Иванов Иван", U"A&B Ltd", U"Ёж"};
  struct Case {
    std::string name;
    Bytes bytes;
    Found expected;
  };
  const Case cases[] = {
      {"utf-8", "письмо: Иванов Иван.", {{0, "текст файла"}}},
      {"windows-1251", encode_text(U"письмо: Иванов Иван.", "cp1251"), {{0, "текст файла"}}},
      {"utf-16", encode_text(U"\uFEFFписьмо: Иванов Иван.", "utf-16-le"), {{0, "текст файла"}}},
      // XML-escaped as a package part would hold it, and a value of two letters (four bytes
      // in UTF-8, too short in Windows-1251) in both.
      {"escaped", "<t>A&amp;B Ltd</t> Ёж", {{1, "текст файла"}, {2, "текст файла"}}},
      {"short in cp1251", encode_text(U"Ёж", "cp1251"), {}},
      {"clean", "[[PERSON_001]] и [[ORG_001]]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.bytes, values), c.expected);
  }
}

TEST(ByteLeaks, PackageMembersAreInflatedAndNamed) {
  // The fixture keeps an author and a company in its properties and a title in its body.
  const Bytes docx = read_file(fs::path(FIXTURES_DIR) / "metadata" / "properties.docx");
  const Found hits = found(docx, {U"Иванов Иван", U"ООО «Ромашка»", U"Договор поставки"});
  EXPECT_NE(
      std::find(hits.begin(), hits.end(), std::pair<size_t, std::string>{0, "свойства документа"}),
      hits.end());
  EXPECT_NE(
      std::find(hits.begin(), hits.end(), std::pair<size_t, std::string>{1, "свойства документа"}),
      hits.end());
  EXPECT_NE(std::find(hits.begin(), hits.end(),
                      std::pair<size_t, std::string>{2, "часть word/document.xml"}),
            hits.end());
}

TEST(ByteLeaks, CompoundStreamsAndTheStringTable) {
  // A workbook stream with a string table (SST and its CONTINUE) and a record after it, and a
  // property stream.
  const auto record = [](uint16_t type, const std::string& body) {
    std::string r;
    r += static_cast<char>(type & 0xFF);
    r += static_cast<char>(type >> 8);
    r += static_cast<char>(body.size() & 0xFF);
    r += static_cast<char>(body.size() >> 8);
    return r + body;
  };
  const std::string workbook = record(0x00FC, "12345678Иванов") + record(0x003C, "Петров Пётр") +
                               record(0x0015, "Сидоров Сидор");
  CompoundFile file;
  const auto entry = [](std::u16string name, CompoundType type, uint32_t right, Bytes data) {
    CompoundEntry e;
    e.raw = std::string(128, '\0');
    for (size_t i = 0; i < name.size(); ++i) {
      e.raw[i * 2] = static_cast<char>(name[i] & 0xFF);
      e.raw[i * 2 + 1] = static_cast<char>(name[i] >> 8);
    }
    e.raw[0x40] = static_cast<char>((name.size() + 1) * 2);
    e.raw[0x42] = static_cast<char>(type);
    e.name = std::move(name);
    e.type = type;
    e.right = right;
    e.data = std::move(data);
    return e;
  };
  file.entries.push_back(entry(u"Root Entry", CompoundType::root, 0xFFFFFFFF, {}));
  file.entries[0].child = 1;
  file.entries.push_back(entry(u"Workbook", CompoundType::stream, 2, workbook));
  file.entries.push_back(
      entry(u"\x05SummaryInformation", CompoundType::stream, 0xFFFFFFFF, "автор Орлов Олег"));
  const Bytes xls = write_compound(file);
  EXPECT_EQ(found(xls, {U"Иванов", U"Петров Пётр", U"Сидоров Сидор", U"Орлов Олег"}),
            (Found{{0, "строка общих строк книги"},
                   {1, "строка общих строк книги"},
                   {2, "поток книги"},
                   {3, "свойства документа"}}));
}

}  // namespace
}  // namespace anonymizer
