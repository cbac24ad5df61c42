// Session analysis: every place of every source through the detector, the user's earlier
// choices and exclusion rules carried over, values joined over paragraphs and repeated names
// linked across files.
#include <algorithm>
#include <map>
#include <tuple>

#include "anonymizer/core/base/parallel.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/core/session/session.hpp"

namespace anonymizer {

namespace {

constexpr const char* kFormulaSuffix =
    "; формула содержит XML-кодирование, безопасная замена недоступна";
constexpr const char* kMultiLineReason = "сущность на нескольких строках";
constexpr const char* kManualReason = "указано вручную";
constexpr const char* kProjectRepeatReason = "повтор уже найденного проекта";

// Kinds that the joined text of a place group may report.
const KindSet kJoinedKinds = {"ORG", "PERSON", "ADDRESS"};

// Ranges are half-open, so neighbours that only touch do not overlap: [0, 5) and [5, 8) give
// false, while [0, 6) and [5, 8) give true.
bool overlaps(size_t a_start, size_t a_end, size_t b_start, size_t b_end) {
  return a_start < b_end && a_end > b_start;
}

bool overlaps_any(const std::vector<Span>& spans, size_t start, size_t end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return overlaps(start, end, s.first, s.second); });
}

// The cell "line-{n}" of an offset in a whole text, n counting the line feeds before it.
class LineIndex {
 public:
  // Offsets are stored in ascending order, which the binary search in cell() depends on.
  explicit LineIndex(std::u32string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == U'\n') feeds_.push_back(i);
    }
  }
  // lower_bound counts the feeds strictly before the offset, so a line feed belongs to the line it
  // ends. In "ab\ncd" the only feed is at 2: offset 2 gives "line-1" and offset 3 gives "line-2".
  std::string cell(size_t offset) const {
    const auto before = std::lower_bound(feeds_.begin(), feeds_.end(), offset) - feeds_.begin();
    return "line-" + std::to_string(before + 1);
  }

 private:
  std::vector<size_t> feeds_;
};

// A finding lies in the place: same file, sheet and origin, and the same cell except in a
// whole text, where every cell of the file is one place.
bool in_place(const Finding& f, const std::string& file_id, bool whole_text,
              const std::string& sheet, const std::string& cell, const std::string& origin) {
  return f.file_id == file_id && f.sheet == sheet && f.origin == origin &&
         (whole_text || f.cell == cell);
}

// Overlapped findings stay in the list, but deselected and marked overridden. Call it before
// pushing the finding that takes over, because it would otherwise override that one too.
void override_overlapping(std::vector<Finding>& findings, const std::string& file_id,
                          bool whole_text, const std::string& sheet, const std::string& cell,
                          const std::string& origin, size_t start, size_t end) {
  for (Finding& f : findings) {
    if (in_place(f, file_id, whole_text, sheet, cell, origin) &&
        overlaps(f.start, f.end, start, end)) {
      f.selected = false;
      f.overridden = true;
    }
  }
}

// Only the slashes at the two ends go; one inside the text stays. A text of slashes alone comes
// back empty.
std::u32string_view strip_slashes(std::u32string_view text) {
  while (!text.empty() && text.front() == U'/')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == U'/')
    text.remove_suffix(1);
  return text;
}

}  // namespace

// Runs the analysis as a transaction over findings, tokens and remembered choices. Any exception,
// a cancellation included, puts the three copies back before it is passed on, so the user keeps
// the previous result.
void Session::analyze(const Progress& progress, const CancelCheck& cancelled) {
  std::vector<Finding> kept_findings = findings;
  TokenRegistry kept_tokens = _token_registry;
  SelectionRegistry kept_selection = _selection_registry;
  // Held in a member so that the helpers below can poll it without passing it along. Both ways out
  // reset it, so a finished analysis leaves no callback behind.
  _cancel_analysis = cancelled;
  try {
    _analyze_all(progress);
  } catch (...) {
    findings = std::move(kept_findings);
    _token_registry = std::move(kept_tokens);
    _selection_registry = std::move(kept_selection);
    _cancel_analysis = nullptr;
    throw;
  }
  _cancel_analysis = nullptr;
}

