// One person, one token: the forms of a name (cases, orders, initials) joined to its full name,
// and the cases where joining would mix two people.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

struct LinkCase {
  std::string title;
  std::vector<std::u32string> written;  // as the detector reports them
  std::u32string form;                  // the one whose link is asked
  // Compared as it stands, without norm_person, so it must already be in normal form: small
  // letters and е for ё, as in "сидоров петр ильич".
  std::u32string expected;              // the full name it joins; empty: none
};

// Linking works on normal forms, not on the written names; being a set, it also merges spellings
// that normalize alike.
std::set<std::u32string> norms_of(const std::vector<std::u32string>& written) {
  std::set<std::u32string> out;
  for (const std::u32string& w : written)
    out.insert(norm_person(w));
  return out;
}

TEST(PersonLinks, JoinsAndRefusals) {
  // A short form is linked only when the choice is clear. "Иванов И.И." joins Иван Иванович when
  // he is the only fit, but with Игорь Игоревич also present the same initials fit two men and no
  // link is made.
  const std::vector<LinkCase> cases = {
      {"initials after the surname",
       {U"Иванов Иван Иванович", U"Иванов И.И."},
       U"Иванов И.И.",
       U"иванов иван иванович"},
      {"initials before, with spaces",
       {U"Иванов Иван Иванович", U"И. И. Иванов"},
       U"И. И. Иванов",
       U"иванов иван иванович"},
      {"a surname in the genitive with initials",
       {U"Иванов Иван Иванович", U"Иванова И.И."},
       U"Иванова И.И.",
       U"иванов иван иванович"},
      {"one initial",
       {U"Петрова Анна Сергеевна", U"Петрова А."},
       U"Петрова А.",
       U"петрова анна сергеевна"},
      {"surname and given name",
       {U"Кузьмин Олег Петрович", U"Олег Кузьмин"},
       U"Олег Кузьмин",
       U"кузьмин олег петрович"},
      {"a full name in the genitive",
       {U"Иванов Иван Иванович", U"Иванова Ивана Ивановича"},
       U"Иванова Ивана Ивановича",
       U"иванов иван иванович"},
      {"a full name in the dative, given name first",
       {U"Сидоров Пётр Ильич", U"Петру Ильичу Сидорову"},
       U"Петру Ильичу Сидорову",
       U"сидоров петр ильич"},
      {"namesakes with the same initials: refused",
       {U"Иванов Иван Иванович", U"Иванов Игорь Игоревич", U"Иванов И.И."},
       U"Иванов И.И.",
       U""},
      {"another gender: refused", {U"Иванова Ирина Ивановна", U"Иванов И.И."}, U"Иванов И.И.", U""},
      {"a woman's initials join her, not the man",
       {U"Иванов Иван Иванович", U"Иванова Ирина Ивановна", U"Иванова И.И."},
       U"Иванова И.И.",
       U""},
      {"initials that differ: refused",
       {U"Иванов Иван Иванович", U"Иванов П.И."},
       U"Иванов П.И.",
       U""},
      {"no full name: nothing to join", {U"Иванов И.И.", U"И.И. Иванов"}, U"Иванов И.И.", U""},
      {"given name and patronymic name no surname: refused",
       {U"Никифоров Богдан Маркович", U"Богдан Маркович"},
       U"Богдан Маркович",
       U""},
  };
  for (const LinkCase& c : cases) {
    const auto links = link_person_forms(norms_of(c.written));
    // The map is keyed by normal forms, so the written form must be normalized before the lookup.
    const auto it = links.find(norm_person(c.form));
    // A refusal shows as a missing key, which is turned into the empty string that such cases
    // expect.
    const std::u32string got = it == links.end() ? U"" : it->second;
    EXPECT_EQ(u32_to_utf8(got), u32_to_utf8(c.expected)) << c.title;
  }
}

TEST(PersonLinks, FullNamesNeverJoinEachOtherAndSplitFormsStayApart) {
  // The two full names differ only in the patronymic, and "Иванов И." fits both. An empty map thus
  // proves that neither the full names nor the initial were joined.
  const auto norms = norms_of({U"Иванов Иван Иванович", U"Иванов Иван Петрович", U"Иванов И."});
  EXPECT_TRUE(link_person_forms(norms).empty());

  const auto pair = norms_of({U"Иванов Иван Иванович", U"Иванов И.И."});
  // The single entry belongs to the short form; the full name is not linked to itself.
  EXPECT_EQ(link_person_forms(pair).size(), 1u);
  // The second argument lists normal forms to keep apart: the pair that gave one link just above
  // now gives none.
  EXPECT_TRUE(link_person_forms(pair, {norm_person(U"Иванов И.И.")}).empty());
}

}  // namespace
}  // namespace anonymizer
