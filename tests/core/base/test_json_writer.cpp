#include "anonymizer/core/base/json_writer.hpp"

#include <gtest/gtest.h>

namespace anonymizer {
namespace {

TEST(JsonWriter, DefaultLayoutKeepsOrderAndText) {
  Json v = {{"b", 1}, {"a", "Ромашка"}, {"list", {1, 2}}, {"empty", Json::object()}};
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": "Ромашка", "list": [1, 2], "empty": {}})");
}

TEST(JsonWriter, SortedIndentedLayout) {
  Json v = {{"b", Json::array()}, {"a", {{"y", true}, {"x", nullptr}}}};
  JsonStyle style = pretty_style();
  style.sort_keys = true;
  EXPECT_EQ(dumps(v, style),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": []\n}");
}

TEST(JsonWriter, CompactEscapesNonAscii) {
  Json v = {{"k", "ё😀\n\t\"\\\x01"}};
  EXPECT_EQ(dumps(v, compact_style()), R"({"k":"\u0451\ud83d\ude00\n\t\"\\\u0001"})");
}

}  // namespace
}  // namespace anonymizer