// The order of the steps matters: earlier choices are saved before the findings are dropped,
// detection runs before linking, and remembered choices come after linking because they are looked
// up by the final norm. Manual findings return last, so no automatic step changes them.
void Session::_analyze_all(const Progress& progress) {
  // Tokens first, so that every selected value is in the registry before its findings go.
  assign_tokens();
  _literal_tokens.clear();
  // When several findings share a kind and norm, the last one in the list decides the remembered
  // flag.
  for (const Finding& f : findings)
    _selection_registry[{f.entity_type, f.norm}] = f.selected;
  // Serves twice: to drop manual findings whose file has been removed, and later to learn whether
  // a manual finding's file is one whole text.
  std::map<std::string, SourceKind> kinds;
  for (const Source& s : sources)
    kinds[s.file_id] = s.kind;
  std::vector<Finding> manual;
  for (Finding& f : findings) {
    if (f.manual && kinds.contains(f.file_id)) manual.push_back(std::move(f));
  }
  findings.clear();
  _texts.clear();  // left by an analysis that was cancelled
  _texts32.clear();

  const ExclusionRules rules = _suppressions();
  const KindSet& allowed = mode_kinds(mode);
  const int total = static_cast<int>(sources.size());
  // Within a source, single places go before joined groups, because a value found across several
  // places overrides the shorter findings it overlaps.
  for (int i = 0; i < total; ++i) {
    const Source& source = sources[static_cast<size_t>(i)];
    check_cancel(_cancel_analysis);
    if (progress) progress(i, total, source.name);
    _analyze_units(source, rules, allowed);
    _analyze_joined(source, allowed, rules);
  }
  // Signature linking rewrites norms, and the person linking after it groups findings by those
  // norms, so these two calls must not be swapped.
  _link_signature_names();
  _link_person_forms();
  _link_known_mentions(rules, allowed);
  _link_known_docx_projects(rules, allowed);
  check_cancel(_cancel_analysis);

  // An excluded value is never selected automatically, also not by a choice made before the
  // rule; a choice made since wins.
  for (Finding& f : findings) {
    const auto remembered = _selection_registry.find({f.entity_type, f.norm});
    if (remembered != _selection_registry.end() &&
        (!rules.contains(f.norm) || _chosen_over_rules.contains({f.entity_type, f.norm}))) {
      f.selected = remembered->second;
    }
  }
  // What the user marked by hand wins over automatic findings in the same range. Since each one is
  // pushed before the next is handled, a later manual finding also overrides an earlier one it
  // overlaps.
  for (Finding& m : manual) {
    override_overlapping(findings, m.file_id, format_of(kinds[m.file_id]).whole_text, m.sheet,
                         m.cell, m.origin, m.start, m.end);
    findings.push_back(std::move(m));
  }
  findings.shrink_to_fit();  // a large analysis leaves up to half the list's room unused
  _texts.clear();
  _texts32.clear();
  // Norms, groups and selection have changed since the first call, so tokens are assigned again
  // from the final findings.
  assign_tokens();
  log.write({{"operation_id", "-"},
             {"file_id", "-"},
             {"sheet", "-"},
             {"cell", "-"},
             {"entity_type", "-"},
             {"action", "analyze"},
             {"confidence", "-"}});
  if (progress) progress(total, total, "Анализ завершён");
}

void Session::_analyze_units(const Source& source, const ExclusionRules& rules,
                             const KindSet& allowed) {
  const Format& format = format_of(source.kind);
  if (!format.for_each_unit) return;
  std::vector<AnalysisUnit> units;
  // Units are collected first so that they can be processed by index. Their text, sheet and cell
  // are dereferenced after for_each_unit has returned, so whatever a unit refers to must still
  // exist then.
  format.for_each_unit(source, [&](const AnalysisUnit& unit) { units.push_back(unit); });
  using UnitHits = std::pair<std::vector<Hit>, std::vector<Hit>>;  // of the text, of the formula
  // The first callback only detects and touches no session state. The second changes findings and
  // literal tokens, and takes the units in order, which keeps finding ids in document order.
  parallel_in_order<UnitHits>(
      units.size(),
      [&](size_t i) {
        const AnalysisUnit& unit = units[i];
        UnitHits hits{detect_text(*unit.text, unit.role, allowed), {}};
        // The unit's role is applied to its text only; the formula is examined under "unknown".
        if (unit.formula) hits.second = detect_text(*unit.formula, "unknown", allowed);
        return hits;
      },
      [&](size_t i, UnitHits& hits) {
        check_cancel(_cancel_analysis);
        _add_unit_hits(source, format.whole_text, units[i], hits.first, hits.second, rules);
      });
}

