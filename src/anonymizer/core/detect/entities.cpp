
/*
 * Finds organizations, persons, projects and addresses with regular expressions and word lists,
 * and turns matches into candidates with a kind, a reason and a confidence flag. The rules read
 * one prepared text (its role, tokens, start positions and spans found beforehand) and append to a
 * shared list through _add, without settling overlaps among themselves. Known organizations go
 * another way: a name is cut to its core, the core becomes a pattern, and a search over many cores
 * tries a pattern where a word of the text opens it. The fixed patterns are function-local
 * statics, compiled on first use.
 */
#include <algorithm>
#include <cstdint>
#include <optional>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/candidates.hpp"
#include "anonymizer/core/detect/english.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {

// org_low puts these words into a look-ahead as they stand, so an entry must be lower case and
// free of regex signs.
const std::array<std::u32string_view, 55> _ORG_STOP = {
    U"по",       U"за",       U"от",       U"для",    U"и",      U"в",     U"во",    U"на",
    U"с",        U"со",       U"к",        U"ко",     U"о",      U"об",    U"обо",   U"из",
    U"изо",      U"до",       U"при",      U"без",    U"или",    U"а",     U"но",    U"как",
    U"это",      U"что",      U"не",       U"ни",     U"же",     U"ли",    U"бы",    U"то",
    U"также",    U"согласно", U"включая",  U"услуги", U"услугу", U"услуг", U"товар", U"товара",
    U"оплата",   U"оплату",   U"оплаты",   U"руб",    U"рублей", U"рубля", U"ндс",   U"договор",
    U"договора", U"договору", U"контракт", U"счет",   U"счёт",   U"акт",   U"номер"};

const std::array<std::u32string_view, 41> _PERSON_NON_NAMES = {
    U"об",           U"кипр",         U"закон",
    U"закона",       U"начало",       U"законом",
    U"решение",      U"компании",     U"компания",
    U"новгород",     U"общества",     U"общество",
    U"участник",     U"директора",    U"настоящий",
    U"обществах",    U"окончание",    U"участника",
    U"настоящего",   U"республика",   U"республики",
    U"генеральный",  U"действующий",  U"действующим",
    U"генерального", U"федерального", U"общественностью",
    U"москва",       U"директор",     U"код",
    U"дата",         U"адрес",        U"место",
    U"серия",        U"работник",     U"рождения",
    U"регистрации",  U"работодатель", U"подразделения",
    U"выдан",        U"паспорт"};

const std::array<std::u32string_view, 23> STOPWORDS = {
    U"ндс",        U"актив",   U"дебет",   U"сумма",   U"товар",   U"кредит",
    U"оплата",     U"пассив",  U"платеж",  U"россия",  U"сальдо",  U"убыток",
    U"услуги",     U"выручка", U"обороты", U"остаток", U"прибыль", U"контрагент",
    U"назначение", U"всего",   U"итого",   U"москва",  U"договор"};

// Looked for as substrings, so a stem serves several case forms: "директор" also finds
// "директора", and "представител" finds "представителя".
const std::array<std::u32string_view, 11> PERSON_CONTEXT_WORDS = {
    U"в лице", U"директор", U"гражданин", U"паспорт", U"представител", U"подписант",
    U"фио",    U"фамилия",  U"господин",  U"г-н",     U"г-жа"};

