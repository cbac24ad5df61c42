#include "anonymizer/core/model/tokens.hpp"

#include <gtest/gtest.h>

#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

Finding finding(std::string id, std::string kind, std::u32string surface, std::string cell,
                bool selected = true) {
  Finding f;
  f.id = std::move(id);
  f.entity_type = std::move(kind);
  f.surface = std::move(surface);
  f.norm = norm_for(f.entity_type, f.surface);
  f.file_id = "file-1";
  f.cell = std::move(cell);
  f.selected = selected;
  return f;
}

TEST(Tokens, NumbersFollowLocationOrderAndShareByKey) {
  // Cells sort as text: A10 before A2, so the person in A10 is number one.
  std::vector<Finding> fs = {
      finding("f0001", "PERSON", U"Петров П.П.", "A2"),
      finding("f0002", "PERSON", U"Иванов И. И.", "A10"),
      finding("f0003", "PERSON", U"Иванов И.И.", "A3"),
  };
  TokenRegistry registry;
  assign_tokens(fs, &registry);
  EXPECT_EQ(fs[1].token, "[[PERSON_001]]");
  EXPECT_EQ(fs[0].token, "[[PERSON_002]]");
  EXPECT_EQ(fs[2].token, "[[PERSON_001]]");
  EXPECT_EQ(registry.at("PERSON|иванов и.и."), "[[PERSON_001]]");
  EXPECT_EQ(registry.size(), 2u);
}

TEST(Tokens, RegistryNumbersContinuePerKind) {
  TokenRegistry registry = {{"ORG|ооо альфа", "[[ORG_007]]"}};
  std::vector<Finding> fs = {
      finding("f0001", "ORG", U"ООО «Бета»", "A1"),
      finding("f0002", "PERSON", U"Иванов И.И.", "A2"),
      finding("f0003", "ORG", U"Общество с ограниченной ответственностью Альфа", "A3"),
  };
  assign_tokens(fs, &registry);
  EXPECT_EQ(fs[0].token, "[[ORG_008]]");
  EXPECT_EQ(fs[1].token, "[[PERSON_001]]");
  EXPECT_EQ(fs[2].token, "[[ORG_007]]");
}

TEST(Tokens, UnselectedFindingUsesNoNumberButLearnsItsToken) {
  std::vector<Finding> fs = {
      finding("f0001", "INN", U"7707083893", "A1", false),
      finding("f0002", "INN", U"500100732259", "A2"),
      finding("f0003", "INN", U"500100732259", "A3", false),
  };
  TokenRegistry registry;
  assign_tokens(fs, &registry);
  EXPECT_EQ(fs[0].token, "");
  EXPECT_EQ(fs[0].reserved_token, "");
  EXPECT_EQ(fs[1].token, "[[INN_001]]");
  EXPECT_EQ(fs[2].token, "");
  EXPECT_EQ(fs[2].reserved_token, "[[INN_001]]");
  EXPECT_EQ(fs[2].reserved_key, "INN|500100732259");
}

TEST(Tokens, ReservedTokenComesBackAndRaisesTheCounter) {
  std::vector<Finding> fs = {
      finding("f0001", "EMAIL", U"a@b.ru", "A1"),
      finding("f0002", "EMAIL", U"c@d.ru", "A2"),
  };
  fs[1].reserved_token = "[[EMAIL_005]]";
  fs[1].reserved_key = "EMAIL|c@d.ru";
  assign_tokens(fs, nullptr);
  EXPECT_EQ(fs[1].token, "[[EMAIL_005]]");
  EXPECT_EQ(fs[0].token, "[[EMAIL_006]]");

  // A reservation for another key (the value changed) is ignored.
  std::vector<Finding> gs = {finding("f0003", "EMAIL", U"x@y.ru", "A1")};
  gs[0].reserved_token = "[[EMAIL_009]]";
  gs[0].reserved_key = "EMAIL|old@y.ru";
  assign_tokens(gs, nullptr);
  EXPECT_EQ(gs[0].token, "[[EMAIL_001]]");
}

TEST(Tokens, RegistryWinsOverReservation) {
  TokenRegistry registry = {{"EMAIL|c@d.ru", "[[EMAIL_002]]"}};
  std::vector<Finding> fs = {finding("f0001", "EMAIL", U"c@d.ru", "A1")};
  fs[0].reserved_token = "[[EMAIL_005]]";
  fs[0].reserved_key = "EMAIL|c@d.ru";
  assign_tokens(fs, &registry);
  EXPECT_EQ(fs[0].token, "[[EMAIL_002]]");
  EXPECT_EQ(registry.at("EMAIL|c@d.ru"), "[[EMAIL_002]]");
}

TEST(Tokens, LinkGroupOverridesNorm) {
  std::vector<Finding> fs = {
      finding("f0001", "ORG", U"ООО «Альфа»", "A1"),
      finding("f0002", "ORG", U"Альфа", "A2"),
  };
  fs[0].group = fs[1].group = "link-f0001";
  assign_tokens(fs, nullptr);
  EXPECT_EQ(fs[0].token, fs[1].token);
  renorm(fs[1]);
  EXPECT_EQ(fs[1].group, "");
  EXPECT_EQ(group_key(fs[1]), "ORG|альфа");
}

TEST(Tokens, ThousandthTokenIsWrittenInFull) {
  TokenRegistry registry = {{"ORG|x", "[[ORG_999]]"}};
  std::vector<Finding> fs = {finding("f0001", "ORG", U"Новая", "A1")};
  assign_tokens(fs, &registry);
  EXPECT_EQ(fs[0].token, "[[ORG_1000]]");
}

}  // namespace
}  // namespace anonymizer