void Session::_add_unit_hits(const Source& source, bool whole_text, const AnalysisUnit& unit,
                             const std::vector<Hit>& hits, std::vector<Hit>& formula_hits,
                             const ExclusionRules& rules) {
  // Runs for each unit, with or without hits, and ahead of the whole-text return below, so literal
  // tokens are noted there as well.
  note_literal_tokens(*unit.text, _literal_tokens);
  if (unit.formula) note_literal_tokens(*unit.formula, _literal_tokens);
  if (whole_text) {
    // One text: a finding's cell is the line it starts on.
    const LineIndex lines(*unit.text);
    // Hits go in one at a time because each may start on a different line. Their start and end
    // remain offsets in the whole text, not in the line.
    for (const Hit& hit : hits)
      _add_hits(source, *unit.sheet, lines.cell(hit.start), {hit}, rules, "value");
    return;
  }
  _add_hits(source, *unit.sheet, *unit.cell, hits, rules, "value");
  if (!unit.formula) return;
  if (!unit.formula_writable) {
    // The stored formula holds XML references, so a replacement could not be written safely.
    for (Hit& h : formula_hits) {
      // Low confidence makes _add_hits leave the finding unselected, while the longer reason tells
      // the user why.
      h.confidence = "low";
      h.reason += kFormulaSuffix;
    }
  }
  _add_hits(source, *unit.sheet, *unit.cell, formula_hits, rules, "formula");
}

void Session::_analyze_joined(const Source& source, const KindSet& allowed,
                              const ExclusionRules& rules) {
  // Without place_groups, _place_groups would return groups of one place, which have nothing to
  // join.
  if (!format_of(source.kind).place_groups) return;
  // Joined text is searched only for kinds that the current mode also allows; if none remain, the
  // costly joining is skipped.
  KindSet joined_kinds;
  for (const std::string& kind : kJoinedKinds) {
    if (allowed.contains(kind)) joined_kinds.insert(kind);
  }
  if (joined_kinds.empty()) return;
  for (const std::vector<Place>& group : _place_groups(source)) {
    // A value inside one place was found above; only groups can hold more.
    if (group.size() < 2) continue;
    check_cancel(_cancel_analysis);
    const JoinedPlaces joined = _joined_places(group);
    for (const Hit& hit : detect_text(joined.text, "unknown", joined_kinds)) {
      // Counts the places in which the hit covers something other than white space. With "ООО" at
      // [0, 3) and "Ромашка" at [4, 11), a hit [0, 11) covers two places and is kept; a hit [4,
      // 11) covers one and is dropped as already found.
      int places = 0;
      for (size_t i = 0; i < joined.ranges.size(); ++i) {
        const auto [a, b] = joined.ranges[i];
        if (!overlaps(hit.start, hit.end, a, b)) continue;
        // Clips the hit to this place and shifts it to the place's own offsets. For the hit [0,
        // 11) and the place [4, 11), from is 0 and to is 7.
        const size_t from = std::max(hit.start, a) - a;
        const size_t to = std::min(hit.end, b) - a;
        if (!trim(std::u32string_view(joined.places[i].text).substr(from, to - from)).empty()) {
          ++places;
        }
      }
      if (places < 2) continue;
      const std::u32string norm =
          hit.norm && !hit.norm->empty() ? *hit.norm : norm_for(hit.entity_type, hit.surface);
      // An excluded joined value is dropped entirely, whereas _add_hits would keep it unselected.
      // This also leaves the findings inside its single places as they were.
      if (rules.contains(norm)) continue;
      _add_fragment_segments(source, joined, hit.start, hit.end, hit.surface, hit.entity_type,
                             false, hit.confidence);
    }
  }
}

