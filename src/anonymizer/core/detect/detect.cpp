/*
 * Finds personal and business identifiers in one text and returns them as sorted hits that do not
 * overlap. Constructing a Run prepares the text: it counts digits, collects token, organization
 * and address spans, and settles the effective role and the kinds allowed. The rules then append
 * candidates to one shared list, which is tidied, resolved by priority, filtered for money amounts
 * and copied into hits. Candidates hold views into the run and the text, so both must live until
 * the hits are made. The order in which rules run matters, because it decides between candidates
 * that are otherwise equal.
 */
#include "anonymizer/core/detect/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <optional>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/candidates.hpp"
#include "anonymizer/core/detect/checksums.hpp"
#include "anonymizer/core/detect/english.hpp"
#include "anonymizer/core/detect/names_ru.hpp"
#include "anonymizer/core/detect/orgs_ru.hpp"
#include "anonymizer/core/detect/places_ru.hpp"
#include "anonymizer/core/detect/requisites_ru.hpp"
#include "anonymizer/core/detect/starts.hpp"
#include "anonymizer/core/model/normalize.hpp"

namespace anonymizer {
namespace {

struct KindBase {
  std::string_view kind;
  int base;
};

// The gaps decide which kind wins an overlap once the bonuses are added. A high OGRN (78 + 4 = 82)
// beats a low INN (80), and a labelled INN (80 + 4 + 8 = 92) beats a low CARD (90). Changing one
// number can therefore turn over several such pairs.
constexpr KindBase kBasePriority[] = {
    {"EMAIL", 100}, {"CONTRACT", 94}, {"DOC", 93},     {"CARD", 90}, {"ACCOUNT", 88},
    {"SNILS", 85},  {"PASSPORT", 84}, {"INN", 80},     {"OGRN", 78}, {"KPP", 76},
    {"BIK", 74},    {"PHONE", 70},    {"PROJECT", 64}, {"DATE", 50}, {"ADDRESS", 40},
    {"PERSON", 36}, {"ORG", 34},
};

constexpr std::string_view kNumericKinds[] = {"BIK",  "INN",   "KPP",   "CARD",
                                              "OGRN", "PHONE", "SNILS", "ACCOUNT"};

// Compared with the folded value as a whole, so entries must be written in folded form.
constexpr std::u32string_view kNameCellPlaceholders[] = {U"нд",    U"н/д",   U"nan",  U"none",
                                                         U"total", U"всего", U"итого"};

// The position of a kind code in TYPES, or TYPES.size(). Rules ask for every candidate: the
// length and the first two letters single out the one code worth comparing.
size_t kind_index(std::string_view kind) {
  // Indexed by code length, then by the first two letters: "INN" goes to row 3, cell 8 * 26 + 13 =
  // 221. A code in TYPES must have at most 8 characters and start with two capital Latin letters,
  // or the writes below leave the table. Two codes with the same length and first two letters
  // would share a cell, and the later one would hide the earlier.
  static const auto table = [] {
    std::array<std::array<uint8_t, 26 * 26>, 9> t;
    for (auto& by_letters : t)
      by_letters.fill(static_cast<uint8_t>(TYPES.size()));
    for (size_t i = 0; i < TYPES.size(); ++i)
      t[TYPES[i].size()][(TYPES[i][0] - 'A') * 26 + (TYPES[i][1] - 'A')] = static_cast<uint8_t>(i);
    return t;
  }();
  if (kind.size() < 2 || kind.size() >= table.size() || kind[0] < 'A' || kind[0] > 'Z' ||
      kind[1] < 'A' || kind[1] > 'Z') {
    return TYPES.size();
  }
  const size_t i = table[kind.size()][(kind[0] - 'A') * 26 + (kind[1] - 'A')];
  // The full comparison is still needed, since another word with the same length and first letters
  // lands in the same cell.
  return i < TYPES.size() && TYPES[i] == kind ? i : TYPES.size();
}

// The static kind code equal to `kind`, so that a candidate never points into a temporary.
std::string_view static_kind(std::string_view kind) {
  const size_t i = kind_index(kind);
  // An unknown code becomes an empty view.
  return i < TYPES.size() ? TYPES[i] : std::string_view();
}

// For each kind of TYPES: whether it is a numeric kind.
const std::array<bool, TYPES.size()>& numeric_kinds() {
  static const std::array<bool, TYPES.size()> numeric = [] {
    std::array<bool, TYPES.size()> out{};
    for (size_t i = 0; i < TYPES.size(); ++i)
      out[i] = is_numeric_kind(TYPES[i]);
    return out;
  }();
  return numeric;
}

// Only the text is folded here, so the prefix must already be in folded form.
bool folded_starts_with(std::u32string_view text, std::u32string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (fold_simple(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Near the beginning of the text the window is just shorter: for position 10 and width 24 it is
// the first 10 characters.
std::u32string_view window_before(std::u32string_view text, size_t pos, size_t width) {
  pos = std::min(pos, text.size());
  const size_t from = pos > width ? pos - width : 0;
  return text.substr(from, pos - from);
}

bool has_digit(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), is_digit);
}

bool has_ascii_letter(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), is_ascii_letter);
}

// The last match of `re` in `window`, if any.
std::optional<Span> last_match(const Regex& re, std::u32string_view window) {
  // The walk goes through every match and keeps overwriting, so the one nearest the end of the
  // window remains.
  std::optional<Span> last;
  re.for_each(window, [&](const Match& m) {
    last = Span{m.start(), m.end()};
    return true;
  });
  return last;
}

// One detection run: the preparation's findings plus the effective role and the allow rule.
class Run {
 public:
  // The text and the kind set are not copied and must outlive the run. Preparation happens in the
  // constructor body, when all members already exist, because it fills several of them.
  Run(std::u32string_view text, std::string_view role, const KindSet& mode_types,
      std::u32string_view left_label)
      : text_(text), mode_types_(mode_types), starts_(text) {
    prepare(role, left_label);
  }

