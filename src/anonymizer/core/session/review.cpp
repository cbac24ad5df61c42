// Session review edits: selection, kinds, links, exclusion rules, fragments marked by hand, and
// the summary the review shows before building.
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"
#include "anonymizer/core/formats/text/textio.hpp"
#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/session/session.hpp"

namespace anonymizer {

namespace {

// Applies the user's review edits to the session's findings and counts what a build would replace.
// Edits address findings by id, text or page area, and those that change findings end in
// assign_tokens, so that tokens follow the current selection, kinds and groups. Exclusion rules
// are kept in a shared vault entry, changed under a lock of its own and then applied to the
// findings by norm. The counts only read: financial cells are numbered once, and the selected ones
// are then counted from the findings that lie in them.
constexpr const char* kChoosePage = "Выберите страницу PDF или изображения";

// A pattern that finds the fragment's words with any white space between them, in any case.
std::u32string fragment_pattern(std::u32string_view fragment) {
  std::u32string pattern;
  for (size_t i = 0; i < fragment.size();) {
    while (i < fragment.size() && is_space(fragment[i]))
      ++i;
    size_t j = i;
    while (j < fragment.size() && !is_space(fragment[j]))
      ++j;
    // Reached when only white space was left at the end. A blank fragment gives an empty pattern,
    // which add_manual rules out beforehand.
    if (j == i) break;
    // Added before every word but the first, so outer spaces have no effect: " Иванов   И. "
    // becomes "Иванов\s+И\.".
    if (!pattern.empty()) pattern += U"\\s+";
    // Escaped so that a dot or bracket in the user's text matches only itself.
    pattern += Regex::escape(fragment.substr(i, j - i));
    i = j;
  }
  return pattern;
}

// Cells of financial columns: workbook cells and table units whose column role is "financial".
template <class Visit>
void for_each_financial_cell(const Source& source, Visit&& visit) {
  // A source is walked in one form only: the workbook first, then the table, then the XLS units. A
  // source with none of these visits nothing.
  if (source.book) {
    for (const Cell& c : source.book->cells) {
      if (c.role == "financial") visit(c.sheet, c.ref, c.text);
    }
  } else if (source.table || source.xls) {
    for (const TextUnit& u : source.table ? source.table->units : source.xls->units) {
      if (u.role == "financial") visit(u.sheet, u.ref, u.text);
    }
  }
}

}  // namespace

// Returns an empty string for a usable region, else the message to show. add_region reads the four
// numbers without further tests and relies on this.
std::string _region_refusal(const Json& region) {
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  double v[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!region.is_object() || !region.contains(kKeys[i]) || !region.at(kKeys[i]).is_number()) {
      return "Неверная область";
    }
    v[i] = region.at(kKeys[i]).get<double>();
  }
  // The values are shares of the page. With x = 0.7, a width of 0.300005 ends at 1.000005 and
  // passes, while 0.31 ends at 1.01 and is refused; a zero width or height is refused too.
  const auto [x, y, width, height] = v;
  // A little slack past the edge absorbs rounding of rectangles drawn up to the border.
  const bool inside = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) &&
                      std::isfinite(height) && x >= 0 && y >= 0 && width > 0 && height > 0 &&
                      x + width <= 1.00001 && y + height <= 1.00001;
  return inside ? std::string() : "Область должна находиться внутри страницы";
}

// The choice spreads to every finding of the same kind and norm, so equal values are replaced or
// kept together. An unknown id changes nothing.
void Session::set_selected(const std::string& id, bool selected) {
  const Finding* chosen = nullptr;
  for (const Finding& f : findings) {
    if (f.id == id) chosen = &f;
  }
  if (!chosen) return;
  const std::string kind = chosen->entity_type;
  const std::u32string norm = chosen->norm;
  _note_choice(*chosen, selected);
  for (Finding& f : findings) {
    if (f.entity_type == kind && f.norm == norm) f.selected = selected;
  }
  assign_tokens();
}

void Session::set_type(const std::string& id, const std::string& kind) {
  set_type(std::vector<std::string>{id}, kind);
}