namespace {

template <size_t N>
bool in_list(const std::array<std::u32string_view, N>& list, std::u32string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::u32string joined(const std::array<std::u32string_view, 55>& words) {
  std::u32string out;
  for (std::u32string_view w : words) {
    if (!out.empty()) out += U'|';
    out += w;
  }
  return out;
}

// Latin letters pass too, which lets address_spans accept a labelled address written in English;
// "ё" and "Ё" lie outside both Cyrillic ranges.
bool is_russian_letter(char32_t c) {
  return (c >= U'А' && c <= U'Я') || (c >= U'а' && c <= U'я') || is_ascii_letter(c);
}

// What lone_surname_re needs at the least: one capitalised Cyrillic word of 5 to 45 letters.
bool lone_surname_shape(std::u32string_view value) {
  auto lower = [](char32_t c) { return (c >= U'а' && c <= U'я') || c == U'ё'; };
  // The bounds follow from lone_surname_re: 1 capital + 2 letters + a 2-letter ending gives 5, and
  // 1 + 40 + a 4-letter ending such as "енко" gives 45. The size test must come first, since
  // value[0] and begin() + 1 need a non-empty value.
  return value.size() >= 5 && value.size() <= 45 &&
         ((value[0] >= U'А' && value[0] <= U'Я') || value[0] == U'Ё') &&
         std::all_of(value.begin() + 1, value.end(), lower);
}

const Regex& lone_surname_re() {
  static const Regex re(
      UR"re(^[А-ЯЁ][а-яё]{2,40}(?:ов|ев|ёв|ин|ын|ий|ая|ова|ева|ёва|ина|ына|ский|ская|цкий|цкая|енко|ук|юк)$)re");
  return re;
}

}  // namespace

// Building blocks of the organization patterns: a capitalised name word, a lower-case name
// word that is not a stop word, and up to four further name words.
const std::u32string& org_cap() {
  static const std::u32string s = U"[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z0-9\\-]{1,40}";
  return s;
}

static const std::u32string& org_low() {
  // The \b after the stop words makes the look-ahead refuse whole words: "на" ends a name, "наука"
  // may go on with it.
  static const std::u32string s =
      U"(?!(?:" + joined(_ORG_STOP) + U")\\b)[а-яё][А-ЯЁа-яёA-Za-z0-9\\-]{1,40}";
  return s;
}

const std::u32string& org_tail() {
  // The whitespace may be a line break, so a name can run on into the next line; org_line_length
  // cuts it back afterwards.
  static const std::u32string s = U"(?:\\s+(?:" + org_cap() + U"|" + org_low() + U")){0,4}";
  return s;
}

const Regex& ORG_LONG_RE() {
  // Case is ignored inside the (?i:...) groups alone, as org_cap and org_low tell a name from
  // running text by its capitals. The groups also hold the alternation of LONG_LEGAL together;
  // without them its "|" would split the whole pattern.
  static const Regex re(U"(?<![\\w])(?i:" + std::u32string(LONG_LEGAL) +
                        U")\\s*[«\\\"“„][^»\\\"”]{1,120}[»\\\"”]" +
                        U"|(?i:Индивидуальн(?:ый|ого|ому|ым|ом)\\s+предпринимател(?:ь|я|ю|ем|е))"
                        U"\\s+" +
                        org_cap() + org_tail());
  return re;
}

const Regex& ORG_QUOTED_RE() {
  static const Regex re(
      U"(?<![\\w])" + std::u32string(LEGAL) + U"\\s*[«\\\"“„][^»\\\"”\\r\\n]{1,120}[»\\\"”]",
      Regex::kIgnoreCase);
  return re;
}

const Regex& ORG_PLAIN_RE() {
  // In "ооо Ромашка плюс по договору" the form matches in any case, "Ромашка" by org_cap and
  // "плюс" by org_low; "по" is a stop word, so the match is "ооо Ромашка плюс".
  static const Regex re(U"(?<![\\w])(?i:" + std::u32string(LEGAL) + U")\\s+" + org_cap() +
                        org_tail());
  return re;
}

const Regex& INITIALS_FIRST_RE() {
  static const Regex re(
      UR"re((?<![\w])(?P<initials>(?:[А-ЯЁA-Z]\.\s*){1,2})(?P<surname>[А-ЯЁA-Z][а-яёa-z]{1,39}(?:-[А-ЯЁA-Z][а-яёa-z]{1,39})?)(?![\w]))re");
  return re;
}

const Regex& INITIALS_LAST_RE() {
  // The space after the last dot is taken greedily but given back when a word follows: in "Иванов
  // И.И. подписал" the look-ahead fails before "п", and the match ends at the dot.
  static const Regex re(
      UR"re((?<![\w])(?P<surname>[А-ЯЁA-Z][а-яёa-z]{1,39}(?:-[А-ЯЁA-Z][а-яёa-z]{1,39})?)\s+(?P<initials>(?:[А-ЯЁA-Z]\.\s*){1,2})(?![\w]))re");
  return re;
}

const Regex& FIO_RE() {
  static const Regex re(
      UR"re(\b[А-ЯЁ][а-яё]{1,30}(?:-[А-ЯЁ][а-яё]{1,30})?\s+[А-ЯЁ][а-яё]{1,30}(?:-[А-ЯЁ][а-яё]{1,30})?\s+[А-ЯЁ][а-яё]{0,30}(?:иничн(?:а|ы|е|у|ой|ою)|ичн(?:а|ы|е|у|ой|ою)|вич(?:а|у|ем|е)?|вн(?:а|ы|е|у|ой|ою))\b)re");
  return re;
}

const Regex& TWO_PART_PERSON_RE() {
  static const Regex re(
      UR"re(\b[А-ЯЁ][а-яё]{1,30}(?:-[А-ЯЁ][а-яё]{1,30})?\s+[А-ЯЁ][а-яё]{1,30}(?:-[А-ЯЁ][а-яё]{1,30})?\b)re");
  return re;
}

const Regex& ADDRESS_RE() {
  static const Regex re(
      UR"re((?:\b\d{6}\s*,?\s*(?:\bг\.?\s*|город\s+)?|\bг\.?\s*|город\s+)[А-ЯЁа-яё][А-ЯЁа-яё\- ]{1,39},?\s+(?:\bул\.?\s*|улица\s+)[А-ЯЁа-яё0-9][А-ЯЁа-яё0-9 .\-]{1,59},?\s+(?:\bд\.?\s*|дом\s*)\d+[А-ЯЁа-яё0-9/\-]*(?:\s*,?\s*(?:корп\.?|стр\.?|кв\.?|офис)\s*\d+[А-ЯЁа-яё0-9/\-]*)?)re",
      Regex::kIgnoreCase);
  return re;
}

// A quoted name wins over the legal form: "ООО «Ромашка»" gives "ромашка". Without quotes the text
// is folded and one legal form is cut from its front: "ООО Ромашка плюс" becomes "ооо ромашка
// плюс" and then "ромашка плюс".
std::u32string org_core(std::u32string_view surface) {
  static const Regex quoted(UR"re([«\"“„]([^»\"”]{2,80})[»\"”])re");
  static const Regex leading(U"^(?:пао|оао|зао|нао|ооо|ао|ип|ано|нко|фгуп|гуп|муп|" +
                             std::u32string(LONG_LEGAL) + U"|индивидуальный предприниматель)\\s+");
  if (auto m = quoted.search(surface)) return fold(m->str(1));
  return std::u32string(trim(leading.replace(fold(surface), U"", 1)));
}

namespace {

// The key of a character in a core's pattern: the pattern takes "е" for "ё" (and the other
// way round) in any case.
char32_t start_key(char32_t c) {
  const char32_t f = fold_simple(c);
  return f == U'ё' ? U'е' : f;
}

// The letters and digits at `from` (up to the first other sign), as keys, into `key`; where
// they end.
size_t word_key(std::u32string_view text, size_t from, std::u32string& key) {
  key.clear();
  size_t i = from;
  for (; i < text.size() && is_word(text[i]); ++i)
    key += start_key(text[i]);
  return i;
}

}  // namespace

// Takes a core in folded form, where "е" stands for "ё" too: only "е" is widened to both letters.
// The core "мед плюс" becomes (?<![\w])м[её]д\s+плюс(?![\w]) with the first word "мед", so "Мёд
// плюс" is found and "медплюс" is not.
CorePattern _core_pattern(std::u32string_view raw) {
  std::u32string buffer;
  const std::u32string_view core = matchable(raw, buffer);
  std::u32string pattern = U"(?<![\\w])";
  const auto opening = std::find_if_not(core.begin(), core.end(), is_space);
  // A match begins where no word sign precedes, with letters and digits that read as the
  // core's first ones and end where they end: the rest of the pattern is a sign or space.
  std::u32string first_word;
  word_key(core, static_cast<size_t>(opening - core.begin()), first_word);
  bool first = true;
  for (size_t i = 0; i < core.size();) {
    while (i < core.size() && is_space(core[i]))
      ++i;
    size_t j = i;
    while (j < core.size() && !is_space(core[j]))
      ++j;
    if (j == i) break;
    if (!first) pattern += U"\\s+";
    first = false;
    for (size_t k = i; k < j; ++k) {
      const char32_t c = core[k];
      if (c == U'е' || c == U'Е') {
        pattern += U"[её]";
      } else {
        // A backslash before any ASCII character that is not a letter or digit is a literal.
        if (c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c)) pattern += U'\\';
        pattern += c;
      }
    }
    i = j;
  }
  pattern += U"(?![\\w])";
  return {std::make_unique<const Regex>(pattern, Regex::kIgnoreCase), std::move(first_word)};
}