// Turns hits of one place into findings. Only high confidence is selected at once; an excluded
// value is still listed, unselected and with the exclusion as its reason, so the user can see and
// choose it.
void Session::_add_hits(const Source& source, const std::string& sheet, const std::string& cell,
                        const std::vector<Hit>& hits, const ExclusionRules& rules,
                        const std::string& origin) {
  for (const Hit& hit : hits) {
    Finding f;
    f.id = _next_finding_id();
    f.entity_type = _texts.get(hit.entity_type);
    f.surface = _texts32.get(hit.surface);
    // A norm supplied by the detector takes precedence; a missing or empty one is computed from
    // the surface.
    f.norm = _texts32.get(hit.norm && !hit.norm->empty() ? *hit.norm
                                                         : norm_for(hit.entity_type, hit.surface));
    f.file_id = _texts.get(source.file_id);
    f.file_name = _texts.get(source.name);
    f.sheet = _texts.get(sheet);
    f.cell = cell;
    f.start = hit.start;
    f.end = hit.end;
    f.confidence = _texts.get(hit.confidence);
    f.origin = _texts.get(origin);
    const bool excluded = rules.contains(f.norm);
    f.reason = _texts.get(excluded ? std::string_view(kExcludedReason) : hit.reason);
    f.selected = hit.confidence == "high" && !excluded;
    findings.push_back(std::move(f));
  }
}

// Collects norms over all files, so a short form in one document can be linked to the full name in
// another. Findings that already have a group are neither used as input nor changed.
void Session::_link_person_forms() {
  std::set<std::u32string> norms;
  for (const Finding& f : findings) {
    if (f.entity_type == "PERSON" && f.group.empty()) norms.insert(f.norm);
  }
  const auto links = link_person_forms(norms, _kept_apart);
  if (links.empty()) return;
  for (Finding& f : findings) {
    if (f.entity_type != "PERSON" || !f.group.empty()) continue;
    const auto link = links.find(f.norm);
    // The full name's own key: its findings and every linked form share one token.
    if (link != links.end()) f.group = std::string(kPersonLinkPrefix) + u32_to_utf8(link->second);
  }
}

// Gives an inflected name in running text the norm of the matching signature line in the same
// document. Anchors are paragraphs that consist of nothing but a name with initials, perhaps
// between slashes. With the anchor surname "Шмидт", a mention "Шмидта" with the same initials
// matches through the ending "а".
void Session::_link_signature_names() {
  using AnchorKey = std::pair<std::string, std::u32string>;  // (file, folded initials)
  std::map<AnchorKey, std::vector<std::pair<std::u32string, std::u32string>>> anchors;
  std::map<std::string, std::map<std::pair<std::string, std::string>, const Paragraph*>> paragraphs;
  for (const Source& source : sources) {
    if (!source.docx) continue;
    auto& by_ref = paragraphs[source.file_id];
    for (const Paragraph& p : source.docx->paragraphs) {
      // The pointers refer to the source's own paragraphs, which must not change while this method
      // runs. If a part and ref occur twice, emplace keeps the first paragraph.
      by_ref.emplace(std::make_pair(p.part, p.ref), &p);
      // Trimmed again after the slashes go, since "/ name /" leaves spaces inside them.
      const std::u32string_view value = trim(strip_slashes(trim(p.text)));
      if (const auto parts = person_initial_parts(value)) {
        anchors[{source.file_id, parts->first}].emplace_back(parts->second,
                                                             norm_for("PERSON", value));
      }
    }
  }
  if (anchors.empty()) return;
  static constexpr std::u32string_view kEndings[] = {U"", U"а", U"у", U"ом", U"е"};
  for (Finding& f : findings) {
    if (f.entity_type != "PERSON") continue;
    const auto by_file = paragraphs.find(f.file_id);
    if (by_file == paragraphs.end()) continue;
    const auto parts = person_initial_parts(f.surface.view());
    if (!parts) continue;
    const auto paragraph = by_file->second.find({f.sheet.str(), f.cell});
    if (paragraph == by_file->second.end()) continue;
    if (!_person_context(paragraph->second->text, f.start)) continue;
    const auto candidates = anchors.find({f.file_id.str(), parts->first});
    if (candidates == anchors.end()) continue;
    // A set, because the same signature may stand in the document several times and must still
    // count as one candidate.
    std::set<std::u32string> norms;
    for (const auto& [surname, norm] : candidates->second) {
      for (std::u32string_view ending : kEndings) {
        if (parts->second == surname + std::u32string(ending)) {
          norms.insert(norm);
          break;
        }
      }
    }
    // Two different matching signatures make the mention ambiguous, so its norm is then left
    // alone.
    if (norms.size() == 1) f.norm = *norms.begin();
  }
}

