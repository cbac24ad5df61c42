// Every byte of a copy, for each format: documents that keep text in every place their format
// allows (cells, string tables, properties, comments, alternative text, hidden parts) are
// copied, and the copy's raw bytes (members inflated, streams read) are searched for every
// replaced value in UTF-8, UTF-16LE and Windows-1251. A value still there must be in the
// pre-save review with its place; nothing leaves unseen.
#include <gtest/gtest.h>

#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/package/zipcopy.hpp"
#include "anonymizer/core/session/session.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const fs::path kFixtures = fs::path(FIXTURES_DIR);

// The byte strings a file may hold: the whole file, its inflated members or its streams.
std::vector<Bytes> blobs_of(const Bytes& file) {
  std::vector<Bytes> out;
  if (file.starts_with("PK\x03\x04")) {
    for (auto& [name, content] : read_zip(file))
      out.push_back(std::move(content));
  } else if (file.starts_with(kCompoundMagic)) {
    for (CompoundEntry& e : read_compound(file).entries)
      out.push_back(std::move(e.data));
  } else {
    out.push_back(file);
  }
  return out;
}

std::vector<Bytes> encodings_of(const std::u32string& value) {
  std::vector<Bytes> out = {u32_to_utf8(value)};
  std::string utf16;
  for (char32_t c : value) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>((c >> 8) & 0xFF);
  }
  out.push_back(utf16);
  try {
    out.push_back(encode_text(value, "cp1251"));
  } catch (const std::exception&) {
  }
  return out;
}

struct Case {
  std::string name;  // as imported
  Bytes bytes;
};

std::vector<Case> documents() {
  return {
      {"договор.txt", read_file(kFixtures / ".." / ".." / "examples" / "договор.txt")},
      {"реестр.csv",
       encode_text(U"ФИО;ИНН;Телефон;Комментарий\r\n"
                   U"Кириллова Людмила Ниловна;7707083893;+7 495 123-45-67;звонить после 18\r\n"
                   U"Борисов Радим Вячеславович;500100732259;+7 916 555-12-34;\r\n",
                   "cp1251")},
      {"hidden.docx", read_file(kFixtures / "hidden" / "hidden.docx")},
      {"contract.docx", read_file(kFixtures / "office" / "contract.docx")},
      {"hidden.xlsx", read_file(kFixtures / "hidden" / "hidden.xlsx")},
      {"register.xlsx", read_file(kFixtures / "office" / "register.xlsx")},
      {"private.xls", read_file(kFixtures / "xls" / "private.xls")},
  };
}

TEST(CopyBytes, NoReplacedValueLeavesUnseenInAnyFormat) {
  for (const Case& c : documents()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Session session(std::make_shared<MemoryVault>(), dir / "data");
    session.add_paths({write_file(dir / "in" / c.name, c.bytes)});
    session.analyze();
    std::vector<RemainingItem> review;
    const BuildResult built =
        session.build_copy(dir / "out", [&](const std::vector<RemainingItem>& items) {
          review = items;
          return true;
        });
    ASSERT_EQ(built.outputs.size(), 1u);
    const std::vector<Bytes> blobs = blobs_of(read_file(built.outputs[0]));

    size_t searched = 0;
    for (const Finding& f : session.findings) {
      if (!f.selected) continue;
      const std::u32string value(trim(f.surface));
      ++searched;
      bool present = false;
      for (const Bytes& encoded : encodings_of(value)) {
        if (encoded.size() < 4) continue;
        for (const Bytes& blob : blobs)
          present = present || blob.find(encoded) != Bytes::npos;
      }
      if (!present) continue;
      const bool listed = std::any_of(review.begin(), review.end(), [&](const RemainingItem& i) {
        return std::u32string(trim(i.surface)) == value && !i.cell.empty();
      });
      EXPECT_TRUE(listed) << u32_to_utf8(value) << " stays in the copy unlisted";
    }
    EXPECT_GT(searched, 0u);
  }
}

}  // namespace
}  // namespace anonymizer