bool has_person_non_name(std::u32string_view text) {
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    size_t j = i;
    while (j < text.size() && !is_space(text[j]))
      ++j;
    if (j > i && in_list(_PERSON_NON_NAMES, fold(text.substr(i, j - i)))) return true;
    i = j;
  }
  return false;
}

std::vector<Hit> known_mentions(std::u32string_view raw, const KnownCores& cores,
                                const CorePatterns* patterns) {
  return KnownMentionSearch(cores, patterns).find(raw);
}

KnownMentionSearch::KnownMentionSearch(const KnownCores& cores, const CorePatterns* patterns) {
  for (const auto& [core, norm] : cores) {
    // Length is counted in code points: "вега" with 4 is dropped and "альфа" with 5 is kept. A
    // core without a normal form has nothing to report.
    if (core.size() < 5 || in_list(STOPWORDS, core) || norm.empty()) continue;
    const CorePattern* pattern = nullptr;
    if (patterns) {
      if (auto it = patterns->find(core); it != patterns->end()) pattern = &it->second;
    }
    if (!pattern) {
      auto it = own_.find(core);
      // A core listed twice shares one compiled pattern. own_ is a std::map, whose nodes stay put
      // on insertion, so the pointers stored in entries_ remain valid as more patterns are added.
      if (it == own_.end()) it = own_.emplace(core, _core_pattern(core)).first;
      pattern = &it->second;
    }
    const size_t index = entries_.size();
    entries_.push_back({core, norm, pattern});
    if (pattern->first_word.empty()) {
      unkeyed_.push_back(index);
    } else {
      by_first_word_[pattern->first_word].push_back(index);
    }
  }
}

