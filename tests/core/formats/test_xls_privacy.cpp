// What a legacy workbook keeps beyond its cells: property sets and the last user cleaned from a
// copy and put back at restoration, the places the cells do not show named for the review, and
// a copy whose bytes hold no replaced text, on a workbook saved by an office program.
#include "anonymizer/core/formats/xls/xls_privacy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/package/compound.hpp"
#include "anonymizer/core/package/little_endian.hpp"
#include "anonymizer/core/session/session.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using test_support::has_soffice;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const fs::path kFolder = fs::path(FIXTURES_DIR) / "xls";
// Saved by an office program: people in its property sets, WRITEACCESS, header, footer, comment.
const std::vector<std::string> kPrivate = {
    "Кириллова Людмила",     "Реестр Кирилловой", "Контрагенты Борисова",    "Кириллова, Борисов",
    "Подготовила Кириллова", "Борисов Радим",     "ООО «Вектор Кирилловой»", "Борисов Р."};

Bytes stream_of(std::string_view workbook, std::u16string_view name) {
  const CompoundFile file = read_compound(workbook);
  const auto at = file.top_level(name);
  return at ? file.entries[*at].data : Bytes();
}

// The text as a workbook's cells hold it, without the byte order mark of a file.
std::string utf16le(const std::string& utf8) {
  return encode_text(utf8_to_u32(utf8), "utf-16-le").substr(2);
}

// Whether the property sets of the compound file hold the text in UTF-8 or UTF-16LE (the
// cells hold some of the same names, and their comment its author, so they are not searched).
bool holds(std::string_view workbook, const std::string& text) {
  for (std::u16string_view name : {std::u16string_view(u"\x05SummaryInformation"),
                                   std::u16string_view(u"\x05"
                                                       u"DocumentSummaryInformation")}) {
    const Bytes data = stream_of(workbook, name);
    if (data.find(text) != Bytes::npos || data.find(utf16le(text)) != Bytes::npos) return true;
  }
  return false;
}

TEST(XlsPrivacy, PropertySetsAndTheLastUserAreCleanedAndComeBack) {
  const Bytes source = read_file(kFolder / "private.xls");
  for (const std::string& value : kPrivate)
    ASSERT_TRUE(holds(source, value)) << value;  // the fixture holds what the test looks for

  const SanitizedPackage clean = sanitize_xls_metadata(source);
  for (const std::string& value : kPrivate)
    EXPECT_FALSE(holds(clean.package, value)) << value;
  std::vector<std::string> names;
  for (const Occurrence& r : clean.records) {
    names.push_back(r.sheet);
    EXPECT_EQ(r.token, "package");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SummaryInformation", "DocumentSummaryInformation",
                                             "WRITEACCESS"}));
  // The last user ("Calc" here) is blanked in place: the record keeps its length.
  const Bytes workbook = stream_of(clean.package, u"Workbook");
  const size_t user = workbook.find(std::string("\x5C\x00\x70\x00", 4));
  ASSERT_NE(user, Bytes::npos);
  EXPECT_EQ(workbook.substr(user + 4, 3), std::string(3, '\0'));
  EXPECT_EQ(workbook.find("Calc"), Bytes::npos);
  EXPECT_EQ(workbook.size(), stream_of(source, u"Workbook").size());
  // The cells are as they were, and the code page of the summary stays so it still reads.
  EXPECT_EQ(load_xls(clean.package).units.size(), load_xls(source).units.size());
  const Bytes summary = stream_of(clean.package, u"\x05SummaryInformation");
  ASSERT_GE(summary.size(), 48u + 8u);
  EXPECT_EQ(le::get32(summary, 48 + 4), 1u);  // one property left
  EXPECT_EQ(le::get32(summary, 48 + 8), 1u);  // the code page

  // Cleaning twice changes nothing more.
  EXPECT_TRUE(sanitize_xls_metadata(clean.package).records.empty());

  // An untouched copy gets every stream back as it was.
  const RestoredMetadata back = restore_xls_metadata(clean.package, clean.records);
  EXPECT_TRUE(back.changed.empty());
  for (std::u16string_view name : {std::u16string_view(u"\x05SummaryInformation"),
                                   std::u16string_view(u"\x05"
                                                       u"DocumentSummaryInformation"),
                                   std::u16string_view(u"Workbook")})
    EXPECT_EQ(stream_of(back.package, name), stream_of(source, name));
}

TEST(XlsPrivacy, PropertiesChangedByTheRecipientAreLeftAndNamed) {
  const SanitizedPackage clean = sanitize_xls_metadata(read_file(kFolder / "private.xls"));
  CompoundFile edited = read_compound(clean.package);
  const auto at = edited.top_level(
      u"\x05"
      u"DocumentSummaryInformation");
  ASSERT_TRUE(at);
  edited.entries[*at].data.back() ^= 1;
  const Bytes returned = write_compound(edited);
  const RestoredMetadata back = restore_xls_metadata(returned, clean.records);
  EXPECT_EQ(back.changed, std::vector<std::string>{"DocumentSummaryInformation"});
  EXPECT_EQ(stream_of(back.package,
                      u"\x05"
                      u"DocumentSummaryInformation"),
            edited.entries[*at].data);
  EXPECT_FALSE(holds(back.package, "ООО «Вектор Кирилловой»"));
  EXPECT_TRUE(holds(back.package, "Кириллова Людмила"));  // the summary came back
}

