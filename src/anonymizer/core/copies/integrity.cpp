#include "anonymizer/core/copies/integrity.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/base/regex.hpp"

namespace anonymizer {
namespace {

const std::vector<std::string> kWatchedParts = {"xl/styles.xml", "xl/theme/theme1.xml",
                                                "xl/workbook.xml"};

std::string join(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string label(const std::string& sheet, const std::string& cell) {
  return sheet.empty() ? cell : sheet + "!" + cell;
}

long long count_of(const Json& counts, const std::string& token) {
  const auto it = counts.find(token);
  return it == counts.end() ? 0 : it->get<long long>();
}

// The measures of a loaded workbook, as stored in a snapshot.
Json workbook_measures(std::string_view bytes, const Book& book) {
  Json formulas = Json::object();
  for (const Cell& c : book.cells) {
    if (c.formula) formulas[c.sheet.str() + "!" + c.ref] = u32_to_utf8(*c.formula);
  }
  Json cells = Json::object();
  for (const auto& [sheet, refs] : sheet_cell_refs(book))
    cells[sheet] = refs;
  Json layout = Json::object();
  for (const auto& [sheet, hash] : book.layout_hashes)
    layout[sheet] = hash;
  Json parts = Json::object();
  for (const auto& [name, hash] : part_hashes(bytes, kWatchedParts))
    parts[name] = hash;
  return {{"kind", "xlsx"}, {"sheets", book.sheet_names}, {"formulas", formulas},
          {"cells", cells}, {"layout", layout},           {"parts", parts}};
}

std::vector<std::u32string> workbook_texts(const Book& book) {
  std::vector<std::u32string> texts;
  for (const Cell& c : book.cells) {
    texts.push_back(c.text);
    if (c.formula) texts.push_back(*c.formula);
  }
  return texts;
}

}  // namespace

bool critical(const Diff& d) {
  return !d.tokens_missing.empty() || !d.tokens_extra.empty() || !d.financial_changes.empty() ||
         !d.formula_changes.empty() || d.sheet_changed || d.structure_changed ||
         d.document_structure_changed || !d.layout_changed.empty() || !d.part_changes.empty() ||
         !d.text_changed.empty();
}

Json count_tokens(const std::vector<std::u32string>& texts) {
  // Counted in a hash map first: a key lookup in an ordered JSON object is a linear search,
  // and a copy of a large table holds tens of thousands of distinct tokens.
  std::vector<std::pair<std::string, long long>> order;
  std::unordered_map<std::u32string, size_t> position;
  for (const std::u32string& text : texts) {
    if (text.empty()) continue;
    token_regex().for_each(text, [&](const Match& m) {
      const auto [it, added] = position.try_emplace(std::u32string(m.str()), order.size());
      if (added) {
        order.emplace_back(u32_to_utf8(m.str()), 1);
      } else {
        ++order[it->second].second;
      }
      return true;
    });
  }
  Json counts = Json::object();
  // The keys are distinct already, so they are appended without the object's duplicate check.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      counts.get_ref<Json::object_t&>());
  members.reserve(order.size());
  for (auto& [token, n] : order)
    members.emplace_back(std::move(token), n);
  return counts;
}

Diff token_diff(const Json& expected, const Json& found) {
  Diff d;
  for (const auto& [token, n] : expected.items()) {
    d.tokens_expected += n.get<long long>();
    for (long long k = count_of(found, token); k < n.get<long long>(); ++k) {
      d.tokens_missing.push_back(token);
    }
  }
  for (const auto& [token, n] : found.items()) {
    d.tokens_found += n.get<long long>();
    for (long long k = count_of(expected, token); k < n.get<long long>(); ++k) {
      d.tokens_extra.push_back(token);
    }
  }
  return d;
}

Json snapshot_xlsx(std::string_view bytes, const Json& financial, const Json& tokens) {
  const Book book = load_book(bytes);
  Json snap = workbook_measures(bytes, book);
  snap["financial"] = financial;
  snap["tokens"] = tokens;
  return snap;
}

XlsxView capture_xlsx_view(std::string_view bytes) {
  XlsxView view;
  view.book = load_book(bytes);
  view.snapshot = workbook_measures(bytes, view.book);
  view.snapshot["tokens"] = count_tokens(workbook_texts(view.book));
  // A sorted index rather than a map of copied texts: a large workbook is held once.
  const std::vector<Cell>& cells = view.book.cells;
  view.by_key.resize(cells.size());
  for (uint32_t i = 0; i < cells.size(); ++i)
    view.by_key[i] = i;
  std::sort(view.by_key.begin(), view.by_key.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(cells[a].sheet, cells[a].ref, a) < std::tie(cells[b].sheet, cells[b].ref, b);
  });
  return view;
}

const std::u32string* XlsxView::text(const std::string& sheet, const std::string& ref) const {
  const std::vector<Cell>& cells = book.cells;
  const auto it = std::lower_bound(by_key.begin(), by_key.end(), 0, [&](uint32_t i, int) {
    return std::tie(cells[i].sheet, cells[i].ref) < std::tie(sheet, ref);
  });
  if (it == by_key.end() || cells[*it].sheet != sheet || cells[*it].ref != ref) return nullptr;
  return &cells[*it].text;
}

Diff compare_xlsx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records) {
  const XlsxView view = capture_xlsx_view(bytes);
  const Json& now = view.snapshot;
  Diff d = token_diff(json_member(snapshot, "tokens"), now["tokens"]);
  d.sheet_changed = !json_same(json_member(snapshot, "sheets"), now["sheets"]);
  d.structure_changed = !json_same(json_member(snapshot, "cells"), now["cells"]);

  std::set<std::string> layout_sheets;
  const Json& before_layout = json_member(snapshot, "layout");
  const Json& after_layout = now["layout"];
  for (const auto& [sheet, v] : before_layout.items())
    layout_sheets.insert(sheet);
  for (const auto& [sheet, v] : after_layout.items())
    layout_sheets.insert(sheet);
  for (const std::string& sheet : layout_sheets) {
    const auto a = before_layout.find(sheet);
    const auto b = after_layout.find(sheet);
    if (a == before_layout.end() || b == after_layout.end() || *a != *b) {
      d.layout_changed.push_back(sheet);
    }
  }

  const Json& formulas = now["formulas"];
  for (const auto& [key, formula] : json_member(snapshot, "formulas").items()) {
    const auto it = formulas.find(key);
    if (it == formulas.end() || *it != formula) d.formula_changes.push_back(key);
  }

  const auto financial = json_member(snapshot, "financial");
  if (financial.is_array()) {
    for (const Json& item : financial) {
      const std::string sheet = json_text(item, "sheet");
      const std::string cell = json_text(item, "cell");
      const std::string before = json_text(item, "value");
      const std::u32string* text = view.text(sheet, cell);
      const std::string after = text ? u32_to_utf8(*text) : std::string();
      if (!text || after != before) {
        d.financial_changes.push_back({sheet, cell, json_text(item, "header"), before, after});
      }
    }
  }

  const Json& parts = now["parts"];
  for (const auto& [name, digest] : json_member(snapshot, "parts").items()) {
    const auto it = parts.find(name);
    if (it == parts.end() || *it != digest) d.part_changes.push_back(name);
  }

  for (const Occurrence& r : text_records) {
    if (r.token == "formula") continue;
    const std::u32string* text = view.text(r.sheet, r.cell);
    if (!text || u32_to_utf8(*text) != r.anonymized)
      d.text_changed.push_back(label(r.sheet, r.cell));
  }
  return d;
}

