#include "anonymizer/core/base/regex.hpp"

#include <gtest/gtest.h>

namespace anonymizer {
namespace {

std::vector<std::u32string> all(const Regex& re, std::u32string_view s) {
  std::vector<std::u32string> out;
  for (const Match& m : re.find_all(s))
    out.emplace_back(m.str());
  return out;
}

TEST(Regex, UnicodeClassesAndCaseless) {
  const Regex word(U"\\b\\w+\\b");
  EXPECT_EQ(all(word, U"Иванов, Пётр-2"), (std::vector<std::u32string>{U"Иванов", U"Пётр", U"2"}));
  const Regex ci(U"ёлка", Regex::kIgnoreCase);
  EXPECT_TRUE(ci.search(U"ЁЛКА").has_value());
  const Regex nbsp(U"a\\x{00A0}b");
  EXPECT_TRUE(nbsp.full_match(U"a\u00A0b"));
}

TEST(Regex, OffsetsCountCodePoints) {
  const Regex re(U"X");
  const auto m = re.search(U"😀😀X");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 3u);
}

TEST(Regex, NamedAndUnsetGroups) {
  const Regex re(U"(?P<num>\\d+)(?:-(?P<suffix>[a-z]+))?");
  const auto m = re.search(U"№ 15");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("num"), U"15");
  EXPECT_FALSE(m->matched("suffix"));
  EXPECT_EQ(m->str("suffix"), U"");
  EXPECT_EQ(re.group_index("suffix"), 2);
  EXPECT_EQ(re.group_index("none"), -1);
}

TEST(Regex, EmptyMatchesAdvanceLikeFindIter) {
  const Regex re(U"x*");
  // Empty matches at every gap, one non-empty match, and an empty one right after it.
  std::u32string out = re.replace(U"abxd", U"-");
  EXPECT_EQ(out, U"-a-b--d-");
}

TEST(Regex, AnchoredAndCountedReplace) {
  const Regex re(U"\\d");
  EXPECT_FALSE(re.match_at(U"a1", 0));
  EXPECT_TRUE(re.match_at(U"a1", 1));
  EXPECT_EQ(re.replace(U"1 2 3", U"#", 2), U"# # 3");
  EXPECT_EQ(
      re.replace(U"1 2", [](const Match& m) { return U"<" + std::u32string(m.str()) + U">"; }),
      U"<1> <2>");
}

TEST(Regex, BadPatternIsAProgrammingError) {
  EXPECT_THROW(Regex(U"(unclosed"), std::logic_error);
}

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