  // To be called once, as it moves the list out. Rules for the same kind can find the same range
  // with the same priority, and resolution then keeps the earlier one. A contract number found
  // after "№" by two rules keeps the reason of contract_after_number_sign.
  std::vector<Candidate> candidates() {
    labelled_requisites();
    passport_fields();
    contract_after_number_sign();
    english_rules();
    header_address_or_person();
    header_latin_org();
    email();
    phone();
    card();
    account();
    snils();
    passport_number();
    inn();
    ogrn();
    kpp();
    bik();
    if (allowed("ORG")) {
      organization_rule(prep_, out_);
      organization_column_rule(prep_, out_);
    }
    if (allowed("PERSON")) {
      person_forms_rule(prep_, person_norms_, out_);
      person_rule(prep_, out_);
    }
    if (allowed("ACCOUNT")) bank_account_rule(prep_, out_);
    header_document_number();
    number_near_document_word();
    // allowed() shuts out only numeric kinds in financial and accounting units, so projects need
    // this test of their own.
    if (allowed("PROJECT") && !numeric_block_) project_rule(prep_, out_);
    if (allowed("ADDRESS")) {
      address_rule(prep_, out_);
      typed_address_rule(prep_, out_);
    }
    if (allowed("DATE")) birth_date_rule(prep_, out_);
    date();
    // Must come after all the rules and before resolution, so that overlaps are judged on the
    // final ranges.
    tidy();
    return std::move(out_);
  }

  // In a "purpose" unit, hits of numeric kinds lying wholly inside a money amount are dropped.
  std::vector<Candidate> purpose_filter(std::vector<Candidate> accepted) {
    // Runs on resolved candidates, so a dropped hit does not bring back one it had already beaten.
    // In "1234567894 руб." the digits pass the ИНН test, but they lie inside the amount and are
    // removed.
    if (role_ != "purpose") return accepted;
    std::erase_if(accepted, [&](const Candidate& c) {
      return is_numeric_kind(c.entity_type) && inside_amount(c.start, c.end);
    });
    return accepted;
  }

 private:
  void prepare(std::string_view role, std::u32string_view left_label) {
    prep_.text = text_;
    // Points at a member of this very run, so a copied run would still refer to the index of the
    // first one.
    prep_.starts = &starts_;
    // One pass gathers the figures by which the rules skip their patterns. "12-345" has 5 digits
    // and a longest run of 3.
    size_t run = 0;
    for (char32_t c : text_) {
      if (is_digit(c)) {
        ++digits_;
        longest_run_ = std::max(longest_run_, ++run);
      } else {
        run = 0;
        has_at_ = has_at_ || c == U'@';
        has_number_sign_ = has_number_sign_ || c == U'№';
      }
    }
    prep_.tokens = token_spans(text_);
    prep_.organizations = organization_spans(text_, starts_);
    // The recall rules' organizations and addresses go with the others: reported by the same
    // rules and kept away from persons alike.
    for (const Span& s : more_legal_form_spans(text_, starts_))
      prep_.organizations.push_back(s);
    prep_.addresses = address_spans(text_, &starts_);
    prep_.typed_addresses = typed_address_spans(text_, starts_);
    // Every address pattern needs a house number and a street.
    if (digits_ > 0 && starts_.has(Start::Street)) {
      ADDRESS_RE().for_each_at(text_, starts_(Start::Address), [&](const Match& m) {
        prep_.address_matches.emplace_back(m.start(), m.end());
        return true;
      });
    }
    // Taken only now, when the organizations of both sources are in the list. The spans here may
    // overlap and are not in order; the index built below sorts its own copy.
    prep_.shields = prep_.organizations;
    for (const auto& a : prep_.addresses)
      prep_.shields.emplace_back(a.start, a.end);
    for (const auto& a : prep_.typed_addresses)
      prep_.shields.emplace_back(a.start, a.end);
    prep_.shields.insert(prep_.shields.end(), prep_.address_matches.begin(),
                         prep_.address_matches.end());
    prep_.shield_index = SpanIndex(prep_.shields);

    static const Regex whole_inn(UR"re(\s*инн\s*:?\s*\d{10,12}\s*)re", Regex::kIgnoreCase);
    left_label_has_inn_ = fold(left_label).find(U"инн") != std::u32string::npos;
    // The role is copied because it may be replaced below, and the views in prep_.role and
    // id_kind_ are taken from this copy.
    role_ = std::string(role);
    // The whole-value pattern needs a run of ten to twelve digits.
    if ((role_ == "purpose" || role_ == "unknown") && longest_run_ >= 10 &&
        whole_inn.full_match(text_)) {
      role_ = "id:INN";
    }
    // A label to the left that mentions ИНН settles an unknown role only; any other role is kept.
    if (role_ == "unknown" && left_label_has_inn_) role_ = "id:INN";
    prep_.role = role_;
    numeric_block_ = role_ == "financial" || role_ == "accounting";
    // A view into role_, so role_ must not change after this line.
    if (role_.starts_with("id:")) id_kind_ = std::string_view(role_).substr(3);
    // Rules ask often; the answers are fixed once the role is.
    const auto& numeric = numeric_kinds();
    const size_t id = kind_index(id_kind_);
    const bool numeric_id = id < TYPES.size() && numeric[id];
    for (const std::string& kind : mode_types_) {
      const size_t i = kind_index(kind);
      if (i == TYPES.size()) continue;
      // Non-numeric kinds stay allowed in every role. With the role "id:INN" the KPP kind is shut
      // out and INN stays; with "id:PERSON" no numeric kind is shut out, because the column's own
      // kind is not numeric. Financial and accounting units lose all numeric kinds.
      allowed_[i] = !(numeric[i] && (numeric_block_ || (numeric_id && i != id)));
    }
  }

