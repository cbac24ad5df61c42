/*
 * Runs short texts through spans(), the English-language rules, and compares the resulting
 * candidates with the expected surface, kind and confidence. hits() cuts each surface out of the
 * input by the candidate's offsets, so a wrong boundary fails as plainly as a wrong kind, and
 * of_kind() then drops the other kinds before the comparison. Table rows also carry the role of
 * the text, because a role such as id:PHONE lets a bare value through that running text would not.
 * Shields, rule order and the IBAN check are tested by direct calls.
 */
#include "anonymizer/core/detect/english.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer::english {
namespace {

// Table rows fill this by position: surface, kind, confidence. The last two are both strings, so
// swapping them still compiles and shows up only as a failing row.
struct Hit {
  std::u32string surface;
  std::string kind;
  std::string confidence;
  bool operator==(const Hit&) const = default;
};

// GoogleTest finds this through the namespace of Hit and uses it in failure messages. The surface
// goes through UTF-8 because a std::ostream cannot print a std::u32string.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << u32_to_utf8(h.surface) << ", " << h.kind << ", " << h.confidence << "}";
}

std::vector<Hit> hits(std::u32string_view text, std::string_view role = "unknown",
                      const std::vector<Span>& shields = {}) {
  std::vector<Hit> out;
  for (const Candidate& c : spans(text, role, shields)) {
    // The end is exclusive: in "Call +44 20 7946 0958 today" the number has start 5 and end 21, so
    // 16 characters are copied.
    out.push_back({std::u32string(text.substr(c.start, c.end - c.start)), c.kind, c.confidence});
  }
  return out;
}

std::vector<Hit> of_kind(const std::vector<Hit>& all, std::string_view kind) {
  std::vector<Hit> out;
  for (const Hit& h : all) {
    if (h.kind == kind) out.push_back(h);
  }
  return out;
}

struct KindCase {
  std::u32string text;
  std::string role;
  std::vector<Hit> expected;  // the candidates of `kind`, in order
};

// An empty expected list says only that no candidate of this kind came back; candidates of other
// kinds in the same text do not fail the row.
void expect_kind(std::string_view kind, const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    EXPECT_EQ(of_kind(hits(c.text, c.role), kind), c.expected)
        << u32_to_utf8(c.text) << " [" << c.role << "]";
  }
}

TEST(English, Organizations) {
  expect_kind(
      "ORG", {
                 {U"Supplier: Acme Trading Limited, London",
                  "unknown",
                  {{U"Acme Trading Limited", "ORG", "high"}}},
                 {U"The Company Ltd", "unknown", {}},
                 {U"Johnson & Johnson Inc. and Black Rock LLC",
                  "unknown",
                  {{U"Johnson & Johnson Inc.", "ORG", "high"}, {U"Black Rock LLC", "ORG", "high"}}},
                 {U"Bank of Cyprus PLC", "unknown", {{U"Bank of Cyprus PLC", "ORG", "high"}}},
                 {U"Siemens gmbh", "unknown", {{U"Siemens gmbh", "ORG", "high"}}},
                 {U"XLimitedsupply", "unknown", {}},
             });
  EXPECT_TRUE(org_regex().search(U"Acme Trading Limited").has_value());
}

// Confidence follows the context: a name after "Signed by:" or "Director -" is high, the same sort
// of name in running prose is low.
TEST(English, Persons) {
  expect_kind("PERSON",
              {
                  {U"Signed by: John A. Smith", "unknown", {{U"John A. Smith", "PERSON", "high"}}},
                  {U"Director - Mary O'Neil", "unknown", {{U"Mary O'Neil", "PERSON", "high"}}},
                  {U"We met John Smith yesterday", "unknown", {{U"John Smith", "PERSON", "low"}}},
                  {U"Office in New York", "unknown", {}},
                  {U"United Kingdom", "unknown", {}},
                  // The organization found first shields the names inside it.
                  {U"Acme Trading Limited", "unknown", {}},
              });
}

TEST(English, PersonRulesKeepAwayFromShields) {
  // The name occupies [9, 17). The shield [12, 20) cuts into it and removes the candidate, while
  // [0, 9) ends exactly where the name starts.
  EXPECT_EQ(of_kind(hits(U"Met with Anna Lee today", "unknown", {{12, 20}}), "PERSON"),
            std::vector<Hit>{});
  // Touching is not overlapping.
  EXPECT_EQ(of_kind(hits(U"Met with Anna Lee today", "unknown", {{0, 9}}), "PERSON"),
            (std::vector<Hit>{{U"Anna Lee", "PERSON", "low"}}));
}

TEST(English, Phones) {
  expect_kind(
      "PHONE",
      {
          {U"Call +44 20 7946 0958 today", "unknown", {{U"+44 20 7946 0958", "PHONE", "high"}}},
          {U"Call 20 7946 0958 today", "unknown", {}},
          {U"Tel: 20 7946 0958", "unknown", {{U"20 7946 0958", "PHONE", "high"}}},
          {U"Mobile. 20 7946 0958", "unknown", {{U"20 7946 0958", "PHONE", "high"}}},
          {U"20 7946 0958", "id:PHONE", {{U"20 7946 0958", "PHONE", "high"}}},
          {U"+4420", "unknown", {}},  // fewer than 7 digits
          {U" 79461234567 ", "id:PHONE", {{U"79461234567", "PHONE", "high"}}},
      });
}