// Walks the words of the text, looks their keys up, and tries a core's pattern at the positions
// found. With the core "мед плюс" and the text "оплата Мед плюс", the word at 0 has no entry, the
// word at 7 has the key "мед", and the pattern is tried at 7.
std::vector<Hit> KnownMentionSearch::find(std::u32string_view raw) const {
  if (trim(raw).empty() || entries_.empty()) return {};
  std::u32string buffer;
  const std::u32string_view text = matchable(raw, buffer);
  // (entry, position) for every word of the text that opens a core.
  std::vector<std::pair<size_t, uint32_t>> openings;
  std::u32string key;
  for (size_t i = 0; i < text.size();) {
    if (!is_word(text[i]) || (i > 0 && is_word(text[i - 1]))) {
      ++i;
      continue;
    }
    const size_t end = word_key(text, i, key);
    if (const auto it = by_first_word_.find(key); it != by_first_word_.end()) {
      for (size_t entry : it->second)
        openings.emplace_back(entry, static_cast<uint32_t>(i));
    }
    i = end;
  }
  for (size_t entry : unkeyed_)
    openings.emplace_back(entry, UINT32_MAX);  // searched everywhere
  if (openings.empty()) return {};
  // Sorting by entry and then by position puts the openings of one core side by side with rising
  // positions; the grouping loop below depends on the first and hands the second on as `starts`.
  std::sort(openings.begin(), openings.end());

  const std::vector<Span> tokens = token_spans(text);
  // A match folds to the folded whole text only when it holds every sign of it but spaces and
  // quotes (which fold to spaces): the whole text is folded only when one does.
  const size_t first_solid = static_cast<size_t>(
      std::find_if_not(text.begin(), text.end(), folds_to_space) - text.begin());
  size_t last_solid = text.size();
  while (last_solid > 0 && folds_to_space(text[last_solid - 1]))
    --last_solid;
  std::optional<std::u32string> whole;
  // A text that is nothing but the name is not a mention worth reporting. In "«Мед плюс»" the
  // solid part is [1, 9), and a match on the core covers just that, so it counts as the whole.
  auto is_whole = [&](const Match& m) {
    if (m.start() > first_solid || m.end() < last_solid) return false;
    if (!whole) whole = fold(text);
    return fold(m.str()) == *whole;
  };
  std::vector<Candidate> found;
  std::vector<uint32_t> starts;
  for (size_t k = 0; k < openings.size();) {
    const Entry& e = entries_[openings[k].first];
    starts.clear();
    bool everywhere = false;
    for (const size_t entry = openings[k].first; k < openings.size() && openings[k].first == entry;
         ++k) {
      everywhere = everywhere || openings[k].second == UINT32_MAX;
      starts.push_back(openings[k].second);
    }
    auto on_match = [&](const Match& m) {
      if (is_whole(m)) return true;
      // _add may turn a span down. Without the size test the normal form would then go to the
      // candidate of another match, or to back() of an empty list.
      const size_t before = found.size();
      _add(found, tokens, m.start(), m.end(), "ORG", "в свободном тексте уже найденный контрагент",
           true);
      if (found.size() > before) found.back().norm = &e.norm;
      return true;
    };
    if (everywhere) {
      e.pattern->regex->for_each(text, on_match);
    } else {
      e.pattern->regex->for_each_at(text, starts, on_match);
    }
  }
  std::vector<Hit> hits;
  // Positions were found in the matchable text but are applied to raw, which requires matchable to
  // keep every sign at its place.
  for (const auto& c : _resolve(std::move(found)))
    hits.push_back(make_hit(raw, c));
  return hits;
}