  bool allowed(std::string_view kind) const {
    const size_t i = kind_index(kind);
    return i < TYPES.size() && allowed_[i];
  }

  bool role_is_id(std::string_view kind) const { return id_kind_ == kind; }

  void add(size_t start, size_t end, std::string_view kind, std::string_view reason, bool high,
           bool requisite = false) {
    _add(out_, prep_.tokens, start, end, kind, reason, high, requisite);
  }

  // The money amounts of the whole text, found once and only when a rule needs them.
  const std::vector<Span>& amounts() {
    // The optional tells "not searched yet" from "searched and found none", so a text without
    // amounts is not searched again.
    if (!amounts_) {
      amounts_.emplace();
      AMOUNT_RE().for_each_at(text_, starts_(Start::Amount), [&](const Match& m) {
        amounts_->emplace_back(m.start(), m.end());
        return true;
      });
    }
    return *amounts_;
  }

  bool inside_amount(size_t start, size_t end) {
    const auto& spans = amounts();
    // Amount matches are disjoint and ascending: only the last one starting at or before
    // `start` can contain the range.
    auto it = std::upper_bound(spans.begin(), spans.end(), start,
                               [](size_t s, const Span& a) { return s < a.first; });
    if (it == spans.begin()) return false;
    --it;
    // The range must lie wholly inside the amount. "8 900 123 45 67" begins with the amount "8 900
    // 123" but runs past it, so it can still be a phone.
    return it->first <= start && end <= it->second;
  }

  // The pattern is anchored at the end of the window, so the financial word must stand right
  // before the number, with at most a colon, an equals sign or "составляет" between them.
  bool financial_prefix_before(size_t start) const {
    return FINANCIAL_PREFIX_RE().search(window_before(text_, start, 50)).has_value();
  }

  // White space at either end never belongs to a value (a name with initials would take the
  // line break after it), nor does a form of address before a person.
  void tidy() {
    for (Candidate& c : out_) {
      while (c.start < c.end && is_space(text_[c.start]))
        ++c.start;
      while (c.end > c.start && is_space(text_[c.end - 1]))
        --c.end;
      if (c.entity_type == "PERSON") {
        // Comes after the trimming, so that the form of address is looked for at the first visible
        // character.
        c.start += address_form_length(text_.substr(c.start, c.end - c.start));
      }
    }
    for (Candidate& c : out_) {
      if (c.entity_type == "ORG")
        c.end = c.start + org_line_length(text_.substr(c.start, c.end - c.start));
    }
    // A name never runs over a line break: two capitalised words on two lines are the end of
    // one line and the start of the next (a company's name, then its director's).
    std::erase_if(out_, [&](const Candidate& c) {
      // The steps above may have eaten the whole range; such candidates end here and never reach
      // resolution.
      if (c.end <= c.start) return true;
      if (c.entity_type != "PERSON") return false;
      const std::u32string_view s = text_.substr(c.start, c.end - c.start);
      // A person candidate with a line break inside is dropped whole, not cut at the break.
      return s.find_first_of(U"\n\r") != std::u32string_view::npos;
    });
  }

  // ИНН, КПП, ОГРН(ИП) and БИК right after their label; check digits are not tested.
  void labelled_requisites() {
    // The shortest value wanted, a КПП or БИК, has 9 digits in a row.
    if (numeric_block_ || longest_run_ < 9) return;
    // The lookahead makes the pattern take a whole run of digits: a run of 16 gives no match
    // instead of its first 15 digits. The length test below then picks the lengths that fit the
    // label.
    static const Regex re(
        UR"re((?<![\w])(?P<label>ИНН|КПП|ОГРНИП|ОГРН|БИК)\s*:?\s*(?P<value>\d{9,15})(?!\d))re",
        Regex::kIgnoreCase);
    static const int label = re.group_index("label");
    static const int value = re.group_index("value");
    re.for_each_at(text_, starts_(Start::RequisiteLabel), [&](const Match& m) {
      const std::u32string_view l = m.str(label);
      const size_t n = m.end(value) - m.start(value);
      std::string_view kind;
      bool length_ok = false;
      // Covers both ОГРН and ОГРНИП. The pattern admits five labels, so whatever passes the first
      // three tests is БИК.
      if (folded_starts_with(l, U"огрн")) {
        kind = "OGRN";
        length_ok = n == 13 || n == 15;
      } else if (folded_starts_with(l, U"инн")) {
        kind = "INN";
        length_ok = n == 10 || n == 12;
      } else if (folded_starts_with(l, U"кпп")) {
        kind = "KPP";
        length_ok = n == 9;
      } else {
        kind = "BIK";
        length_ok = n == 9;
      }
      // Asks the mode's own kinds and not allowed(), so an explicit label counts in a column of
      // another numeric kind: "КПП" with nine digits is reported even when the role is "id:INN".
      if (length_ok && mode_types_.contains(kind)) {
        // The span holds the value without its label. The last argument adds 8, which lifts a
        // labelled БИК to 74 + 4 + 8 = 86, above an unlabelled СНИЛС at 85.
        add(m.start(value), m.end(value), kind, "явная подпись реквизита", true, true);
      }
      return true;
    });
  }

