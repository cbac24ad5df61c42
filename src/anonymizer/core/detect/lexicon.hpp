// Word lists the recall rules read: given names, settlement and street types, legal forms.
// Data only, kept in one place; each list names where it comes from in lexicon.cpp.
// Internal to detect/.
#pragma once

#include <span>
#include <string_view>

namespace anonymizer::lexicon {

// Russian given names in the nominative, men's and women's.
std::span<const std::u32string_view> male_names();
std::span<const std::u32string_view> female_names();

// Settlement and street types as written before a name, folded ("г", "пос", "ст-ца", "наб").
// The full stop after an abbreviation is not part of the entry.
std::span<const std::u32string_view> settlement_types();
std::span<const std::u32string_view> street_types();

// Short legal forms of organizations, upper case as written ("ООО", "ФГБУ", "ТСЖ").
std::span<const std::u32string_view> legal_forms();

// Folded words that open a form of address before a name ("уважаемый", "господин").
std::span<const std::u32string_view> address_forms();

// Folded stems of positions and roles that stand capitalised before a name ("Директору",
// "Руководителя", "Главному"): never part of the name.
std::span<const std::u32string_view> role_word_stems();

// Folded column titles (substrings) of positions, departments and other ordinary words: such a
// column is never taken for a column of names.
std::span<const std::u32string_view> ordinary_column_titles();

}  // namespace anonymizer::lexicon