Diff compare_docx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records) {
  const DocxFile doc = load_docx(bytes);
  std::vector<std::u32string> texts;
  std::map<std::pair<std::string, std::string>, const Paragraph*> by_key;
  for (const Paragraph& p : doc.paragraphs) {
    texts.push_back(p.text);
    by_key.try_emplace({p.part, p.ref}, &p);
  }
  Diff d = token_diff(json_member(snapshot, "tokens"), count_tokens(texts));

  const auto version = snapshot.find("structure_version");
  const bool current =
      version != snapshot.end() && version->is_number() && version->get<double>() >= 2;
  Json structure = Json::object();
  for (const auto& [part, hash] : current ? doc.structure : doc.legacy_structure) {
    structure[part] = hash;
  }
  const Json& stored = json_member(snapshot, "structure");
  const auto paragraphs = snapshot.find("paragraphs");
  const bool same_structure = json_same(stored, structure);
  const bool same_count =
      paragraphs != snapshot.end() && paragraphs->is_number_integer() &&
      paragraphs->get<long long>() == static_cast<long long>(doc.paragraphs.size());
  d.document_structure_changed = !same_structure || !same_count;

  for (const Occurrence& r : text_records) {
    const auto it = by_key.find({r.sheet, r.cell});
    if (it == by_key.end() || u32_to_utf8(it->second->text) != r.anonymized) {
      d.text_changed.push_back(r.sheet + "!" + r.cell);
    }
  }
  return d;
}