// Searches all files for further mentions of organisations already found with high confidence. For
// each core name it picks the norm that mentions should receive, then adds hits where nothing has
// been found yet.
void Session::_link_known_mentions(const ExclusionRules& rules, const KindSet& allowed) {
  if (!allowed.contains("ORG")) return;
  std::vector<std::u32string> order;
  std::map<std::u32string, std::map<std::u32string, int>> counts;
  for (const Finding& f : findings) {
    if (f.entity_type != "ORG" || f.confidence != "high") continue;
    std::u32string core = org_core(f.surface.view());
    // Cores shorter than five characters are not searched for: "Вега" has four and is skipped,
    // "Альфа" has five and is used.
    if (core.size() < 5) continue;
    auto [it, added] = counts.try_emplace(core);
    if (added) order.push_back(core);
    ++it->second[f.norm];
  }
  if (order.empty()) return;
  KnownCores cores;
  CorePatterns patterns;
  for (const std::u32string& core : order) {
    // For example, norms counted 3, 3 and 1 leave the first two in the running, and the shorter of
    // these wins.
    const std::pair<const std::u32string, int>* best = nullptr;
    for (const auto& entry : counts.at(core)) {
      // Most frequent; then the shorter; then the lexically smaller (the map walks in order).
      if (!best || entry.second > best->second ||
          (entry.second == best->second && entry.first.size() < best->first.size())) {
        best = &entry;
      }
    }
    // A short mention joins its full name only when one full name has this core: beside "ООО
    // «Техносфера»" and "АО «Техносфера»", "Техносфера" is either and keeps a token of its own.
    const auto full_names = std::count_if(counts.at(core).begin(), counts.at(core).end(),
                                          [&](const auto& entry) { return entry.first != core; });
    cores.emplace_back(core, full_names > 1 ? core : best->first);
    patterns.emplace(core, _core_pattern(core));
  }

  const KnownMentionSearch search(cores, &patterns);

  // (file, sheet, cell, origin) -> ranges already taken; a whole text is one place.
  using PlaceKey = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<std::string, bool> whole_text;
  for (const Source& s : sources)
    whole_text[s.file_id] = format_of(s.kind).whole_text;
  // Filled from all current findings, overridden ones included. For a whole text the cell is left
  // empty, so findings on different lines share one list; their offsets already count from the
  // start of the text.
  std::map<PlaceKey, std::vector<Span>> occupied;
  for (const Finding& f : findings) {
    const std::string cell = whole_text[f.file_id] ? std::string() : f.cell;
    occupied[{f.file_id, f.sheet, cell, f.origin}].emplace_back(f.start, f.end);
  }

  for (const Source& source : sources) {
    const bool whole = format_of(source.kind).whole_text;
    const std::vector<Place> places = _mention_places(source);
    // The search itself uses only the place's text; the second callback reads and extends the
    // shared ranges and adds the findings.
    parallel_in_order<std::vector<Hit>>(
        places.size(), [&](size_t i) { return search.find(places[i].text); },
        [&](size_t i, std::vector<Hit>& hits) {
          check_cancel(_cancel_analysis);
          const Place& place = places[i];
          if (hits.empty()) return;
          std::vector<Span>& taken = occupied[{source.file_id, place.sheet,
                                               whole ? std::string() : place.cell, place.origin}];
          const SpanIndex occupied_here(taken);  // a whole text holds thousands
          // New hits are compared only with ranges taken earlier, not with one another, and must
          // be filtered before the loop below adds them to the list.
          std::erase_if(hits, [&](const Hit& h) { return occupied_here.overlaps(h.start, h.end); });
          // Recorded so that a later place with the same key does not report the same range again.
          for (const Hit& h : hits)
            taken.emplace_back(h.start, h.end);
          if (whole) {
            const LineIndex lines(place.text);
            for (const Hit& h : hits)
              _add_hits(source, place.sheet, lines.cell(h.start), {h}, rules, place.origin);
          } else {
            _add_hits(source, place.sheet, place.cell, hits, rules, place.origin);
          }
        });
  }
}