  // Issuer, dates, subdivision code and place of birth after their field labels.
  void passport_fields() {
    if (!allowed("PASSPORT")) return;
    // A value ends at a separator, a line break or the white space before the next field label.
    // The lookahead leaves that label out of the stop match.
    static const Regex stop(
        UR"re([,;\r\n]|\s+(?=(?:адрес|дата\s+(?:рождения|выдачи)|код\s+подразделения|инн|кпп|телефон|паспорт|снилс)\b))re",
        Regex::kIgnoreCase);
    static const Regex labels(
        UR"re(\b(?P<label>кем\s+выдан|выдан(?:а|о)?|дата\s+выдачи|код\s+подразделения|место\s+рождения|дата\s+рождения)\s*:?\s*)re",
        Regex::kIgnoreCase);
    static const Regex passport_before(UR"re(паспорт|серия\s*\d{2})re", Regex::kIgnoreCase);
    static const Regex code(UR"re(\d{3}[-\s]?\d{3}\b)re");
    static const Regex date(UR"re(\d{2}[./]\d{2}[./]\d{4}\b)re");
    static const Regex issuer(
        UR"re(\b(?:омвд|увм|уфмс|мвд|фмс|отдел\w*|управлен\w*|issued\s+by)\b)re",
        Regex::kIgnoreCase);
    static const int label_group = labels.group_index("label");

    // The first `width` characters of the tail, cut before the first stop match inside them.
    auto cut_value = [&](size_t from, size_t width) {
      std::u32string_view v = text_.substr(from, std::min(width, text_.size() - from));
      if (auto s = stop.search(v)) v = v.substr(0, s->start());
      return v;
    };
    labels.for_each_at(text_, starts_(Start::PassportLabel), [&](const Match& m) {
      const std::u32string label = fold(m.str(label_group));
      const bool issued = label.starts_with(U"выдан") || label.starts_with(U"кем выдан");
      if (issued) {
        // "Выдан" is an ordinary word, so it needs further evidence: a passport column, a colon
        // after the label, or a passport word or series within the 160 characters before it. The
        // other labels need none of this.
        const bool used = role_is_id("PASSPORT") ||
                          m.str().find(U':') != std::u32string_view::npos ||
                          passport_before.search(window_before(text_, m.start(), 160));
        if (!used) return true;
      }
      const size_t from = m.end();
      // Both value patterns are at most 10 characters long and look one character further
      // (for \b), so a short piece of the tail matches exactly as the whole text would.
      const std::u32string_view head =
          text_.substr(from, std::min<size_t>(32, text_.size() - from));
      std::u32string_view value;
      if (label == U"код подразделения") {
        // Without a well-formed code the value stays empty and the length test below drops it.
        if (auto c = code.match_at(head)) value = c->str();
      } else if (label.starts_with(U"дата ")) {
        if (auto d = date.match_at(head)) {
          value = d->str();
        } else {
          // A date written some other way, such as with the month in words, is taken up to the
          // next stop, within 80 characters.
          value = strip_trailing(cut_value(from, 80));
        }
      } else {
        value = cut_value(from, 160);
        // The text after an issuing label must also name an issuing body. "Выдан: Иванову" passes
        // the colon test but is given up here.
        if (issued && !issuer.search(value)) return true;
        value = strip_trailing(value);
      }
      if (value.size() >= 4) {
        // The value is always a prefix of the tail, since only its end was cut, so its length
        // gives the end of the span.
        add(from, from + value.size(), "PASSPORT", "личные сведения в паспортных реквизитах", true);
      }
      return true;
    });
  }

  // A number after №, N or No when the nearest document word before it is a contract.
  void contract_after_number_sign() {
    if (!allowed("CONTRACT") || digits_ == 0) return;
    static const Regex re(UR"re((?<![\w])(?:№|N|No\.?)[ \t]*[0-9][0-9A-Za-zА-Яа-яЁё/\-]{0,30})re",
                          Regex::kIgnoreCase);
    static const Regex words(
        UR"re(договор|контракт|contract|agreement|invoice|document|счет|счёт|акт|накладн)re",
        Regex::kIgnoreCase);
    re.for_each_at(text_, starts_(Start::NumberSign), [&](const Match& m) {
      const std::u32string_view window = window_before(text_, m.start(), 100);
      // The nearest word decides. In "Договор от 1 мая, счет № 15" the last word found is "счет",
      // so no contract is added here.
      const auto last = last_match(words, window);
      if (!last) return true;
      const std::u32string_view word = window.substr(last->first, last->second - last->first);
      if (folded_starts_with(word, U"договор") || folded_starts_with(word, U"контракт") ||
          folded_starts_with(word, U"contract") || folded_starts_with(word, U"agreement")) {
        add(m.start(), m.end(), "CONTRACT", "номер договора, включая N и No", true);
      }
      return true;
    });
  }

  // The English-language candidates.
  void english_rules() {
    static constexpr std::string_view kEnglishKinds[] = {
        "ORG", "PERSON", "PHONE", "PASSPORT", "ACCOUNT", "BIK", "CONTRACT", "DOC", "ADDRESS"};
    if (std::none_of(std::begin(kEnglishKinds), std::end(kEnglishKinds),
                     [&](std::string_view k) { return allowed(k); })) {
      return;
    }
    // Kept in a member because the candidates hold views of the reasons stored in it. It is filled
    // completely before the loop, so no later growth moves those strings.
    english_ = english::spans(text_, role_, prep_.shields, &starts_);
    for (const auto& c : english_) {
      if (!allowed(c.kind)) continue;
      if (c.kind == "PHONE" && financial_prefix_before(c.start)) continue;
      // The kind is replaced by its static code, while the reason stays a view into english_.
      add(c.start, c.end, static_kind(c.kind), c.reason, c.confidence == "high");
    }
  }

