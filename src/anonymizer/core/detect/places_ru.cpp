/*
 * Finds postal addresses in text in two ways: after an explicit label such as "адрес:", and by
 * structure, a settlement or street type leading up to a house number. The labelled pass runs
 * first and looks for the end of the value; the typed pass then tries one pattern only at words
 * that can open an address. Both append to one list without merging, so an address found both ways
 * appears twice. The rule at the end turns spans already stored in the preparation into ADDRESS
 * candidates.
 */
#include "anonymizer/core/detect/places_ru.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/lexicon.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// Abbreviations inside an address that end with a full stop but not the address: house,
// building, flat, region and district words.
constexpr std::u32string_view kInnerAbbreviations[] = {
    U"д",   U"корп", U"к",    U"стр", U"кв",  U"оф", U"пом",  U"лит", U"эт",
    U"обл", U"р-н",  U"респ", U"вл",  U"влд", U"зд", U"соор", U"ком", U"а/я"};

constexpr size_t kLongestAddress = 300;

// An alternation of the words, longest first, with full stops escaped.
std::u32string alternation(std::span<const std::u32string_view> words) {
  // Only the full stop is escaped below, so lexicon words must hold no other regex metacharacter.
  std::vector<std::u32string_view> sorted(words.begin(), words.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto a, auto b) { return a.size() > b.size(); });
  std::u32string out;
  for (auto w : sorted) {
    if (!out.empty()) out += U'|';
    for (char32_t c : w) {
      if (c == U'.') out += U'\\';
      out += c;
    }
  }
  return out;
}

// Postal code, settlement and street are each optional, but the house is required. With "г" and
// "ул" in the lexicon, "101000, г. Клин, ул. Мира, д. 5, кв. 12" matches whole: code, settlement,
// street, house, then one round of the repeated flat or building group.
const Regex& typed_address_re() {
  static const Regex re(
      U"(?<![\\w])(?:(?P<postal>\\d{6})\\s*,\\s*)?"
      U"(?:(?P<settlement>(?i:" +
      alternation(lexicon::settlement_types()) +
      U"))(?:\\.\\s*|\\s+)[А-ЯЁ][А-ЯЁа-яё\\-]*(?:\\s+[А-ЯЁа-яё][а-яё\\-]*){0,2}\\s*,?\\s*)?"
      U"(?:(?P<street>(?i:" +
      alternation(lexicon::street_types()) +
      U"))(?:\\.\\s*|\\s+)(?:\\d{1,2}-?[а-я]{0,2}\\s+)?[А-ЯЁа-яё0-9][А-ЯЁа-яё0-9\\-]*"
      U"(?:\\s+[А-ЯЁа-яё][А-ЯЁа-яё\\-]*){0,2}\\s*,?\\s*)?"
      U"(?i:д\\.|дом|вл\\.|влд\\.)\\s*\\d{1,4}[А-ЯЁа-яё]?(?:/\\d{1,4}[А-ЯЁа-яё]?)?"
      U"(?:\\s*,?\\s*(?i:корп\\.?|к\\.|стр\\.?|кв\\.?|оф\\.?|офис|пом\\.?|лит\\.?)\\s*\\d+"
      U"[А-ЯЁа-яё0-9/\\-]*)*"
      U"(?:\\s*,\\s*\\d{6}(?!\\d))?");
  return re;
}

// Takes the word without its full stop. Only the word is folded, so the lists must already be in
// folded form.
bool is_abbreviation(std::u32string_view word) {
  const std::u32string f = fold(word);
  auto in = [&](std::span<const std::u32string_view> list) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  return in(lexicon::settlement_types()) || in(lexicon::street_types()) || in(kInnerAbbreviations);
}