// Searches DOCX paragraphs for repeats of projects already found with high confidence. It runs
// before remembered choices are applied, so the selected flag it reads is the one detection set.
void Session::_link_known_docx_projects(const ExclusionRules& rules, const KindSet& allowed) {
  if (!allowed.contains("PROJECT")) return;
  std::vector<std::u32string> cores;
  for (const Finding& f : findings) {
    if (f.entity_type == "PROJECT" && f.confidence == "high" && f.selected && f.norm.size() >= 5 &&
        !rules.contains(f.norm) && std::find(cores.begin(), cores.end(), f.norm) == cores.end()) {
      cores.push_back(f.norm);
    }
  }
  if (cores.empty()) return;
  std::vector<CorePattern> patterns;
  for (const std::u32string& core : cores)
    patterns.push_back(_core_pattern(core));

  using PlaceKey = std::tuple<std::string, std::string, std::string>;
  std::map<PlaceKey, std::vector<Span>> taken;
  // A low-confidence finding of a known project is overridden and its range left free, so the
  // search below can report the same words with high confidence. All other findings keep their
  // ranges.
  for (Finding& f : findings) {
    if (f.entity_type == "PROJECT" && f.confidence == "low" &&
        std::find(cores.begin(), cores.end(), f.norm) != cores.end()) {
      f.overridden = true;
    } else {
      taken[{f.file_id, f.sheet, f.cell}].emplace_back(f.start, f.end);
    }
  }

  for (const Source& source : sources) {
    if (!source.docx) continue;
    for (const Paragraph& p : source.docx->paragraphs) {
      // Table header rows and paragraphs with a money role are not searched for project names.
      if (p.header_row || money_role(p.role)) continue;
      check_cancel(_cancel_analysis);
      // A reference into a std::map stays valid when other keys are added, and ranges pushed
      // through it are seen by the cores that follow.
      std::vector<Span>& ranges = taken[{source.file_id, p.part, p.ref}];
      std::u32string buffer;
      // The view may point into buffer, so buffer has to outlive the search. Match offsets are
      // used on p.text directly, which requires the matchable form to keep character positions.
      const std::u32string_view text = matchable(p.text, buffer);
      for (size_t i = 0; i < cores.size(); ++i) {
        patterns[i]->for_each(text, [&](const Match& m) {
          if (overlaps_any(ranges, m.start(), m.end())) return true;
          Hit hit;
          hit.start = m.start();
          hit.end = m.end();
          // Cut from the original paragraph, so the surface shows the text as written and not its
          // matchable form.
          hit.surface = p.text.substr(m.start(), m.end() - m.start());
          hit.entity_type = "PROJECT";
          hit.reason = kProjectRepeatReason;
          hit.confidence = "high";
          // Uses the known project's norm, so the repeat counts as the same value for rules and
          // remembered choices.
          hit.norm = cores[i];
          _add_hits(source, p.part, p.ref, {hit}, rules, "value");
          // Cores are tried in the order they were found; once one has claimed a range, a later
          // core overlapping it is passed over.
          ranges.emplace_back(m.start(), m.end());
          return true;
        });
      }
    }
  }
}

std::vector<Place> Session::_places(const Source& source) const {
  const Format& format = format_of(source.kind);
  return format.places ? format.places(source) : std::vector<Place>();
}

std::vector<Place> Session::_mention_places(const Source& source) const {
  const Format& format = format_of(source.kind);
  return format.mention_places ? format.mention_places(source) : std::vector<Place>();
}

// A format without grouping yields one group for each place, so callers can handle both cases
// alike.
std::vector<std::vector<Place>> Session::_place_groups(const Source& source) const {
  const Format& format = format_of(source.kind);
  if (format.place_groups) return format.place_groups(source);
  std::vector<std::vector<Place>> groups;
  for (Place& p : _places(source))
    groups.push_back({std::move(p)});
  return groups;
}