  // The whole value of an address or person column.
  void header_address_or_person() {
    const bool person = role_is_id("PERSON");
    if (!(person || role_is_id("ADDRESS"))) return;
    const std::string_view kind = person ? "PERSON" : "ADDRESS";
    if (!allowed(kind)) return;
    // One to five words of letters, full stops, apostrophes and hyphens: "Иванов И.И." fits, and a
    // value with a digit does not.
    static const Regex person_value(
        UR"re([A-Za-zА-Яа-яЁё.'’\-]+(?:\s+[A-Za-zА-Яа-яЁё.'’\-]+){0,4})re");
    const Trimmed t = trimmed_value(text_);
    if (person) {
      // A summary row's "Итого" is no name.
      if (!person_value.full_match(t.value) || has_person_non_name(t.value) ||
          !_name_cell(t.value)) {
        return;
      }
    } else if (t.value.size() < 8 || !has_digit(t.value)) {
      return;
    }
    const size_t end = t.start + t.value.size();
    // A company inside a person or address column is left to the organization rule.
    if (_covered(t.start, end, prep_.organizations)) return;
    add(t.start, end, kind, "тип данных указан в заголовке", true);
  }

  // A Latin name in a column of organizations.
  void header_latin_org() {
    if (!role_is_id("ORG") || !allowed("ORG")) return;
    const Trimmed t = trimmed_value(text_);
    // One Latin letter is enough; placeholders and plain numbers are turned down by _name_cell.
    if (!has_ascii_letter(t.value) || !_name_cell(t.value)) return;
    add(t.start, t.start + t.value.size(), "ORG", "организация по английскому заголовку", true);
  }

  void email() {
    if (!allowed("EMAIL") || !has_at_) return;
    static const Regex re(UR"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re");
    re.for_each(text_, [&](const Match& m) {
      add(m.start(), m.end(), "EMAIL", "адрес электронной почты", true);
      return true;
    });
  }

  void phone() {
    // The shortest form has 10 digits: three in brackets, then three, two and two.
    if (!allowed("PHONE") || digits_ < 10) return;
    static const Regex re(
        UR"re((?<!\d)(?:(?:\+7|8)[\s\-]?\(?\d{3}\)?[\s\-]?\d{3}[\s\-]?\d{2}[\s\-]?\d{2}|\(\d{3,5}\)\s*\d{3}[\s\-]\d{2}[\s\-]\d{2})(?!\d))re");
    re.for_each_at(text_, starts_(Start::Phone), [&](const Match& m) {
      // Digits shaped like a phone may be money: "89001234567 руб." lies wholly inside an amount
      // and is skipped, as is a number right after a word such as "выручка".
      if (inside_amount(m.start(), m.end()) || financial_prefix_before(m.start())) return true;
      add(m.start(), m.end(), "PHONE", "телефон", true);
      return true;
    });
  }

  void card() {
    if (!allowed("CARD") || digits_ < 16) return;
    static const Regex re(UR"re(\b(?:\d{4}[\s\-]?){3}\d{4}\b)re");
    re.for_each_at(text_, starts_(Start::CardRun), [&](const Match& m) {
      // The separators are removed first, because luhn_valid lets spaces through but not hyphens.
      // A failed test drops the number even in a card column.
      if (!luhn_valid(digits_only(m.str()))) return true;
      if (role_is_id("CARD") || _label_near(text_, m.start(), {U"карта"})) {
        add(m.start(), m.end(), "CARD", "номер карты и контрольное число", true);
      } else {
        add(m.start(), m.end(), "CARD", "похоже на номер карты, без подписи колонки", false);
      }
      return true;
    });
  }

  void account() {
    if (!allowed("ACCOUNT") || longest_run_ < 20) return;
    static const Regex re(UR"re(\b\d{20}\b)re");
    re.for_each_at(text_, starts_(Start::AccountRun), [&](const Match& m) {
      // A label or a column role decides only the confidence here; 20 digits alone still give a
      // low candidate.
      if (role_is_id("ACCOUNT") || _label_near(text_, m.start(), {U"р/с", U"расчетный"})) {
        add(m.start(), m.end(), "ACCOUNT", "расчётный счёт по заголовку или подписи", true);
      } else {
        add(m.start(), m.end(), "ACCOUNT", "20 цифр без подписи колонки", false);
      }
      return true;
    });
  }

  void snils() {
    if (!allowed("SNILS") || digits_ < 11) return;
    static const Regex re(UR"re(\b\d{3}[\s\-]?\d{3}[\s\-]?\d{3}[\s\-]?\d{2}\b)re");
    re.for_each_at(text_, starts_(Start::SnilsRun), [&](const Match& m) {
      // The match goes in with its separators, which snils_valid skips by itself.
      if (!snils_valid(m.str())) return true;
      if (role_is_id("SNILS") || _label_near(text_, m.start(), {U"снилс"})) {
        add(m.start(), m.end(), "SNILS", "СНИЛС и контрольное число", true);
      } else {
        add(m.start(), m.end(), "SNILS", "похоже на СНИЛС, без подписи колонки", false);
      }
      return true;
    });
  }