// Folds both parts and drops the whitespace between initials, so "И. И. Иванов" and "Иванов И.И."
// give the same pair ("и.и.", "иванов") and compare as equal.
std::optional<std::pair<std::u32string, std::u32string>> person_initial_parts(
    std::u32string_view surface) {
  const std::u32string_view s = trim(surface);
  static const int first_initials = INITIALS_FIRST_RE().group_index("initials");
  static const int first_surname = INITIALS_FIRST_RE().group_index("surname");
  static const int last_initials = INITIALS_LAST_RE().group_index("initials");
  static const int last_surname = INITIALS_LAST_RE().group_index("surname");
  auto parts = [&](const Match& m, int initials, int surname) {
    std::u32string folded;
    for (char32_t c : fold(m.str(initials))) {
      if (!is_space(c)) folded += c;
    }
    return std::make_pair(folded, fold(m.str(surname)));
  };
  // Both patterns end at a non-word boundary after their greedy parts, so the anchored match
  // covers the whole surface exactly when a whole-surface match exists.
  if (auto m = INITIALS_FIRST_RE().match_at(s, 0); m && m->end() == s.size()) {
    return parts(*m, first_initials, first_surname);
  }
  if (auto m = INITIALS_LAST_RE().match_at(s, 0); m && m->end() == s.size()) {
    return parts(*m, last_initials, last_surname);
  }
  return std::nullopt;
}

// Looks at no more than 100 positions before the name, cut to the current line and then to what
// follows the last sentence end or semicolon. In "Директор уволен. Вчера Иванов Петр" the window
// is "вчера", so the role before the full stop does not count.
bool _person_context(std::u32string_view text, size_t offset) {
  static const Regex split(UR"re([;\n]|(?<=[а-яё])\.\s+)re");
  static const Regex blocking(UR"re(\b(?:закон|закона|положениями|руководствуясь)\b)re");
  // Offsets past the end see only what lies in the 100 positions before them, as slicing would.
  const size_t to = std::min(offset, text.size());
  const size_t from_pos = std::min(offset > 100 ? offset - 100 : 0, to);
  std::u32string_view before = text.substr(from_pos, to - from_pos);
  if (const size_t lf = before.rfind(U'\n'); lf != std::u32string_view::npos) {
    before = before.substr(lf + 1);
  }
  const std::u32string folded = fold(before);
  size_t from = 0;
  split.for_each(folded, [&](const Match& m) {
    from = m.end();
    return true;
  });
  const std::u32string_view window = std::u32string_view(folded).substr(from);
  if (blocking.search(window)) return false;
  return std::any_of(PERSON_CONTEXT_WORDS.begin(), PERSON_CONTEXT_WORDS.end(),
                     [&](std::u32string_view w) { return window.find(w) != window.npos; });
}

