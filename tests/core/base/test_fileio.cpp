#include "anonymizer/core/base/fileio.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::TempDir;

TEST(MappedFile, ReleasedPagesReadAgainFromTheFile) {
  TempDir dir;
  const auto path = dir.path() / "large.bin";
  Bytes content;
  for (int i = 0; content.size() < (size_t{3} << 20) + 123; ++i)
    content += "строка " + std::to_string(i) + "\n";
  replace_file_atomically(path, content, ".t-");

  const MappedFile file(path);
  ASSERT_EQ(file.bytes(), content);
  // A stretch that begins and ends inside pages, then the whole file: both read back unchanged.
  file.release(file.bytes().substr(5000, 1 << 20));
  EXPECT_EQ(file.bytes(), content);
  file.release(file.bytes());
  EXPECT_EQ(file.bytes().substr(content.size() - 100), content.substr(content.size() - 100));
  EXPECT_EQ(file.bytes(), content);

  // Bytes outside the mapping are never touched.
  const Bytes held = content.substr(0, 10000);
  file.release(held);
  EXPECT_EQ(held, content.substr(0, 10000));
}

TEST(MappedFile, EmptyFilesAndFoldersAsWholeReadsTreatThem) {
  TempDir dir;
  replace_file_atomically(dir.path() / "empty", Bytes(), ".t-");
  const MappedFile empty(dir.path() / "empty");
  EXPECT_TRUE(empty.bytes().empty());
  empty.release(empty.bytes());
  EXPECT_THROW(MappedFile{dir.path()}, NotRegularFile);
  EXPECT_THROW(MappedFile{dir.path() / "missing"}, std::system_error);
}

}  // namespace
}  // namespace anonymizer