  void passport_number() {
    if (!allowed("PASSPORT") || digits_ < 10) return;
    static const Regex re(UR"re(\b\d{2}\s?\d{2}\s*№?\s*\d{6}\b)re");
    static const Regex series(UR"re(\bсерия\s*$)re", Regex::kIgnoreCase);
    re.for_each_at(text_, starts_(Start::PassportRun), [&](const Match& m) {
      // The number has no check digit to test, so without a passport column, a label or "серия"
      // right before it nothing is added.
      if (role_is_id("PASSPORT") || _label_near(text_, m.start(), {U"паспорт"}) ||
          series.search(window_before(text_, m.start(), 16))) {
        add(m.start(), m.end(), "PASSPORT", "паспорт", true);
      }
      return true;
    });
  }

  void inn() {
    if (!allowed("INN") || longest_run_ < 10) return;
    static const Regex re(UR"re(\b\d{10}\b|\b\d{12}\b)re");
    re.for_each_at(text_, starts_(Start::InnRun), [&](const Match& m) {
      const bool valid = inn_valid(m.str());
      const bool labelled =
          role_is_id("INN") || _label_near(text_, m.start(), {U"инн"}) || left_label_has_inn_;
      // Either sign alone gives a low candidate and both give a high one. A bare 1234567894 is low
      // because its check digit fits; after "ИНН" it is high; 1234567890 is reported only with a
      // label, and then low.
      if (valid && labelled) {
        add(m.start(), m.end(), "INN", "контрольное число ИНН и подпись", true);
      } else if (labelled) {
        add(m.start(), m.end(), "INN", "колонка или подпись ИНН, контрольное число не сошлось",
            false);
      } else if (valid) {
        add(m.start(), m.end(), "INN", "контрольное число ИНН, без подписи колонки", false);
      }
      return true;
    });
  }

  void ogrn() {
    if (!allowed("OGRN") || longest_run_ < 13) return;
    static const Regex re(UR"re(\b\d{13}\b|\b\d{15}\b)re");
    re.for_each_at(text_, starts_(Start::OgrnRun), [&](const Match& m) {
      // A wrong check digit ends the matter here even with a label. A number directly after its
      // label has already been taken by labelled_requisites, which does not test check digits.
      if (!ogrn_valid(m.str())) return true;
      if (role_is_id("OGRN") || _label_near(text_, m.start(), {U"огрн"})) {
        add(m.start(), m.end(), "OGRN", "ОГРН и контрольное число", true);
      } else {
        add(m.start(), m.end(), "OGRN", "ОГРН без подписи колонки", false);
      }
      return true;
    });
  }

  void kpp() {
    // The fifth and sixth places may be capital letters, so 7 digits are enough, as in 1234AB567.
    // For the same reason the gate counts all digits and not the longest run.
    if (!allowed("KPP") || digits_ < 7) return;
    static const Regex re(UR"re(\b\d{4}[\dA-ZА-Я]{2}\d{3}\b)re");
    re.for_each_at(text_, starts_(Start::KppRun), [&](const Match& m) {
      if (role_is_id("KPP") || _label_near(text_, m.start(), {U"кпп"})) {
        add(m.start(), m.end(), "KPP", "КПП по подписи", true);
      }
      return true;
    });
  }

  void bik() {
    if (!allowed("BIK") || longest_run_ < 9) return;
    static const Regex re(UR"re(\b\d{9}\b)re");
    re.for_each_at(text_, starts_(Start::BikRun), [&](const Match& m) {
      // Nine digits carry no check digit, so only the column role or a nearby label makes them a
      // БИК.
      if (role_is_id("BIK") || _label_near(text_, m.start(), {U"бик"})) {
        add(m.start(), m.end(), "BIK", "БИК по подписи", true);
      }
      return true;
    });
  }

  // The whole value of a document or contract number column.
  void header_document_number() {
    const std::string_view kind = role_is_id("DOC")        ? "DOC"
                                  : role_is_id("CONTRACT") ? "CONTRACT"
                                                           : "";
    if (kind.empty() || !allowed(kind)) return;
    static const Regex re(UR"re((?:№\s*)?[0-9A-Za-zА-Яа-яЁё][0-9A-Za-zА-Яа-яЁё/\-]{0,30})re");
    const Trimmed t = trimmed_value(text_);
    // The trimmed value must match as a whole: a cell with a second word beside the number gives
    // nothing.
    if (!re.full_match(t.value)) return;
    add(t.start, t.start + t.value.size(), kind, "номер по заголовку колонки", true);
  }

  // A number after "№" with a document word shortly before it.
  void number_near_document_word() {
    static const Regex re(UR"re(№\s*[0-9A-Za-zА-Яа-яЁё][0-9A-Za-zА-Яа-яЁё\/\-]{0,30})re");
    static const Regex words(UR"re(договор|контракт|счет|счёт|акт|накладн)re", Regex::kIgnoreCase);
    if ((!allowed("CONTRACT") && !allowed("DOC")) || !has_number_sign_) return;
    re.for_each_at(text_, starts_(Start::Sign), [&](const Match& m) {
      const std::u32string_view window = window_before(text_, m.start(), 40);
      const auto last = last_match(words, window);
      if (!last) return true;
      const std::u32string_view word = window.substr(last->first, last->second - last->first);
      // The word list is shared with contracts, and what is not a contract word (счет, акт,
      // накладная) makes the number a DOC.
      const std::string_view kind =
          folded_starts_with(word, U"договор") || folded_starts_with(word, U"контракт") ? "CONTRACT"
                                                                                        : "DOC";
      if (allowed(kind)) add(m.start(), m.end(), kind, "номер рядом с названием документа", true);
      return true;
    });
  }