// Gathers labelled addresses first and then unlabelled ones in the foreign order. The two passes
// do not look at one another, so their spans may overlap.
std::vector<AddressSpan> address_spans(std::u32string_view raw, StartIndex* index) {
  std::u32string buffer;
  const std::u32string_view text = matchable(raw, buffer);
  static const Regex labels(
      UR"re(\b(?:по\s+адресу|(?:юридический|фактический|почтовый)\s+адрес|адрес(?:\s+(?:банка|регистрации|проживания|места\s+жительства))?|(?:registered|postal|residential)\s+address|address)\s*:\s*)re",
      Regex::kIgnoreCase);
  // A value ends before a word that opens another detail, at a semicolon or line break, or at a
  // full stop before a capital. The look-behinds spare the stops of abbreviations such as "ул."
  // and "кв."; (?-i:...) turns case back on, since otherwise a small letter would pass for the
  // capital.
  static const Regex end(
      UR"re((?:,\s*|\s+)(?:в\s+лице|именуем[а-яё]*|действующ[а-яё]*|руководствуясь|тел(?:ефон|\.)?|email|e-mail|инн|кпп|банк|сч[её]т|represented\s+by|phone|telephone|mobile|swift|bic|iban|bank|account)\b|[;\r\n]|(?<!ул)(?<!стр)(?<!кв)(?<!оф)(?<!корп)(?<!г)(?<!д)\.\s+(?=(?-i:[А-ЯЁA-Z])))re",
      Regex::kIgnoreCase);
  static const Regex foreign(
      UR"re((?<![\w])(?:[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z'’.-]{1,39}\s+){0,4}[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z'’.-]{1,39}\s*,\s*\d{1,6}[A-Za-zА-Яа-я/-]*\s*,\s*\d{3,6}\s*,\s*[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z'’ -]{1,59}\s*,\s*[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z'’.-]{1,39}(?:\s+[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z'’.-]{1,39}){0,2})re");
  std::vector<AddressSpan> out;
  // Both kinds of address hold a digit: without one there is nothing to look for.
  if (std::none_of(text.begin(), text.end(), is_digit)) return out;
  std::optional<StartIndex> own;
  // Start positions hold for the text they were computed on. When matchable returned a rewritten
  // copy, the caller's index does not fit it, and a local one over the copy is used.
  if (!index || text.data() != raw.data()) index = &own.emplace(text);
  StartIndex& starts = *index;
  // The end of every labelled value is the first end match at or after the value's start.
  // The end matches of the whole text are found in one pass (a search per label would read the
  // rest of the text each time); the first of them at or after the start is that match unless
  // an earlier one straddles the start, and then the rest is searched on its own.
  std::optional<std::vector<Span>> ends;
  auto end_of_value = [&](size_t start) {
    if (!ends) {
      ends.emplace();
      end.for_each(text, [&](const Match& e) {
        ends->emplace_back(e.start(), e.end());
        return true;
      });
    }
    auto it = std::lower_bound(ends->begin(), ends->end(), start,
                               [](const Span& e, size_t s) { return e.first < s; });
    // In "Адрес: банк" the label takes the space and the value starts at 7, while the end match
    // made of the space and "банк" covers [6, 11): it began before the value and cannot mark its
    // end.
    if (it != ends->begin() && std::prev(it)->second > start) {
      // The label's own whitespace ends every look-behind, so the rest searched alone matches
      // as it would in place.
      const auto stop = end.search(text.substr(start));
      return stop ? start + stop->start() : text.size();
    }
    return it == ends->end() ? text.size() : it->first;
  };
  labels.for_each_at(text, starts(Start::AddressLabel), [&](const Match& m) {
    const size_t start = m.end();
    const size_t stop_at = end_of_value(start);
    const std::u32string_view value = strip_trailing(text.substr(start, stop_at - start));
    if (value.size() >= 8 && std::any_of(value.begin(), value.end(), is_digit) &&
        std::any_of(value.begin(), value.end(), is_russian_letter)) {
      out.push_back({start, start + value.size(), "адрес с явной подписью", "high"});
    }
    return true;
  });
  foreign.for_each_at(text, starts(Start::CapitalWord), [&](const Match& m) {
    const std::u32string_view value = strip_trailing(m.str());
    out.push_back({m.start(), m.start() + value.size(),
                   "улица, дом, почтовый индекс, город и страна", "high"});
    return true;
  });
  return out;
}

// With "abcdef" and the spans [1, 3) to "X", [2, 4) to "Y" and [5, 5) to "Z", the second starts
// before the cursor 3 and is skipped; the result is "aXdeZf".
std::u32string apply_spans(std::u32string_view text, std::vector<SpanReplacement> spans) {
  // Stable, so of two spans with the same start the one given first is applied first. An insertion
  // at 2 given before [2, 4) lets both through; given after it, the insertion is skipped.
  std::stable_sort(
      spans.begin(), spans.end(),
      [](const SpanReplacement& a, const SpanReplacement& b) { return a.start < b.start; });
  const size_t n = text.size();
  std::u32string out;
  out.reserve(n);
  size_t cursor = 0;
  for (const auto& s : spans) {
    if (s.start < cursor || s.end < s.start) continue;
    // Offsets past the end read as the end, so a stale span never reads outside the text.
    const size_t from = std::min(cursor, n);
    const size_t to = std::min(s.start, n);
    out.append(text.substr(from, to - from));
    out += s.text;
    cursor = s.end;
  }
  if (cursor < n) out.append(text.substr(cursor));
  return out;
}