// Joins places into one text for detection, with exactly one separator between neighbours: a space
// where a value seems to run on, otherwise a line feed. After "Адрес: г. Москва," the place "ул.
// Садовая, д. 5" follows a space, and a next place starting with "ИНН" follows a line feed and
// ends the address.
JoinedPlaces Session::_joined_places(const std::vector<Place>& places) {
  static const Regex field(
      UR"re(^(?:тел(?:ефон)?|email|e-mail|инн|кпп|огрн|банк|сч[её]т|директор|в\s+лице|сумма|подпись)\b)re",
      Regex::kIgnoreCase);
  // A numbered heading ("2. ЦЕНА И ПОРЯДОК РАСЧЁТОВ", "3.1. Оплата") starts a new part of the
  // document, however much it begins like a house number.
  static const Regex continuation(
      UR"re(^(?!\d{1,2}(?:\.\d{1,2})*\.\s+\p{Lu})(?:\d|г\.|город\b|ул\.|улица\b|д\.|дом\b|корп|стр\.|кв\.|офис|[А-ЯЁA-Z][\w '-]{1,70},))re");
  static const Regex address_label(UR"re(\b(?:адрес|address|по\s+адресу)\s*:)re",
                                   Regex::kIgnoreCase);
  JoinedPlaces joined;
  bool address = false;
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& place = places[i];
    std::u32string buffer;
    const std::u32string_view current = matchable(trim(place.text), buffer);
    const bool is_field = field.search(current).has_value();
    // Depends on the address state left by earlier places, so the places must come in document
    // order. Outside an address, a line starting with a digit is no continuation.
    const bool is_continuation = address && !is_field && continuation.search(current).has_value();
    if (i > 0) {
      // A view of the text before the separator is appended; it must not be used after that,
      // because appending can move the string's storage.
      const std::u32string_view so_far = joined.text;
      size_t last = so_far.size();
      while (last > 0 && is_space(so_far[last - 1]))
        --last;
      const bool after_comma = last > 0 && so_far[last - 1] == U',';
      // An empty place is set off by a line feed even after a comma. A comma at the end of the
      // text so far gives a space whatever the next place starts with, a field label included.
      joined.text += !current.empty() && (after_comma || is_continuation) ? U' ' : U'\n';
    }
    // The reset comes before the label test, so a place that starts with a field label but also
    // contains "адрес:" still opens an address.
    if (is_field || current.empty()) address = false;
    if (address_label.search(current)) address = true;
    // Taken after the separator, so no range includes it. The place's text is added untrimmed, so
    // an offset minus start is an offset in the place itself.
    const size_t start = joined.text.size();
    joined.text += place.text;
    joined.ranges.emplace_back(start, joined.text.size());
    joined.places.push_back(place);
  }
  return joined;
}

// Splits one value of the joined text into a finding for each place it touches. Every piece
// carries the full surface and norm, so all belong to the same value, while start and end cover
// only the piece. Pieces of white space alone are skipped.
void Session::_add_fragment_segments(const Source& source, const JoinedPlaces& joined, size_t begin,
                                     size_t end, const std::u32string& surface,
                                     const std::string& kind, bool manual,
                                     const std::string& confidence) {
  const bool whole = format_of(source.kind).whole_text;
  bool first = true;
  for (size_t i = 0; i < joined.ranges.size(); ++i) {
    const auto [a, b] = joined.ranges[i];
    if (!overlaps(begin, end, a, b)) continue;
    const Place& place = joined.places[i];
    const size_t from = std::max(begin, a) - a;
    const size_t to = std::min(end, b) - a;
    if (trim(std::u32string_view(place.text).substr(from, to - from)).empty()) continue;
    // Done for each piece before it is added, in the place's own offsets, so shorter findings it
    // overlaps give way to it.
    override_overlapping(findings, source.file_id, whole, place.sheet, place.cell, place.origin,
                         from, to);
    Finding f;
    f.id = _next_finding_id();
    f.entity_type = kind;
    f.surface = surface;
    f.norm = norm_for(kind, surface);
    f.file_id = source.file_id;
    f.file_name = source.name;
    f.sheet = place.sheet;
    f.cell = place.cell;
    f.start = from;
    f.end = to;
    f.origin = place.origin;
    f.reason = manual ? kManualReason : kMultiLineReason;
    f.confidence = confidence;
    f.selected = confidence == "high";
    f.manual = manual;
    // False for the first piece actually added and true for the rest; a blank piece skipped above
    // does not use up the first position.
    f.continuation = !first;
    first = false;
    findings.push_back(std::move(f));
  }
}

// A store failure reported as AnonymizerError counts as having no rules. Parsing stands outside
// the try, so a damaged list stops the analysis instead of being taken for an empty one.
ExclusionRules Session::_suppressions() {
  Bytes stored;
  try {
    stored = vault->get(kSuppressionsAccount);
  } catch (const AnonymizerError&) {
    return {};
  }
  return _parse_suppressions(stored);
}

// Expects a JSON array of UTF-8 strings. One item of another type rejects the whole list, so rules
// are never applied in part.
ExclusionRules Session::_parse_suppressions(const Bytes& stored) {
  const Json list = Json::parse(stored);
  ExclusionRules rules;
  if (!list.is_array()) throw std::runtime_error("Правила исключения повреждены");
  for (const Json& item : list) {
    if (!item.is_string()) throw std::runtime_error("Правила исключения повреждены");
    rules.insert(utf8_to_u32(item.get<std::string>()));
  }
  return rules;
}

}  // namespace anonymizer
