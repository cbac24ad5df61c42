// Token numbering: equal group keys share one token; numbers only grow.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/model/finding.hpp"

namespace anonymizer {

// Group key (UTF-8) -> token text.
using TokenRegistry = std::map<std::string, std::string>;

// The link group when set, else the kind code, "|" and the normal form.
std::string group_key(const Finding& finding);

// The link group of a person's form joined to its full name: this prefix and the full name's
// normal form, which is the full name's own group key, so that both share one token.
inline constexpr std::string_view kPersonLinkPrefix = "PERSON|";

// Kind code -> the highest number of that kind the sources already hold as literal token text.
using TokenFloors = std::map<std::string, long long>;

// Raises the floors by every token-shaped text in `text` (a template, an earlier copy).
void note_literal_tokens(std::u32string_view text, TokenFloors& floors);

// Gives tokens to the findings in place, numbering in (file_id, sheet, cell, start, id) order.
// With a registry, existing entries win and new keys are merged into it. No value gets a number
// at or below its kind's floor: such registry entries and reserved tokens are given up, so that
// a real value never shares a token with text the sources already hold.
void assign_tokens(std::vector<Finding>& findings, TokenRegistry* registry,
                   const TokenFloors& floors = {});

// Gives tokens to the findings at `members` alone, with the same result as assign_tokens over
// all findings when every other finding holds what `registry` says (as after any assign_tokens
// with it): a member's key takes its registry or reserved token, or the next number of its
// kind, in the order assign_tokens numbers. Returns false and changes nothing when the registry
// holds a token at or below a floor, which only the full assign_tokens gives up correctly.
bool assign_tokens_to(std::vector<Finding>& findings, const std::vector<size_t>& members,
                      TokenRegistry& registry, const TokenFloors& floors = {});

// Recomputes norm from entity_type and surface and clears the link group.
void renorm(Finding& finding);

}  // namespace anonymizer