// The length of the name up to its first line break, as the patterns let whitespace run across
// lines: "ООО Ромашка" followed by a break and "Дата" gives 11. When an opening quote comes before
// the break the name is kept whole, since its closing quote lies further on.
size_t org_line_length(std::u32string_view name) {
  const size_t lf = name.find_first_of(U"\n\r");
  if (lf == std::u32string_view::npos || name.find_first_of(U"«\"“„") < lf) return name.size();
  size_t end = lf;
  while (end > 0 && is_space(name[end - 1]))
    --end;
  return end;
}

// Runs four patterns one after another, so the spans come grouped by pattern, not by position, and
// may overlap.
std::vector<Span> organization_spans(std::u32string_view text, StartIndex& starts) {
  std::vector<Span> spans;
  auto collect = [&](const Match& m) {
    spans.emplace_back(m.start(), m.start() + org_line_length(m.str()));
    return true;
  };
  ORG_LONG_RE().for_each_at(text, starts(Start::OrgLong), collect);
  ORG_QUOTED_RE().for_each_at(text, starts(Start::OrgShort), collect);
  ORG_PLAIN_RE().for_each_at(text, starts(Start::OrgShort), collect);
  english::org_regex().for_each_at(text, starts(Start::LatinCapitalWord), collect);
  return spans;
}

void organization_rule(const Preparation& prep, std::vector<Candidate>& out) {
  const std::string_view reason =
      prep.role == "purpose" ? "назначение платежа: организация" : "организационно-правовая форма";
  for (const Span& s : prep.organizations) {
    _add(out, prep.tokens, s.first, s.second, "ORG", reason, true);
  }
  // In a column of names the cell counts without a legal form, provided _name_cell accepts the
  // trimmed value. t.start shifts the span back into the untrimmed text.
  if (prep.role == "name") {
    const Trimmed t = trimmed_value(prep.text);
    if (_name_cell(t.value)) {
      _add(out, prep.tokens, t.start, t.start + t.value.size(), "ORG",
           "колонка клиента, проекта или площадки", true);
    }
  }
}

// Goes from strong evidence to weak: initials with a surname, a full name with patronymic, two
// capitalised words, and last a cell holding a lone surname. The steps do not exclude one another,
// so one name can yield several overlapping candidates.
void person_rule(const Preparation& prep, std::vector<Candidate>& out) {
  const std::u32string_view text = prep.text;
  const bool header = prep.role == "id:PERSON";
  for (const Regex* re : {&INITIALS_FIRST_RE(), &INITIALS_LAST_RE()}) {
    static const int first_surname = INITIALS_FIRST_RE().group_index("surname");
    static const int last_surname = INITIALS_LAST_RE().group_index("surname");
    const int surname = re == &INITIALS_FIRST_RE() ? first_surname : last_surname;
    re->for_each_at(text, (*prep.starts)(Start::CapitalWord), [&](const Match& m) {
      // Stops "Г. Москва" from being read as an initial and a surname.
      if (in_list(_PERSON_NON_NAMES, fold(m.str(surname)))) return true;
      if (prep.shield_index.overlaps(m.start(), m.end())) return true;
      _add(out, prep.tokens, m.start(), m.end(), "PERSON", "инициалы и фамилия", true);
      return true;
    });
  }

  // The ending of a patronymic in the nominative, which needs no further proof: "Иванов Иван
  // Иванович" is reported with confidence at once, while "Иванову Ивану Ивановичу" ends in "вичу"
  // and depends on the column or the words before it.
  static const Regex nominative(UR"re((?:вич|вна|ична|инична)$)re");
  FIO_RE().for_each_at(text, (*prep.starts)(Start::CapitalWord), [&](const Match& m) {
    const std::u32string_view value = m.str();
    if (prep.shield_index.overlaps(m.start(), m.end()) || has_person_non_name(value)) return true;
    size_t last = value.size();
    while (last > 0 && !is_space(value[last - 1]))
      --last;
    const bool nominal = nominative.search(value.substr(last)).has_value();
    const bool context = header || _person_context(text, m.start());
    std::string_view reason;
    if (header) {
      reason = "заголовок колонки указывает на ФИО";
    } else if (nominal) {
      reason = "ФИО с отчеством";
    } else if (context) {
      reason = "ФИО в тексте документа";
    } else {
      reason = "похоже на ФИО в косвенном падеже, контекста недостаточно";
    }
    _add(out, prep.tokens, m.start(), m.end(), "PERSON", reason, nominal || context);
    return true;
  });

  TWO_PART_PERSON_RE().for_each_at(text, (*prep.starts)(Start::CapitalWord), [&](const Match& m) {
    if (prep.shield_index.overlaps(m.start(), m.end()) || has_person_non_name(m.str())) return true;
    // Without a person column or a role before it the pair is dropped, not reported as doubtful,
    // since two capitalised words also begin titles and place names.
    if (!header && !_person_context(text, m.start())) return true;
    _add(out, prep.tokens, m.start(), m.end(), "PERSON",
         header ? "заголовок колонки указывает на ФИО"
                : "ФИО после указания на должность или представителя",
         true);
    return true;
  });

  // In money columns a single word with a surname's ending is not taken for a person.
  if (prep.role == "financial" || prep.role == "accounting") return;
  const Trimmed t = trimmed_value(text);
  if (!lone_surname_shape(t.value) || !lone_surname_re().search(t.value) ||
      in_list(STOPWORDS, fold(t.value))) {
    return;
  }
  if (header) {
    _add(out, prep.tokens, t.start, t.start + t.value.size(), "PERSON",
         "заголовок колонки указывает на ФИО", true);
  } else {
    _add(out, prep.tokens, t.start, t.start + t.value.size(), "PERSON",
         "похоже на фамилию, контекста недостаточно", false);
  }
}

