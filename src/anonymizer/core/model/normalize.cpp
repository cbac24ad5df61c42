/*
 * Reduces a surface to the form under which different spellings count as one value. norm_for picks
 * the rule by kind: organisations, persons, contracts and projects go through fold and then lose
 * or shorten typical wording, number kinds keep their digits, and the remaining kinds are just
 * folded, except e-mail, which is only case-folded and trimmed.
 */
#include "anonymizer/core/model/normalize.hpp"

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {
namespace {

char32_t fold_replacement(char32_t c) {
  switch (c) {
    case U'«':
    case U'»':
    case U'“':
    case U'”':
    case U'„':
    case U'"':
    case U'\'':
    case U'’':
      return U' ';
    case U'–':
    case U'—':
      return U'-';
    case U'ё':
    case U'Ё':
      return U'е';
    default:
      return c;
  }
}

bool has_ascii_letter(std::u32string_view s) {
  for (char32_t c : s) {
    if (is_ascii_letter(c)) return true;
  }
  return false;
}

}  // namespace

bool folds_to_space(char32_t c) {
  return is_space(fold_replacement(c));
}

std::u32string fold(std::u32string_view text) {
  // Folded in place: the text only keeps its length or shrinks, so one allocation serves.
  std::u32string out = case_fold(text);
  size_t kept = 0;
  bool pending_space = false;
  for (char32_t c : out) {
    c = fold_replacement(c);
    if (is_space(c)) {
      // Leading space is dropped because nothing is kept yet, and trailing space because it is
      // written only before a next character. «Ромашка»  ООО becomes "ромашка ооо".
      pending_space = kept > 0;
      continue;
    }
    if (pending_space) out[kept++] = U' ';
    pending_space = false;
    out[kept++] = c;
  }
  out.resize(kept);
  return out;
}

std::u32string norm_org(std::u32string_view text) {
  // Matches folded text, where quotes are already spaces, so the long form followed by «Ромашка»
  // gives "ооо ромашка", the same as ООО «Ромашка».
  static const Regex long_llc(
      U"^обществ(?:о|а|у|ом|е)\\s+с\\s+ограниченной\\s+ответственностью\\s+");
  return long_llc.replace(fold(text), U"ооо ", 1);
}

std::u32string norm_person(std::u32string_view text) {
  // The lookbehind accepts only a single letter standing alone, so the end of a longer word before
  // a full stop is left as it is.
  static const Regex initial(U"(?<!\\w)([а-яёa-z])\\.\\s*");
  return initial.replace(fold(text),
                         [](const Match& m) { return std::u32string(m.str(1)) + U"."; });
}

std::u32string digits_only(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    if (is_digit(c)) out += c;
  }
  return out;
}

std::u32string norm_for(std::string_view kind, std::u32string_view surface) {
  if (kind == "ORG") return norm_org(surface);
  if (kind == "PERSON") return norm_person(surface);
  // With letters present, digits alone would merge different codes, so letters stay in upper case
  // and separators go: "ab12 34" becomes "AB1234".
  if ((kind == "BIK" || kind == "ACCOUNT") && has_ascii_letter(surface)) {
    std::u32string out;
    for (char32_t c : surface) {
      if (is_ascii_letter(c)) {
        out += (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
      } else if (is_ascii_digit(c)) {
        out += c;
      }
    }
    return out;
  }
  if (kind == "BIK" || kind == "INN" || kind == "KPP" || kind == "CARD" || kind == "OGRN" ||
      kind == "PHONE" || kind == "SNILS" || kind == "ACCOUNT") {
    return digits_only(surface);
  }
  if (kind == "CONTRACT") {
    static const Regex lead_word(U"^(?:договор|контракт)\\w*\\s*");
    static const Regex lead_number(U"^№\\s*");
    // The word must go first, since the number sign is matched only at the start: "Договор № 12/3"
    // becomes "№ 12/3", then "12/3".
    std::u32string v = lead_word.replace(fold(surface), U"", 1);
    v = lead_number.replace(v, U"", 1);
    return std::u32string(trim(v));
  }
  if (kind == "PROJECT") {
    // Requires white space after the word, so "проектный" is not cut.
    static const Regex lead_word(U"^проект(?:а|у|ом|е)?\\s+");
    return std::u32string(trim(lead_word.replace(fold(surface), U"", 1)));
  }
  if (kind == "EMAIL") return std::u32string(trim(case_fold(surface)));
  return fold(surface);
}

}  // namespace anonymizer