// Where a typed address can begin: at a word that is a settlement or street type, a house
// word or a postal code of six digits (words may hold "-", "/" and "." between letters).
std::vector<uint32_t> opening_words(std::u32string_view text) {
  static const auto openers = [] {
    std::unordered_set<std::u32string> set;
    for (auto list : {lexicon::settlement_types(), lexicon::street_types()}) {
      for (auto w : list)
        set.emplace(w);
    }
    for (std::u32string_view w : {U"д", U"дом", U"вл", U"влд"})
      set.emplace(w);
    return set;
  }();
  std::vector<uint32_t> out;
  std::u32string key;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (!is_word(text[i]) || (i > 0 && is_word(text[i - 1]))) continue;
    size_t j = i;
    bool digits = true;
    key.clear();
    // A joiner counts only before a letter: "р-н" stays one key, while "д.5" stops at "д" and can
    // still be found among the openers.
    while (j < n &&
           (is_word(text[j]) || ((text[j] == U'-' || text[j] == U'/' || text[j] == U'.') &&
                                 j + 1 < n && is_word(text[j + 1]) && !is_digit(text[j + 1])))) {
      digits = digits && is_digit(text[j]);
      key += fold_simple(text[j]);
      ++j;
    }
    if ((digits && j - i == 6) || (!digits && key.size() <= 10 && openers.contains(key))) {
      out.push_back(static_cast<uint32_t>(i));
    }
    // The character at j is never a word character, so the loop's own increment skips no word
    // start.
    i = j;
  }
  return out;
}

}  // namespace

std::vector<AddressSpan> typed_address_spans(std::u32string_view text, StartIndex& starts) {
  std::vector<AddressSpan> out;

  static const Regex labels(
      UR"re(\b(?:по\s+адресу|(?:юридический|фактический|почтовый)\s+адрес|адрес(?:\s+(?:банка|регистрации|проживания|места\s+жительства))?|(?:registered|postal|residential)\s+address|address)\s*:\s*)re",
      Regex::kIgnoreCase);
  // The capital after a full stop is matched with case sensitivity switched back on; otherwise a
  // stop before a lower-case word would end the address too.
  static const Regex end(
      UR"re((?:,\s*|\s+)(?:в\s+лице|именуем[а-яё]*|действующ[а-яё]*|руководствуясь|тел(?:ефон|\.)?|email|e-mail|инн|кпп|банк|сч[её]т|represented\s+by|phone|telephone|mobile|swift|bic|iban|bank|account)\b|[;\r\n]|\.\s+(?=(?-i:[А-ЯЁA-Z])))re",
      Regex::kIgnoreCase);
  labels.for_each_at(text, starts(Start::AddressLabel), [&](const Match& m) {
    const size_t start = m.end();
    size_t stop = text.size();
    // The first end that is not the full stop of an abbreviation.
    size_t from = start;
    // An address is never longer than a few lines: the end is looked for that far only.
    const size_t limit = std::min(text.size(), start + kLongestAddress);
    stop = limit;
    while (from < limit) {
      const auto e = end.search(text.substr(from, limit - from));
      if (!e) break;
      const size_t at = from + e->start();
      if (text[at] == U'.') {
        // In "Тверская обл. Клин, Мира 5" the stop after "обл" precedes a capital. Walking back
        // gives "обл", a known abbreviation, so the search resumes just past that stop.
        size_t w = at;
        while (w > start && (is_word(text[w - 1]) || text[w - 1] == U'-' || text[w - 1] == U'/'))
          --w;
        if (w < at && is_abbreviation(text.substr(w, at - w))) {
          from = at + 1;
          continue;
        }
      }
      stop = at;
      break;
    }
    const std::u32string_view value = strip_trailing(text.substr(start, stop - start));
    // "Клин, Мира 5" has 12 characters and a digit and is kept; a bare "Клин" is dropped.
    if (value.size() >= 8 && std::any_of(value.begin(), value.end(), is_digit)) {
      out.push_back({start, start + value.size(), "адрес с явной подписью", "high"});
    }
    return true;
  });

  static const int settlement = typed_address_re().group_index("settlement");
  static const int street = typed_address_re().group_index("street");
  // The pattern cannot match without a house word, so the word scan is skipped and the labelled
  // spans are returned alone.
  if (!starts.has(Start::HouseWord)) return out;
  typed_address_re().for_each_at(text, opening_words(text), [&](const Match& m) {
    // A house number alone, or after a postal code only, is no address.
    if (!m.matched(settlement) && !m.matched(street)) return true;
    out.push_back({m.start(), m.end(), "адрес: тип населённого пункта или улицы и дом", "high"});
    return true;
  });
  return out;
}

// Searches nothing itself: the typed addresses must be in the preparation before this runs.
void typed_address_rule(const Preparation& prep, std::vector<Candidate>& out) {
  for (const AddressSpan& a : prep.typed_addresses)
    _add(out, prep.tokens, a.start, a.end, "ADDRESS", a.reason, a.confidence == "high");
}

}  // namespace anonymizer
