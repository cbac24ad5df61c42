#include "anonymizer/core/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace anonymizer {
namespace {

// Group offsets come out right whether they fit inside the match or not, and survive copies.
TEST(RegexMatch, GroupOffsetsFewAndMany) {
  const Regex few(U"(a)(b)?(c)");
  const auto m = few.search(U"xxac");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 3);
  EXPECT_EQ(m->start(1), 2u);
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->str(3), U"c");

  const Regex many(U"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(?P<k>k)");
  const std::u32string text = U"--abcdefghijk--abcdefghijk";
  const std::vector<Match> all = many.find_all(text);
  ASSERT_EQ(all.size(), 2u);
  const Match copy = all[1];
  EXPECT_EQ(copy.group_count(), 11);
  EXPECT_EQ(copy.start(10), 24u);
  EXPECT_EQ(copy.str("k"), U"k");
  EXPECT_EQ(copy.start("k"), 25u);
  EXPECT_EQ(all[0].str(9), U"i");
}

}  // namespace
}  // namespace anonymizer