  void date() {
    if (!allowed("DATE") || longest_run_ < 4) return;
    static const Regex re(UR"re(\b\d{2}\.\d{2}\.\d{4}\b)re");
    re.for_each_at(text_, starts_(Start::DateRun), [&](const Match& m) {
      // Always low, so its priority is the bare 50. A date that passport_fields has taken as a
      // high PASSPORT (84 + 4 = 88) wins over it.
      add(m.start(), m.end(), "DATE", "дата, по умолчанию без замены", false);
      return true;
    });
  }

  std::u32string_view text_;
  const KindSet& mode_types_;
  std::string role_;
  std::string_view id_kind_;
  bool numeric_block_ = false;
  bool left_label_has_inn_ = false;
  // What the identifier patterns need at the least; a text without it cannot match them, so
  // they are not run.
  size_t digits_ = 0;
  size_t longest_run_ = 0;
  bool has_at_ = false;
  bool has_number_sign_ = false;
  std::array<bool, TYPES.size()> allowed_{};
  StartIndex starts_;
  Preparation prep_;
  std::optional<std::vector<Span>> amounts_;
  std::vector<english::Candidate> english_;  // owns the reasons of rule-4 candidates
  // A deque does not move its elements when it grows at the end, so pointers to norms already
  // stored stay valid.
  std::deque<std::u32string> person_norms_;  // owns the norms of the morphological rule
  std::vector<Candidate> out_;
};

// Resolution over any record with start, end and priority.
template <class T>
std::vector<T> resolve(std::vector<T> items) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Indexes are sorted and the items stay in place; the stable sort leaves full ties in the order
  // of production.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const T& x = items[a];
    const T& y = items[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.start != y.start) return x.start < y.start;
    return x.end - x.start > y.end - y.start;
  });
  // Accepted non-empty ranges are disjoint, so the one with the greatest start before a
  // candidate's end is the only one that can overlap it. Empty ones are rare: checked apart.
  std::map<size_t, size_t> taken;
  std::vector<Span> taken_empty;
  std::vector<size_t> accepted;
  for (size_t i : order) {
    const size_t s = items[i].start;
    const size_t e = items[i].end;
    // With [10, 20) taken, [15, 30) finds it as the last range starting before 30, and 20 > 15
    // rejects the candidate. [20, 25) finds the same range, but 20 > 20 is false, so ranges that
    // touch are both kept.
    auto it = taken.lower_bound(e);
    if (it != taken.begin() && std::prev(it)->second > s) continue;
    // The map does not hold empty ranges, so a non-empty candidate is tested separately against
    // those strictly inside it.
    if (e > s && _covered(s, e, taken_empty)) continue;
    accepted.push_back(i);
    if (e > s) {
      taken.emplace(s, e);
    } else {
      taken_empty.emplace_back(s, e);
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [&](size_t a, size_t b) { return items[a].start < items[b].start; });
  std::vector<T> out;
  out.reserve(accepted.size());
  for (size_t i : accepted)
    out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

// Three forms: thousands in groups ("1 250 000,50"), a number with two decimals ("1250.00"), and a
// whole number followed by roubles ("500 руб."). The lookarounds of the second form keep dates
// out: in "01.02.2020" the part "01.02" is followed by a full stop and is refused.
const Regex& AMOUNT_RE() {
  static const Regex re(
      UR"re(\d{1,3}(?:[ \x{00A0}]\d{3})+(?:[.,]\d{1,2})?|(?<![\d.,])\d+[.,]\d{2}(?![\d.,])(?:\s*(?:руб(?:\.|лей|ля)?|₽))?|\d+\s*(?:руб(?:\.|лей|ля)?|₽))re",
      Regex::kIgnoreCase);
  return re;
}

const Regex& FINANCIAL_PREFIX_RE() {
  static const Regex re(
      UR"re((?:выручк\w*|сумм\w*|стоимост\w*|расход\w*|доход\w*|прибыл\w*|остат\w*|сальдо|оборот\w*|дебет\w*|кредит\w*|ндс|фот|revenue|amount|expense|income|profit|balance|total|vat|price|cost)\s*(?::|=|составляет)?\s*$)re",
      Regex::kIgnoreCase);
  return re;
}

int hit_priority(std::string_view kind, bool high, bool requisite) {
  static const auto bases = [] {
    // The extra last slot serves unknown kinds, for which kind_index returns TYPES.size().
    std::array<int, TYPES.size() + 1> b{};
    for (const auto& k : kBasePriority)
      b[kind_index(k.kind)] = k.base;
    // A kind listed above but absent from TYPES would have written its base into this slot, so it
    // is reset after the loop.
    b[TYPES.size()] = 0;
    return b;
  }();
  return bases[kind_index(kind)] + (high ? 4 : 0) + (requisite ? 8 : 0);
}

bool is_numeric_kind(std::string_view kind) {
  return std::find(std::begin(kNumericKinds), std::end(kNumericKinds), kind) !=
         std::end(kNumericKinds);
}

bool _label_near(std::u32string_view text, size_t pos,
                 std::initializer_list<std::u32string_view> words) {
  std::u32string window = fold(window_before(text, pos, 24));
  // A label before a comma or semicolon belongs to an earlier value: in "ИНН 1234567894,
  // 123456789" it does not reach the second number.
  const size_t cut = window.find_last_of(U",;");
  const std::u32string_view tail = cut == std::u32string::npos
                                       ? std::u32string_view(window)
                                       : std::u32string_view(window).substr(cut + 1);
  return std::any_of(words.begin(), words.end(), [&](std::u32string_view w) {
    return tail.find(w) != std::u32string_view::npos;
  });
}

bool _name_cell(std::u32string_view value) {
  // Digits mixed with spaces, signs and dashes, such as "1 250,00" or "12-34", are not a name.
  static const Regex numeric(UR"re(^[\d\s\x{00A0}.,%+\-–—/]+$)re");
  if (value.size() < 2) return false;
  const std::u32string folded = fold(value);
  for (std::u32string_view p : kNameCellPlaceholders) {
    if (folded == p) return false;
  }
  return !numeric.search(value);
}

std::u32string_view strip_trailing(std::u32string_view value) {
  while (!value.empty() && (value.back() == U' ' || value.back() == U',' || value.back() == U'.' ||
                            value.back() == U';')) {
    value.remove_suffix(1);
  }
  return value;
}

Trimmed trimmed_value(std::u32string_view text) {
  const std::u32string_view value = trim(text);
  // The value begins with a visible character and only white space precedes it, so the first
  // occurrence is the right one. A blank text gives an empty value at 0.
  const size_t at = text.find(value);
  return {value, at == std::u32string_view::npos ? 0 : at};
}

// Each entry of max_end_ is the greatest end among the spans up to that place in start order.
// Spans [0, 50) and [10, 12) give 50 and 50, so a question about [30, 40) finds the long span
// although the last one to start ends at 12.
SpanIndex::SpanIndex(std::vector<Span> spans) : by_start_(std::move(spans)) {
  std::sort(by_start_.begin(), by_start_.end());
  max_end_.reserve(by_start_.size());
  size_t most = 0;
  for (const Span& s : by_start_)
    max_end_.push_back(most = std::max(most, s.second));
}

bool SpanIndex::overlaps(size_t start, size_t end) const {
  // The spans starting before `end`; one of them overlaps when the greatest end passes `start`.
  const auto k = std::lower_bound(by_start_.begin(), by_start_.end(), end,
                                  [](const Span& s, size_t e) { return s.first < e; }) -
                 by_start_.begin();
  return k > 0 && max_end_[static_cast<size_t>(k) - 1] > start;
}

bool _covered(size_t start, size_t end, const std::vector<Span>& spans) {
  // Ranges are half-open, hence the strict comparisons: [0, 5) and [5, 9) do not overlap.
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return start < s.second && s.first < end; });
}