void project_rule(const Preparation& prep, std::vector<Candidate>& out) {
  const std::u32string_view text = prep.text;
  if (prep.role == "id:PROJECT") {
    const Trimmed t = trimmed_value(text);
    if (_name_cell(t.value)) {
      _add(out, prep.tokens, t.start, t.start + t.value.size(), "PROJECT", "колонка проекта", true);
    }
    return;
  }
  // Takes a list of quoted names as one group: in "проекты «Альфа» и «Бета»" the group is "«Альфа»
  // и «Бета»", and `quoted` then splits it into "Альфа" and "Бета".
  static const Regex labelled(
      UR"re(\bпроект(?:а|у|ом|е|ы|ов|ам|ами|ах)?\b\s+(?P<names>[«\"“][^»\"”\r\n]{2,80}[»\"”](?:\s*(?:,|и|/|или)\s*[«\"“][^»\"”\r\n]{2,80}[»\"”])*))re",
      Regex::kIgnoreCase);
  static const Regex quoted(UR"re([«\"“](?P<name>[^»\"”\r\n]{2,80})[»\"”])re");
  // Case matters except in the first letter, as an unquoted name is told by its capital. For
  // "проект «Альфа»" this matches the label as well, giving a second, doubtful candidate beside
  // the confident one.
  static const Regex mention(
      UR"re(\b[PpПп]роект(?:а|у|ом|е)?\s+(?:[«\"“][^»\"”\r\n]{1,120}[»\"”]|[А-ЯЁA-Z][А-ЯЁа-яёA-Za-z0-9-]{1,40}))re");
  static const int names_group = labelled.group_index("names");
  static const int name_group = quoted.group_index("name");
  labelled.for_each_at(text, (*prep.starts)(Start::ProjectLabel), [&](const Match& m) {
    const size_t base = m.start(names_group);
    quoted.for_each(m.str(names_group), [&](const Match& q) {
      _add(out, prep.tokens, base + q.start(name_group), base + q.end(name_group), "PROJECT",
           "название после явной подписи проекта", true);
      return true;
    });
    return true;
  });
  mention.for_each_at(text, (*prep.starts)(Start::ProjectMention), [&](const Match& m) {
    _add(out, prep.tokens, m.start(), m.end(), "PROJECT",
         "название проекта в тексте, нужно подтверждение", false);
    return true;
  });
}

void address_rule(const Preparation& prep, std::vector<Candidate>& out) {
  static const Regex postal(UR"re(\d{6}\s*,)re");
  for (const auto& a : prep.addresses) {
    _add(out, prep.tokens, a.start, a.end, "ADDRESS", a.reason, a.confidence == "high");
  }
  for (const Span& s : prep.address_matches) {
    // The match is anchored at the front of the span, so six digits and a comma must open the
    // address for it to count as confirmed.
    if (postal.match_at(prep.text.substr(s.first, s.second - s.first))) {
      _add(out, prep.tokens, s.first, s.second, "ADDRESS", "почтовый индекс, улица и дом", true);
    } else {
      _add(out, prep.tokens, s.first, s.second, "ADDRESS", "похоже на адрес, нужно подтверждение",
           false);
    }
  }
}

}  // namespace anonymizer
