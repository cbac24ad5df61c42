#include "anonymizer/core/model/tokens.hpp"

#include <gtest/gtest.h>

#include <random>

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

// Toggling some findings and numbering only them gives exactly what numbering all of them
// gives: tokens, reserved tokens and the registry, over random toggles of values, single
// mentions, linked groups and literal-token floors.
TEST(Tokens, NumberingTheChangedFindingsEqualsNumberingAll) {
  static const std::u32string kSurfaces[] = {U"Иванов И.И.", U"Петров П.П.",  U"ООО «Альфа»",
                                             U"ООО «Бета»",  U"Сидоров С.С.", U"ООО «Гамма»"};
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<Finding> fs;
    for (int i = 0; i < 30; ++i) {
      const std::u32string& surface = kSurfaces[rng() % 6];
      const bool org = surface.starts_with(U"ООО");
      Finding f = finding("f" + std::to_string(1000 + i), org ? "ORG" : "PERSON", surface,
                          "A" + std::to_string(rng() % 12 + 1), rng() % 3 != 0);
      f.file_id = rng() % 2 ? "file-1" : "file-2";
      f.start = rng() % 40;
      if (rng() % 7 == 0) f.group = "link-" + std::string(org ? "o" : "p");
      fs.push_back(std::move(f));
    }
    const TokenFloors floors = round % 4 == 0 ? TokenFloors{{"ORG", 3}} : TokenFloors{};
    TokenRegistry registry;
    assign_tokens(fs, &registry, floors);
    for (int step = 0; step < 10; ++step) {
      SCOPED_TRACE(step);
      // A value (all its mentions) or a few single mentions.
      std::vector<size_t> members;
      if (rng() % 2) {
        const std::u32string norm = fs[rng() % fs.size()].norm;
        for (size_t i = 0; i < fs.size(); ++i) {
          if (fs[i].norm == norm) members.push_back(i);
        }
      } else {
        for (int k = 0; k < 3; ++k)
          members.push_back(rng() % fs.size());
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
      }
      const bool selected = rng() % 2;
      for (size_t i : members)
        fs[i].selected = selected;
      std::vector<Finding> all = fs;
      TokenRegistry all_registry = registry;
      assign_tokens(all, &all_registry, floors);
      ASSERT_TRUE(assign_tokens_to(fs, members, registry, floors));
      EXPECT_EQ(registry, all_registry);
      for (size_t i = 0; i < fs.size(); ++i) {
        EXPECT_EQ(fs[i].token, all[i].token) << i;
        EXPECT_EQ(fs[i].reserved_token, all[i].reserved_token) << i;
        EXPECT_EQ(fs[i].reserved_key, all[i].reserved_key) << i;
      }
    }
  }
}

TEST(Tokens, NumberingTheChangedFindingsDefersToAllWhenAFloorRose) {
  std::vector<Finding> fs = {finding("f0001", "ORG", U"ООО «Альфа»", "A1"),
                             finding("f0002", "ORG", U"ООО «Бета»", "A2", false)};
  TokenRegistry registry;
  assign_tokens(fs, &registry);
  ASSERT_EQ(fs[0].token, "[[ORG_001]]");
  fs[1].selected = true;
  // A source now holds "[[ORG_001]]" as text: only the full numbering moves the value above it.
  EXPECT_FALSE(assign_tokens_to(fs, {1}, registry, {{"ORG", 1}}));
  EXPECT_EQ(fs[1].token, "");
  assign_tokens(fs, &registry, {{"ORG", 1}});
  EXPECT_EQ(fs[0].token, "[[ORG_002]]");
  EXPECT_EQ(fs[1].token, "[[ORG_003]]");
}

}  // namespace
}  // namespace anonymizer