// Unlike set_selected, this changes only the findings named. The kind is checked before the first
// change, so a refusal leaves them all as they were.
void Session::set_type(const std::vector<std::string>& ids, const std::string& kind) {
  if (!is_type(kind)) throw AnonymizerError("Неизвестный тип", errc::kType);
  const std::set<std::string> wanted(ids.begin(), ids.end());
  bool changed = false;
  for (Finding& f : findings) {
    if (!wanted.contains(f.id)) continue;
    f.entity_type = kind;
    // The norm is worked out again once the new kind is in place, since selection and exclusion go
    // by it.
    renorm(f);
    f.selected = true;
    changed = true;
  }
  if (changed) assign_tokens();
}

void Session::link(const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<Finding*> chosen;
  for (Finding& f : findings) {
    if (wanted.contains(f.id)) chosen.push_back(&f);
  }
  // Ids that match no finding are not counted, so two ids of which one is unknown link nothing.
  if (chosen.size() < 2) return;
  // All kinds are compared before any group is set, so a refused link leaves no half-made group.
  for (const Finding* f : chosen) {
    if (f->entity_type != chosen.front()->entity_type) {
      throw AnonymizerError("Связать можно только значения одного типа", errc::kLink);
    }
  }
  // Named after the first chosen finding in the order of findings, not in the order of the ids
  // passed in.
  const std::string group = "link-" + chosen.front()->id;
  for (Finding* f : chosen) {
    f->group = group;
    f->selected = true;
  }
  assign_tokens();
}

// Dissolves the whole group the finding belongs to, not just its own membership.
void Session::split(const std::string& id) {
  const auto chosen =
      std::find_if(findings.begin(), findings.end(), [&](const Finding& f) { return f.id == id; });
  if (chosen == findings.end()) return;
  // A copy, because the loop clears the groups, that of the chosen finding among them.
  const std::string key = group_key(*chosen);
  bool changed = false;
  for (Finding& f : findings) {
    if (f.group.empty() || f.group != key) continue;
    // A form joined by the analysis is kept apart from now on; a link made by hand just goes.
    if (f.group.starts_with(kPersonLinkPrefix)) _kept_apart.insert(f.norm);
    f.group = {};
    changed = true;
  }
  if (changed) assign_tokens();
}

void Session::suppress_selected() {
  ExclusionRules added;
  for (const Finding& f : findings) {
    if (f.selected) added.insert(f.norm);
  }
  if (added.empty()) return;
  // The call returns the full list of rules, so findings under older rules are marked again along
  // with the new ones.
  mark_excluded(change_exclusion_rules(added, {}));
}

// For showing the rules only. An empty result may mean that they could not be read, so it must not
// be the base of a list written back; change_exclusion_rules reads the entry itself.
ExclusionRules Session::exclusion_rules() {
  try {
    return _suppressions();
  } catch (const std::exception&) {
    // Unreadable rules count as none: the user can still add and remove rules.
    return {};
  }
}

namespace {

// _parse_suppressions reads this form back: a JSON array of UTF-8 strings.
Bytes rules_json(const ExclusionRules& rules) {
  Json list = Json::array();
  for (const std::u32string& rule : rules)
    list.push_back(u32_to_utf8(rule));
  return dumps(list);
}

}  // namespace

// Replaces the whole list without merging; rules missing from the argument are lost.
void Session::store_exclusion_rules(const ExclusionRules& rules) {
  store_shared(kSuppressionsAccount, rules_json(rules));
}

ExclusionRules Session::change_exclusion_rules(const ExclusionRules& added,
                                               const ExclusionRules& removed) {
  // Held from the read to the write, so that a change made by another holder of the lock in
  // between is not overwritten.
  const OperationLock lock = shared_entries_lock(root);
  ExclusionRules rules;
  try {
    rules = _parse_suppressions(vault->get(kSuppressionsAccount));
  } catch (const AnonymizerError& e) {
    // Only a missing entry counts as an empty list. Any other failure stops here, before the
    // stored rules could be replaced by just the added ones.
    if (e.code() != errc::kVaultMissing) throw;
  }
  // Added first, removed second: a rule in both sets ends up removed.
  rules.insert(added.begin(), added.end());
  for (const std::u32string& rule : removed)
    rules.erase(rule);
  vault->put(kSuppressionsAccount, rules_json(rules));
  return rules;
}

// The lock covers just the write. A change that depends on the old value must hold it from the
// read on, as change_exclusion_rules does.
void Session::store_shared(const std::string& account, const Bytes& value) {
  const OperationLock lock = shared_entries_lock(root);
  vault->put(account, value);
}

