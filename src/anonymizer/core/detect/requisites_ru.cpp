/*
 * Turns bank accounts and birth dates of a prepared text into candidates, appended to the caller's
 * list. Accounts are tried at the twenty-digit runs of the start index, strongest evidence first:
 * a label right before the number, then a control key that fits a BIK found elsewhere in the text,
 * then the shape of the number alone. Birth dates come either from a whole cell in a birth-date
 * column or from a date after a label. Both rules read the column role first, since it can end the
 * search or change its form.
 */
#include "anonymizer/core/detect/requisites_ru.hpp"

#include <algorithm>
#include <array>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// Near the start of the text the window is shorter: position 10 with width 40 gives characters 0
// to 9.
std::u32string_view window_before(std::u32string_view text, size_t pos, size_t width) {
  const size_t from = pos > width ? pos - width : 0;
  return text.substr(from, pos - from);
}

// The nine-digit numbers of the text that stand after a BIK label.
std::vector<std::u32string_view> biks_of(std::u32string_view text) {
  // The lookahead refuses a longer number, so ten digits after the label do not yield their first
  // nine as a BIK.
  static const Regex re(UR"re(\bбик\b\s*:?\s*(\d{9})(?!\d))re", Regex::kIgnoreCase);
  std::vector<std::u32string_view> out;
  re.for_each(text, [&](const Match& m) {
    // The views point into `text`, so they hold only as long as it does.
    out.push_back(m.str(1));
    return true;
  });
  return out;
}

// Twenty digits that open with a balance account of a bank's chart of accounts for clients'
// and correspondent accounts (301, 401–408, 410–427) and carry a currency code in digits 6–8
// (810 and 643 roubles, 840 dollars, 978 euros, 156 yuan).
bool bank_account_shape(std::u32string_view d) {
  auto at = [&](size_t i) { return static_cast<int>(d[i] - U'0'); };
  const int first3 = at(0) * 100 + at(1) * 10 + at(2);
  const bool balance =
      first3 == 301 || (first3 >= 401 && first3 <= 408) || (first3 >= 410 && first3 <= 427);
  const std::u32string_view currency = d.substr(5, 3);
  return balance && (currency == U"810" || currency == U"643" || currency == U"840" ||
                     currency == U"978" || currency == U"156");
}

}  // namespace

bool account_matches_bik(std::u32string_view account, std::u32string_view bik, bool correspondent) {
  // The lengths are checked first because the code below indexes the BIK directly and fills
  // exactly 3 + 20 places.
  if (account.size() != 20 || bik.size() != 9) return false;
  // The bank's three digits before the account's twenty, weighted 7, 1, 3 in turn: the sum's
  // last digit is 0 for a right control key (the Bank of Russia's rule for account numbers).
  std::array<char32_t, 23> digits{};
  if (correspondent) {
    // BIK 012345678 gives 045 for a correspondent account: a zero and the fifth and sixth digits.
    // A settlement account takes the last three, 678.
    digits = {U'0', bik[4], bik[5]};
  } else {
    digits = {bik[6], bik[7], bik[8]};
  }
  std::copy(account.begin(), account.end(), digits.begin() + 3);
  static constexpr int kWeights[] = {7, 1, 3};
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (!is_ascii_digit(digits[i])) return false;
    // Only the last digit of a product counts: 8 with weight 7 is 56 and adds 6.
    sum += static_cast<int>(digits[i] - U'0') * kWeights[i % 3] % 10;
  }
  return sum % 10 == 0;
}

void bank_account_rule(const Preparation& prep, std::vector<Candidate>& out) {
  const std::u32string_view text = prep.text;
  // In these columns a long number gives no account candidate, even with a label before it.
  if (prep.role == "financial" || prep.role == "accounting") return;
  const auto& runs = (*prep.starts)(Start::AccountRun);
  if (runs.empty()) return;
  static const Regex correspondent_label(
      UR"re((?:к/с|кор/с|к/сч|корр?\.?\s*сч[её]т\w*|корсч[её]т\w*|корреспондентск\w+\s+сч[её]т\w*)\s*(?:№|N)?\s*:?\s*$)re",
      Regex::kIgnoreCase);
  static const Regex account_label(
      UR"re((?:сч\.|сч[её]т\w*(?:\s+получателя|\s+плательщика)?|л/с|р/сч|лицев\w+\s+сч[её]т\w*)\s*(?:№|N)?\s*:?\s*$)re",
      Regex::kIgnoreCase);
  // Filled at the first account without a label and reused after that, so a text whose accounts
  // are labelled is not searched for BIKs.
  std::optional<std::vector<std::u32string_view>> biks;
  for (uint32_t at : runs) {
    const size_t end = at + 20;
    if (end > text.size()) continue;
    const std::u32string_view digits = text.substr(at, 20);
    // Both label patterns end in `$`, so a label counts only when it runs up to the number, with
    // at most a number sign, a colon and spaces between.
    const std::u32string_view before = window_before(text, at, 40);
    // This test comes first because the general pattern also finds "счёт" inside
    // "корреспондентский счёт" and would give the wrong reason.
    if (correspondent_label.search(before)) {
      _add(out, prep.tokens, at, end, "ACCOUNT", "корреспондентский счёт по подписи", true);
      continue;
    }
    if (account_label.search(before)) {
      _add(out, prep.tokens, at, end, "ACCOUNT", "счёт по подписи", true);
      continue;
    }
    if (!biks) biks = biks_of(text);
    // The leading 301 decides which digits of the BIK enter the key. One fitting BIK of the text
    // is enough.
    const bool corr = digits.starts_with(U"301");
    const auto bik = std::find_if(biks->begin(), biks->end(), [&](std::u32string_view b) {
      return account_matches_bik(digits, b, corr);
    });
    if (bik != biks->end()) {
      _add(out, prep.tokens, at, end, "ACCOUNT",
           corr ? "корреспондентский счёт сходится с БИК" : "расчётный счёт сходится с БИК", true);
    } else if (bank_account_shape(digits)) {
      _add(out, prep.tokens, at, end, "ACCOUNT", "20 цифр: балансовый счёт и код валюты", true);
    }
  }
}

void birth_date_rule(const Preparation& prep, std::vector<Candidate>& out) {
  const std::u32string_view text = prep.text;
  static const Regex date(UR"re(\d{1,2}[./]\d{1,2}[./]\d{4}(?!\d))re");
  if (prep.role == "birth") {
    // In a birth-date column the whole trimmed value must be the date; a cell with words around it
    // gives nothing.
    const Trimmed t = trimmed_value(text);
    if (auto m = date.match_at(t.value); m && m->end() == t.value.size()) {
      _add(out, prep.tokens, t.start, t.start + t.value.size(), "DATE",
           "дата рождения по заголовку колонки", true);
    }
    // The column's role settles the matter, so the search for labels below is not run even if the
    // cell was no date.
    return;
  }
  static const Regex labelled(
      UR"re((?<![\w])(?:родил(?:ся|ась)|д\.\s?р\.|дата\s+рождения|рожд[её]н(?:ный|ная|а)?|г\.\s?р\.)\s*:?\s*(?:в\s+)?(?P<date>\d{1,2}[./]\d{1,2}[./]\d{4})(?!\d))re",
      Regex::kIgnoreCase);
  static const int group = labelled.group_index("date");
  // Only the named group is reported, so the label stays out of the candidate.
  labelled.for_each_at(text, (*prep.starts)(Start::BirthLabel), [&](const Match& m) {
    _add(out, prep.tokens, m.start(group), m.end(group), "DATE", "дата рождения после подписи",
         true);
    return true;
  });
}

}  // namespace anonymizer