TEST(XlsPrivacy, UnreadablePropertySetIsRefused) {
  CompoundFile file = read_compound(read_file(kFolder / "private.xls"));
  const auto at = file.top_level(u"\x05SummaryInformation");
  ASSERT_TRUE(at);
  file.entries[*at].data.resize(40);  // a section offset past the end
  EXPECT_EQ(test_support::error_code_of([&] { sanitize_xls_metadata(write_compound(file)); }),
            "package-metadata");
}

TEST(XlsPrivacy, PlacesTheCellsDoNotShowAreNamed) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const PackageWarning& w : xls_warnings(read_file(kFolder / "private.xls")))
    found.push_back({w.cell, w.surface});
  const std::pair<std::string, std::string> notes{"Реестр", std::string(warning_text::kSheetNotes)};
  EXPECT_NE(std::find(found.begin(), found.end(), notes), found.end()) << found.size();
}

// A stream name is UTF-16 as the file stores it: a lone surrogate there is named, not a crash.
TEST(XlsPrivacy, StreamNameWithALoneSurrogateIsNamed) {
  CompoundFile file = read_compound(read_file(kFolder / "private.xls"));
  const auto at = file.top_level(u"\x05SummaryInformation");
  ASSERT_TRUE(at);
  file.entries[*at].raw[0] = '\x00';  // the first code unit becomes U+D800
  file.entries[*at].raw[1] = '\xD8';
  std::vector<std::string> named;
  for (const PackageWarning& w : xls_warnings(write_compound(file)))
    named.push_back(w.cell);
  EXPECT_NE(std::find(named.begin(), named.end(), "\uFFFDSummaryInformation"), named.end());
}

// ---- the copy in a session ----

class XlsPrivateCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<Session>(std::make_shared<MemoryVault>(), dir / "data");
    session->add_paths({write_file(dir / "in" / "Реестр.xls", read_file(kFolder / "private.xls"))});
    session->analyze();
    built = session->build_copy(dir / "out", [&](const std::vector<RemainingItem>& items) {
      review = items;
      return true;
    });
    ASSERT_EQ(built.outputs.size(), 1u);
    copy = read_file(built.outputs[0]);
  }

  TempDir dir;
  std::unique_ptr<Session> session;
  BuildResult built;
  std::vector<RemainingItem> review;
  Bytes copy;
};

TEST_F(XlsPrivateCopy, NoReplacedValueStaysInTheBytesAndTheUnseenPlacesAreReviewed) {
  std::set<std::u32string> replaced;
  for (const Finding& f : session->findings) {
    if (f.selected) replaced.insert(f.surface);
  }
  ASSERT_TRUE(replaced.contains(U"Кириллова Людмила Ниловна"));
  for (const std::u32string& value : replaced) {
    const std::string text = u32_to_utf8(value);
    if (!holds(copy, text)) continue;
    // What is still in the bytes must be in the review, with its place.
    const bool listed = std::any_of(review.begin(), review.end(), [&](const RemainingItem& item) {
      return item.surface == value && !item.cell.empty();
    });
    EXPECT_TRUE(listed) << text;
  }
  for (const std::string& value : kPrivate)
    EXPECT_FALSE(holds(copy, value)) << value;
  const bool notes = std::any_of(review.begin(), review.end(), [](const RemainingItem& item) {
    return item.package_warning && item.surface == utf8_to_u32(warning_text::kSheetNotes);
  });
  EXPECT_TRUE(notes);
}

TEST_F(XlsPrivateCopy, RestorationPutsThePropertiesBack) {
  const RestoreResult restored =
      session->restore(built.operation_id, built.outputs[0], dir / "back");
  ASSERT_TRUE(restored.written) << restored.report;
  const Bytes back = read_file(*restored.path);
  const Bytes source = read_file(kFolder / "private.xls");
  for (std::u16string_view name : {std::u16string_view(u"\x05SummaryInformation"),
                                   std::u16string_view(u"\x05"
                                                       u"DocumentSummaryInformation")})
    EXPECT_EQ(stream_of(back, name), stream_of(source, name));
  for (const std::string& value : kPrivate)
    EXPECT_TRUE(holds(back, value)) << value;
  // The restored table holds no token string any more.
  EXPECT_EQ(stream_of(back, u"Workbook").find(utf16le("[[")), Bytes::npos);
  EXPECT_EQ(stream_of(back, u"Workbook").find("[["), Bytes::npos);
}

TEST_F(XlsPrivateCopy, CopyOpensInAnOfficeProgramAndAnIndependentReader) {
  if (std::system("/usr/bin/python3 -c 'import xlrd' > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-xlrd is not installed";
  const fs::path file = write_file(dir / "check" / "copy.xls", copy);
  const std::string dump = "/usr/bin/python3 '" + (kFolder / "dump_xls.py").string() + "' '" +
                           file.string() + "' > '" + (dir / "dump.json").string() + "'";
  ASSERT_EQ(std::system(dump.c_str()), 0);
  const nlohmann::json cells =
      nlohmann::json::parse(read_file(dir / "dump.json"))["Реестр"]["cells"];
  EXPECT_EQ(cells["A1"][1], "ФИО");
  EXPECT_EQ(cells["A2"][1].get<std::string>().substr(0, 9), "[[PERSON_");
  if (!has_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  const std::string cmd = "cd '" + (dir / "check").string() +
                          "' && soffice -env:UserInstallation=file://" +
                          (dir / "profile").string() +
                          " --headless --convert-to csv --outdir out copy.xls > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(read_file(dir / "check" / "out" / "copy.csv").find("[[PERSON_"), std::string::npos);
}

}  // namespace
}  // namespace anonymizer