void Session::_note_choice(const Finding& finding, bool selected) {
  // Only a finding excluded by a rule has a choice worth noting: selecting it goes against the
  // rule, and deselecting it takes that back.
  if (finding.reason != kExcludedReason) return;
  if (selected) {
    _chosen_over_rules.insert({finding.entity_type, finding.norm});
  } else {
    _chosen_over_rules.erase({finding.entity_type, finding.norm});
  }
}

void Session::mark_excluded(const ExclusionRules& norms) {
  // Choices made earlier against these rules are dropped, whatever the kind, so the newly applied
  // rule wins.
  std::erase_if(_chosen_over_rules,
                [&](const auto& value) { return norms.contains(value.second); });
  for (Finding& f : findings) {
    // Rules hold norms without kinds, so one rule excludes the value under every kind.
    if (!norms.contains(f.norm)) continue;
    f.selected = false;
    f.reason = kExcludedReason;
  }
  assign_tokens();
}

// Returns the number of matches, not of findings: one match may be added in several segments.
int Session::add_manual(const std::string& file_id, const std::string& sheet,
                        const std::string& cell, const std::u32string& fragment,
                        const std::string& kind) {
  if (!is_type(kind) || trim(fragment).empty()) {
    throw AnonymizerError("Укажите текст фрагмента", errc::kManual);
  }
  const Source& source = _source(file_id);
  const Regex pattern(fragment_pattern(fragment), Regex::kIgnoreCase);
  int count = 0;
  for (const std::vector<Place>& group : _place_groups(source)) {
    std::vector<Place> kept;
    for (const Place& p : group) {
      // An empty sheet or cell sets no limit, so with both empty the whole source is searched.
      if ((sheet.empty() || p.sheet == sheet) && (cell.empty() || p.cell == cell)) {
        kept.push_back(p);
      }
    }
    if (kept.empty()) continue;
    // The search runs over the joined text, so a fragment may begin in one place and end in
    // another.
    const JoinedPlaces joined = _joined_places(kept);
    std::u32string buffer;
    // Match positions are applied to joined.text itself, so the matchable form must keep every
    // character's position. The buffer is declared outside the loop to outlive the matches.
    for (const Match& m : pattern.find_all(matchable(joined.text, buffer))) {
      const std::u32string surface = joined.text.substr(m.start(), m.end() - m.start());
      _add_fragment_segments(source, joined, m.start(), m.end(), surface, kind, true, "high");
      ++count;
    }
  }
  // No finding has been added at this point, so the refusal leaves the session unchanged.
  if (count == 0) {
    throw AnonymizerError("Фрагмент не найден. Проверьте текст и область поиска.", errc::kManual);
  }
  assign_tokens();
  return count;
}

void Session::add_region(const std::string& file_id, int page, const Json& region,
                         const std::string& kind) {
  const Source& source = _source(file_id);
  const VisualBook* book = format_of(source.kind).pages ? source.visual.get() : nullptr;
  // Pages count from zero: with three pages, 0 to 2 are accepted.
  if (!book || !is_type(kind) || page < 0 || static_cast<size_t>(page) >= book->texts.size())
    throw AnonymizerError(kChoosePage, errc::kVisualRegion);
  const std::string refusal = _region_refusal(region);
  if (!refusal.empty()) throw AnonymizerError(refusal, errc::kVisualRegion);
  const Region box{region.at("x").get<double>(), region.at("y").get<double>(),
                   region.at("width").get<double>(), region.at("height").get<double>()};

  const std::u32string identity = region_identity(file_id, page, box);
  for (Finding& f : findings) {
    // Marking the same area of the same page again selects the existing finding and adds no second
    // one; its kind stays as it was.
    if (f.origin == "region" && f.norm == identity) {
      f.selected = true;
      assign_tokens();
      return;
    }
  }
  const std::u32string& text = book->texts[static_cast<size_t>(page)];
  std::u32string surface;
  for (const VisualWord& w : book->words[static_cast<size_t>(page)]) {
    // The comparisons are strict: a word from 0.1 to 0.3 does not overlap a region that starts at
    // 0.3.
    const bool overlaps = w.x < box.x + box.width && w.x + w.width > box.x &&
                          w.y < box.y + box.height && w.y + w.height > box.y;
    // Words with an empty range or one past the end of the page text are skipped, which keeps
    // substr within bounds.
    if (!overlaps || w.start >= w.end || w.end > text.size()) continue;
    if (!surface.empty()) surface += U' ';
    surface += text.substr(w.start, w.end - w.start);
  }
  Finding f;
  f.id = _next_finding_id();
  f.entity_type = kind;
  f.surface = surface.empty() ? std::u32string(U"Область страницы") : surface;
  // The norm is the area, not the words in it, so two areas with the same text are selected and
  // excluded separately.
  f.norm = identity;
  f.file_id = source.file_id;
  f.file_name = source.name;
  f.sheet = "page-" + std::to_string(page);
  f.cell = "region-" + std::to_string(_seq);
  f.reason = "область выделена вручную";
  f.manual = true;
  f.origin = "region";
  f.region = box;
  findings.push_back(std::move(f));
  assign_tokens();
}