TEST(English, Passports) {
  expect_kind("PASSPORT",
              {
                  {U"Passport No. 753912345", "unknown", {{U"753912345", "PASSPORT", "high"}}},
                  {U"passport: ab12345", "unknown", {{U"ab12345", "PASSPORT", "high"}}},
                  {U"AB1234567", "id:PASSPORT", {{U"AB1234567", "PASSPORT", "high"}}},
                  {U"AB1234567", "unknown", {}},
                  {U"AB-1234567", "id:PASSPORT", {}},
              });
}

// A number that passes the check needs no label. Changing the last digit from 0 to 1 adds 10^6 mod
// 97 = 27 to the remainder, so it becomes 28 instead of the required 1; such a number is kept only
// after a label or in an id:ACCOUNT column, and then as low.
TEST(English, Ibans) {
  expect_kind(
      "ACCOUNT",
      {
          {U"DE89370400440532013000", "unknown", {{U"DE89370400440532013000", "ACCOUNT", "high"}}},
          {U"Pay to DE89 3704 0044 0532 0130 00 please",
           "unknown",
           {{U"DE89 3704 0044 0532 0130 00", "ACCOUNT", "high"}}},
          {U"NL91ABNA0417164300", "unknown", {{U"NL91ABNA0417164300", "ACCOUNT", "high"}}},
          {U"DE89370400440532013001", "unknown", {}},
          {U"IBAN: DE89370400440532013001",
           "unknown",
           {{U"DE89370400440532013001", "ACCOUNT", "low"}}},
          {U"Account number: DE89370400440532013001",
           "unknown",
           {{U"DE89370400440532013001", "ACCOUNT", "low"}}},
          {U"DE89370400440532013001",
           "id:ACCOUNT",
           {{U"DE89370400440532013001", "ACCOUNT", "low"}}},
      });
}

TEST(English, IbanValidity) {
  EXPECT_TRUE(iban_valid(U"GB82WEST12345698765432"));
  EXPECT_TRUE(iban_valid(U"BE68539007547034"));
  EXPECT_FALSE(iban_valid(U"GB82WEST1234569876543"));              // one character short for GB
  EXPECT_FALSE(iban_valid(U"RU0204452560040702810412345678901"));  // country not listed
  EXPECT_FALSE(iban_valid(U""));
}

// Unlike a failed IBAN, a plain number after an account label is high. Its hyphens and spaces stay
// in the surface.
TEST(English, LabelledBankNumbers) {
  expect_kind("ACCOUNT",
              {
                  {U"Account No.: 40702-810-4", "unknown", {{U"40702-810-4", "ACCOUNT", "high"}}},
                  {U"Order 4070281040", "unknown", {}},
                  {U"4070 2810 40", "id:ACCOUNT", {{U"4070 2810 40", "ACCOUNT", "high"}}},
              });
}

TEST(English, SwiftCodes) {
  expect_kind("BIK", {
                         {U"SWIFT: ABCDRUMM", "unknown", {{U"ABCDRUMM", "BIK", "high"}}},
                         {U"bic ABCDRUMMXXX", "unknown", {{U"ABCDRUMMXXX", "BIK", "high"}}},
                         {U"ABCDRUMM", "unknown", {}},
                         {U"ABCDRUMM", "id:BIK", {{U"ABCDRUMM", "BIK", "high"}}},
                     });
}

// Both kinds are read from one result, which shows that the label before each number picks its
// kind and that neither number hides the other.
TEST(English, DocumentNumbers) {
  const auto all = hits(U"Invoice No. INV-2024/15 under Contract number: 15/A");
  EXPECT_EQ(of_kind(all, "DOC"), (std::vector<Hit>{{U"INV-2024/15", "DOC", "high"}}));
  EXPECT_EQ(of_kind(all, "CONTRACT"), (std::vector<Hit>{{U"15/A", "CONTRACT", "high"}}));
  EXPECT_EQ(of_kind(hits(U"AGREEMENT # 7-B"), "CONTRACT"),
            (std::vector<Hit>{{U"7-B", "CONTRACT", "high"}}));
}

// The house number is what makes a street an address: "Baker Street" alone gives nothing. Suite
// and city are taken in when they follow.
TEST(English, StreetAddresses) {
  expect_kind("ADDRESS", {
                             {U"Office: 221 Baker Street, Suite 4B, London",
                              "unknown",
                              {{U"221 Baker Street, Suite 4B, London", "ADDRESS", "low"}}},
                             {U"10 downing st", "unknown", {{U"10 downing st", "ADDRESS", "low"}}},
                             {U"Baker Street", "unknown", {}},
                         });
}

// The phone stands first in the text but comes last in the result, so a caller that needs text
// order has to sort by offset.
TEST(English, CandidatesComeInRuleOrder) {
  const auto all =
      spans(U"Tel: 20 7946 0958, Acme Trading Ltd, signed by John Smith", "unknown", {});
  std::vector<std::string> kinds;
  for (const auto& c : all)
    kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ORG", "PERSON", "PHONE"}));
}

TEST(English, EmptyAndPlainRussianTextGiveNothing) {
  EXPECT_TRUE(spans(U"", "unknown", {}).empty());
  EXPECT_TRUE(spans(U"Договор поставки с ООО «Ромашка»", "unknown", {}).empty());
}

}  // namespace
}  // namespace anonymizer::english