std::string report_text(const Diff& d) {
  std::vector<std::string> lines = {
      "Токенов в снимке: " + std::to_string(d.tokens_expected),
      "Найдено: " + std::to_string(d.tokens_found),
      "Отсутствует: " + std::to_string(d.tokens_missing.size()),
  };
  if (!d.tokens_missing.empty()) lines.push_back("Нет токенов: " + join(d.tokens_missing));
  if (!d.tokens_extra.empty()) {
    lines.push_back("Дополнительные или неизвестные токены: " +
                    std::to_string(d.tokens_extra.size()) + " — " + join(d.tokens_extra));
  }
  if (!d.financial_changes.empty()) {
    lines.push_back("Финансовые значения изменены:");
    for (const FinancialChange& c : d.financial_changes) {
      lines.push_back((c.header.empty() ? c.cell : c.header) + ": " + c.before + " → " + c.after);
    }
  }
  if (!d.formula_changes.empty()) lines.push_back("Изменены формулы: " + join(d.formula_changes));
  if (d.sheet_changed) lines.push_back("Изменён состав или порядок листов.");
  if (d.structure_changed) lines.push_back("Изменён состав ячеек.");
  if (d.document_structure_changed) lines.push_back("Изменена структура документа.");
  if (!d.layout_changed.empty()) {
    lines.push_back("Изменены параметры листов: " + join(d.layout_changed));
  }
  if (!d.part_changes.empty()) lines.push_back("Изменены части книги: " + join(d.part_changes));
  if (!d.text_changed.empty()) {
    lines.push_back("Текст с токенами изменён: " + join(d.text_changed));
  }
  lines.push_back(critical(d) ? "Есть расхождения. Автоматическая подстановка без подтверждения не "
                                "выполняется."
                              : "Расхождений со снимком нет.");
  return join(lines, "\n");
}

Json diff_json(const Diff& d) {
  Json financial = Json::array();
  for (const FinancialChange& c : d.financial_changes) {
    financial.push_back({{"sheet", c.sheet},
                         {"cell", c.cell},
                         {"header", c.header},
                         {"before", c.before},
                         {"after", c.after}});
  }
  return {{"tokens_expected", d.tokens_expected},
          {"tokens_found", d.tokens_found},
          {"tokens_missing", d.tokens_missing},
          {"tokens_extra", d.tokens_extra},
          {"financial_changes", financial},
          {"formula_changes", d.formula_changes},
          {"sheet_changed", d.sheet_changed},
          {"structure_changed", d.structure_changed},
          {"document_structure_changed", d.document_structure_changed},
          {"layout_changed", d.layout_changed},
          {"part_changes", d.part_changes},
          {"text_changed", d.text_changed}};
}

namespace integrity {

std::string dumps(const Json& snapshot) {
  JsonStyle style;
  style.sort_keys = true;
  return anonymizer::dumps(snapshot, style);
}

Json loads(std::string_view text) {
  return Json::parse(text);
}

}  // namespace integrity

}  // namespace anonymizer