void _add(std::vector<Candidate>& out, const std::vector<Span>& token_spans, size_t start,
          size_t end, std::string_view kind, std::string_view reason, bool high, bool requisite) {
  if (end <= start) return;
  // Token spans are ascending and disjoint: only the first ending after `start` can overlap.
  const auto token = std::upper_bound(token_spans.begin(), token_spans.end(), start,
                                      [](size_t s, const Span& t) { return s < t.second; });
  // A candidate that meets a token is dropped whole, not shortened to the part outside it.
  if (token != token_spans.end() && token->first < end) return;
  out.push_back({start, end, kind, reason, high, hit_priority(kind, high, requisite), nullptr});
}

std::vector<Hit> _resolve(std::vector<Hit> hits) {
  return resolve(std::move(hits));
}

std::vector<Candidate> _resolve(std::vector<Candidate> candidates) {
  return resolve(std::move(candidates));
}

// Copies everything the candidate only points at, so the hit no longer depends on the run or the
// text.
Hit make_hit(std::u32string_view text, const Candidate& c) {
  Hit h;
  h.start = c.start;
  h.end = c.end;
  h.surface = std::u32string(text.substr(c.start, c.end - c.start));
  h.entity_type = std::string(c.entity_type);
  h.reason = std::string(c.reason);
  h.confidence = c.high ? "high" : "low";
  h.priority = c.priority;
  if (c.norm) h.norm = *c.norm;
  return h;
}

std::vector<Span> token_spans(std::u32string_view text) {
  std::vector<Span> spans;
  // Text without an opening bracket is spared the pattern search.
  if (text.find(U'[') == std::u32string_view::npos) return spans;
  token_regex().for_each(text, [&](const Match& m) {
    spans.emplace_back(m.start(), m.end());
    return true;
  });
  return spans;
}

// Surrogates and values above U+10FFFF are not valid characters, so they are replaced before
// matching. Each gives way to exactly one character, so offsets found in the result hold for the
// input as well. The result views either the input or the buffer, and both must outlive it.
std::u32string_view matchable(std::u32string_view text, std::u32string& buffer) {
  auto invalid = [](char32_t c) { return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF; };
  if (std::none_of(text.begin(), text.end(), invalid)) return text;
  buffer.assign(text);
  std::replace_if(buffer.begin(), buffer.end(), invalid, U'\uFFFD');
  return buffer;
}

std::vector<Hit> detect_text(std::u32string_view text, std::string_view role,
                             const KindSet& mode_types, std::u32string_view left_label) {
  if (trim(text).empty()) return {};
  // Declared before the run so that they are destroyed after it, because the run may hold a view
  // into them.
  std::u32string text_buffer;
  std::u32string label_buffer;
  Run run(matchable(text, text_buffer), role, mode_types, matchable(left_label, label_buffer));
  // The overlaps are settled first and the amounts filtered afterwards. The run has to stay alive
  // until the loop below ends, since reasons and norms may belong to it.
  std::vector<Candidate> accepted = run.purpose_filter(_resolve(run.candidates()));
  std::vector<Hit> hits;
  hits.reserve(accepted.size());
  for (const auto& c : accepted)
    hits.push_back(make_hit(text, c));
  return hits;
}

}  // namespace anonymizer