std::string Session::summary() {
  std::map<std::string, int, std::less<>> selected;
  int low = 0;
  for (const Finding& f : findings) {
    // Continuation segments are left out, so a fragment split over several places counts once.
    if (f.selected && !f.continuation) ++selected[f.entity_type];
    if (f.confidence == "low" && !f.selected) ++low;
  }
  const size_t numbers = numeric_change_count();
  std::string out = "Будет заменено:";
  if (selected.empty()) out += "\n0";
  // Walking the label table fixes the order of the lines.
  for (const auto& [code, label] : TYPE_LABELS) {
    const auto it = selected.find(code);
    if (it != selected.end()) {
      out += "\n" + std::string(label) + ": " + std::to_string(it->second);
    }
  }
  out += "\nФинансовые ячейки: " + std::to_string(financial_count());
  out += "\nЧисел с коэффициентом: " + std::to_string(numbers);
  out += "\nВыбрано для замены финансовых ячеек: " + std::to_string(financial_selected_count());
  out += "\nНизкая уверенность, без замены: " + std::to_string(low);
  return out;
}

// Blank cells are not counted here, while financial_mentions numbers them as well, so the two
// totals can differ.
int Session::financial_count() const {
  int count = 0;
  for (const Source& source : sources) {
    for_each_financial_cell(
        source, [&](const std::string&, const std::string&, const std::u32string& text) {
          if (!trim(text).empty()) ++count;
        });
  }
  return count;
}

int Session::financial_selected_count() const {
  return financial_selected_count(financial_mentions());
}

// Lists the findings that lie in financial cells, each as its index in findings and the number of
// its cell. The indexes hold only while findings keeps its order.
FinancialMentions Session::financial_mentions() const {
  FinancialMentions out;
  // (sheet, reference) of each financial cell -> its number, per file id.
  std::unordered_map<std::string, std::unordered_map<std::string, int>> cells;
  for (const Source& source : sources) {
    for_each_financial_cell(
        source, [&](const std::string& sheet, const std::string& ref, const std::u32string&) {
          // A cell gets the next number only when first seen: C2, C3, C2 give 0, 1, 0 and a total
          // of 2. The separator keeps sheet "S1" with reference "2" apart from sheet "S" with
          // "12".
          if (cells[source.file_id].try_emplace(sheet + '\x1f' + ref, out.cells).second)
            ++out.cells;
        });
  }
  if (cells.empty()) return out;
  std::string key;
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const auto file = cells.find(f.file_id);
    if (file == cells.end()) continue;
    key.assign(f.sheet).append(1, '\x1f').append(f.cell);
    const auto cell = file->second.find(key);
    if (cell != file->second.end()) out.mentions.emplace_back(i, cell->second);
  }
  return out;
}

int Session::financial_selected_count(const FinancialMentions& mentions) const {
  // One flag per cell, so a cell with three selected findings still counts once.
  std::vector<bool> counted(static_cast<size_t>(mentions.cells));
  int count = 0;
  for (const auto& [i, cell] : mentions.mentions) {
    // The bounds test covers a list of mentions taken before findings became shorter.
    if (i >= findings.size() || !findings[i].selected || counted[static_cast<size_t>(cell)])
      continue;
    counted[static_cast<size_t>(cell)] = true;
    ++count;
  }
  return count;
}

}  // namespace anonymizer
