// Russian personal names by morphology: given names from the lexicon in every case, patronymics
// and surnames by their paradigms (-ов/-ев/-ин/-ын, -ский/-цкий, -ой/-ая, consonant stems and
// the indeclinable ones). Finds persons in any case and in the orders "Фамилия Имя Отчество",
// "Имя Отчество Фамилия", "Имя Отчество", "Имя Фамилия" and "Фамилия Имя", and gives each
// its nominative as the normal form. Internal to detect/.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/detect/candidates.hpp"

namespace anonymizer {

// Person candidates of the morphological rule; each candidate's norm points into `norms`
// (norm_person of the nominative). Skips whatever overlaps a person shield.
void person_forms_rule(const Preparation& prep, std::deque<std::u32string>& norms,
                       std::vector<Candidate>& out);

// The nominative of a name written as two or three words in one of the orders above, with the
// cases of its words agreeing; absent when the words are not read as one person.
std::optional<std::u32string> person_nominative(std::u32string_view name);

// The length of a form of address ("Уважаемый", "г-н") and the whitespace after it at the
// start of `value`, or 0.
std::size_t address_form_length(std::u32string_view value);

}  // namespace anonymizer
