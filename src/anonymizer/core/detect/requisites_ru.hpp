// Bank accounts and birth dates that the identifier rules leave: correspondent accounts after
// "к/с" or "корр. счёт", accounts after "Сч. №" or "Счёт получателя", twenty digits whose control
// key matches a BIK of the same text, and dates of birth after their labels or in a birth-date
// column (personal data, unlike other dates). Internal to detect/.
#pragma once

#include <vector>

#include "anonymizer/core/detect/candidates.hpp"

namespace anonymizer {

// True when the twenty digits of `account` carry the control key of the bank with this BIK:
// a correspondent account when `correspondent`, else a settlement account.
bool account_matches_bik(std::u32string_view account, std::u32string_view bik, bool correspondent);

// ACCOUNT candidates of the rules above.
void bank_account_rule(const Preparation& prep, std::vector<Candidate>& out);
// DATE candidates of birth dates (high).
void birth_date_rule(const Preparation& prep, std::vector<Candidate>& out);

}  // namespace anonymizer
