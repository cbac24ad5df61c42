#include "anonymizer/core/detect/orgs_ru.hpp"

#include <algorithm>
#include <string>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/detect/lexicon.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

// The forms the common patterns already know.
constexpr std::u32string_view kCommonForms[] = {U"ПАО", U"ОАО", U"ЗАО", U"НАО",  U"ООО", U"АО",
                                                U"ИП",  U"АНО", U"НКО", U"ФГУП", U"ГУП", U"МУП"};

// The other forms of the lexicon, longest first; `plain`: only those of three letters or more,
// which may stand before a name without quotes (ПК or НП before a capital is too often no
// company).
std::u32string forms(bool plain) {
  std::vector<std::u32string_view> list;
  for (auto f : lexicon::legal_forms()) {
    if (std::find(std::begin(kCommonForms), std::end(kCommonForms), f) != std::end(kCommonForms)) {
      continue;
    }
    if (plain && f.size() < 3) continue;
    list.push_back(f);
  }
  std::stable_sort(list.begin(), list.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::u32string out;
  for (auto f : list) {
    if (!out.empty()) out += U'|';
    for (char32_t c : f)
      out += c == U' ' ? std::u32string(U"\\s+") : std::u32string(1, c);
  }
  return out;
}

// The name words of the common patterns, kept on one line.
std::u32string same_line_tail() {
  std::u32string tail = org_tail();
  const std::u32string_view any_space = U"\\s+";
  for (size_t at = tail.find(any_space); at != std::u32string::npos;
       at = tail.find(any_space, at)) {
    tail.replace(at, any_space.size(), U"[ \\t\\x{00A0}]+");
  }
  return tail;
}

const Regex& more_forms_re() {
  static const Regex re(U"(?<![\\w])(?:(?:" + forms(false) +
                        U")\\s*[«\\\"“„][^»\\\"”\\r\\n]{1,120}[»\\\"”]|(?:" + forms(true) +
                        U")[ \\t\\x{00A0}]+" + org_cap() + same_line_tail() + U")");
  return re;
}

}  // namespace

std::vector<Span> more_legal_form_spans(std::u32string_view text, StartIndex& starts) {
  std::vector<Span> spans;
  more_forms_re().for_each_at(text, starts(Start::MoreLegalForm), [&](const Match& m) {
    spans.emplace_back(m.start(), m.end());
    return true;
  });
  return spans;
}

void organization_column_rule(const Preparation& prep, std::vector<Candidate>& out) {
  if (prep.role != "id:ORG") return;
  const Trimmed t = trimmed_value(prep.text);
  if (t.value.size() > 160 || !_name_cell(t.value)) return;
  // Latin names have their own rule; a value must open with a capital, a quote or a digit.
  if (std::any_of(t.value.begin(), t.value.end(), is_ascii_letter)) return;
  // A phrase ("Оплата Вектор, май") is no name: no list separators, no stop word first.
  if (t.value.find_first_of(U",;") != std::u32string_view::npos) return;
  const size_t space = std::min(t.value.find(U' '), t.value.size());
  const std::u32string first_word = fold(t.value.substr(0, space));
  if (std::find(_ORG_STOP.begin(), _ORG_STOP.end(), first_word) != _ORG_STOP.end() ||
      std::find(STOPWORDS.begin(), STOPWORDS.end(), first_word) != STOPWORDS.end()) {
    return;
  }
  const char32_t first = t.value.front();
  const bool opens = (first >= U'А' && first <= U'Я') || first == U'Ё' || first == U'«' ||
                     first == U'"' || first == U'“' || is_ascii_digit(first);
  if (!opens) return;
  // A label beside its value ("ИНН", "Адрес", "Расчётный счёт") is no organization. Keys are
  // found inside words ("инн" in "шинный"), so only short values are taken for labels.
  const auto words = std::count(t.value.begin(), t.value.end(), U' ') + 1;
  if (words <= 2 && column_role(t.value) != "unknown") return;
  _add(out, prep.tokens, t.start, t.start + t.value.size(), "ORG",
       "организация по заголовку колонки", true);
}

}  // namespace anonymizer
