// One pass over a text for many byte strings: every occurrence, overlapping ones included, of
// patterns filed under four- and eight-byte anchors, and nothing for patterns too short to mean
// anything.
#include "anonymizer/core/base/multi_search.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace anonymizer {
namespace {

using Hits = std::vector<std::pair<size_t, size_t>>;

Hits hits_of(const MultiSearch& search, std::string_view text) {
  Hits out;
  search.find(text, [&](size_t at, size_t id) { out.push_back({at, id}); });
  return out;
}

TEST(MultiSearch, FindsEveryOccurrenceOfEveryPattern) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    Hits expected;
  };
  const Case cases[] = {
      // Short (4 to 7 bytes) and long patterns side by side, at both ends of the text.
      {{"Иван", "Петрова Анна"}, "Иван и Петрова Анна", {{0, 0}, {12, 1}}},
      {{"abcd"}, "xxabcd", {{2, 0}}},
      // Overlapping occurrences, and one pattern inside another.
      {{"aaaa"}, "aaaaaa", {{0, 0}, {1, 0}, {2, 0}}},
      {{"abcdefgh", "cdef"}, "abcdefgh", {{0, 0}, {2, 1}}},
      // A shared anchor: both patterns are compared, the one that fits is reported.
      {{"12345678901", "12345678999"}, "x12345678999", {{1, 1}}},
      // Too short to search for, or text too short to hold anything.
      {{"abc"}, "abcabc", {}},
      {{"abcd"}, "abc", {}},
      // Bytes that are not text at all.
      {{std::string("\0\x01\0\x02", 4)}, std::string("\xFF\0\x01\0\x02", 5), {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MultiSearch search;
    for (size_t i = 0; i < c.patterns.size(); ++i)
      search.add(c.patterns[i], i);
    EXPECT_EQ(hits_of(search, c.text), c.expected);
  }
}

TEST(MultiSearch, ManyPatternsWithOneAnchorAreAllTried) {
  MultiSearch search;
  std::string text;
  for (size_t i = 0; i < 500; ++i)
    search.add("Иванов " + std::to_string(i), i);
  const Hits hits = hits_of(search, "… Иванов 499 …");
  // "Иванов 4" and "Иванов 49" are patterns too, and prefixes of what the text holds.
  EXPECT_EQ(hits, (Hits{{4, 4}, {4, 49}, {4, 499}}));
}

}  // namespace
}  // namespace anonymizer
