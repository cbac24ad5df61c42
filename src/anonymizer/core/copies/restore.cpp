#include "anonymizer/core/copies/restore.hpp"

#include <algorithm>
#include <set>

#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/formats/xlsx/sheets.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/text/textio.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kZipMagic = "PK";
constexpr std::string_view kCompoundMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr const char* kCopySuffix = "__обезличено";
constexpr const char* kRestoredSuffix = "__восстановлено";
constexpr const char* kDifferences =
    "Есть расхождения. Автоматическая подстановка без подтверждения не выполняется.";
constexpr const char* kNoDifferences = "Расхождений со снимком нет.";

std::string join(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// (stem, extension) split at the last dot, as the unique-name rule splits names.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}




bool current_structure(const Json& snapshot) {
  const auto version = snapshot.find("structure_version");
  return version != snapshot.end() && version->is_number() && version->get<double>() >= 2;
}

// The structure map of the document in the version the snapshot was taken with.
Json structure_of(const DocxFile& doc, const Json& snapshot) {
  Json map = Json::object();
  for (const auto& [part, hash] :
       current_structure(snapshot) ? doc.structure : doc.legacy_structure)
    map[part] = hash;
  return map;
}

std::string kind_of(const Json& snapshot) {
  return json_text(snapshot, "kind");
}

// The count lines that open the CSV and TXT reports.
std::vector<std::string> count_lines(const Diff& d) {
  return {"Токенов в снимке: " + std::to_string(d.tokens_expected),
          "Найдено: " + std::to_string(d.tokens_found),
          "Отсутствует: " + std::to_string(d.tokens_missing.size())};
}

std::string extra_line(const Diff& d) {
  return "Дополнительные или неизвестные токены: " + std::to_string(d.tokens_extra.size()) + " — " +
         join(d.tokens_extra);
}

std::vector<Snapshots::const_iterator> structural_candidates(const Snapshots& snapshots,
                                                             std::string_view bytes) {
  std::vector<Snapshots::const_iterator> found;
  if (bytes.starts_with(kCompoundMagic)) {
    for (auto it = snapshots.begin(); it != snapshots.end(); ++it) {
      if (kind_of(it->second) == "xls") refuse_kind("xls");
    }
    return found;
  }
  if (!bytes.starts_with(kZipMagic)) return found;
  std::optional<DocxFile> doc;
  try {
    doc = load_docx(bytes);
  } catch (const AnonymizerError&) {
  }
  std::optional<Book> book;
  try {
    book = load_book(bytes);
  } catch (const AnonymizerError&) {
  }
  for (auto it = snapshots.begin(); it != snapshots.end(); ++it) {
    const std::string kind = kind_of(it->second);
    if (kind == "docx" && doc &&
        json_same(json_member(it->second, "structure"), structure_of(*doc, it->second))) {
      found.push_back(it);
    } else if (kind == "xlsx" && book) {
      const auto sheets = it->second.find("sheets");
      if (sheets != it->second.end() && json_same(*sheets, Json(book->sheet_names))) {
        found.push_back(it);
      }
    }
  }
  return found;
}

// Where each cell reference of a table is: (row, column).
std::map<std::string, std::pair<size_t, size_t>> table_cells(const TableFile& table) {
  std::map<std::string, std::pair<size_t, size_t>> where;
  for (const TextUnit& u : table.units) {
    where.try_emplace(u.ref, static_cast<size_t>(u.row), static_cast<size_t>(u.col));
  }
  return where;
}

// A non-negative integer member of a snapshot item.
std::optional<size_t> position(const Json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer() || it->get<long long>() < 0) return std::nullopt;
  return it->get<size_t>();
}

std::vector<CellRecord> cell_records(const std::vector<Occurrence>& records) {
  std::vector<CellRecord> out;
  for (const Occurrence& r : records) {
    out.push_back({r.sheet, r.cell, utf8_to_u32(r.original), utf8_to_u32(r.anonymized),
                   r.value_type, utf8_to_u32(r.original_raw)});
  }
  return out;
}

// The recorded text nodes of a "docx-nodes" record; absent when the record holds no list.
std::optional<std::vector<std::u32string>> node_texts(const Occurrence& r) {
  const Json list = Json::parse(r.original_raw, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<std::u32string> nodes;
  for (const Json& item : list) {
    if (!item.is_string()) return std::nullopt;
    nodes.push_back(utf8_to_u32(item.get<std::string>()));
  }
  return nodes;
}

}  // namespace

bool is_package_token(std::string_view token) {
  return token == "package" || token == "docx-cleanup" || token == "package-objects";
}

std::u32string _substitute(std::u32string_view text, const Aliases& aliases) {
  return token_regex().replace(text, [&](const Match& m) {
    const auto it = aliases.find(u32_to_utf8(m.str()));
    return it == aliases.end() ? std::u32string(m.str()) : it->second;
  });
}

std::pair<std::string, Json> _match_snapshot(const std::string& file_name,
                                             const Snapshots& snapshots, std::string_view bytes) {
  for (const auto& [name, snapshot] : snapshots) {
    if (json_text(snapshot, "output_name") == file_name) return {name, snapshot};
  }
  for (const auto& [name, snapshot] : snapshots) {
    if (name == file_name) return {name, snapshot};
  }
  const auto [stem, ext] = split_name(file_name);
  const std::string suffix = kCopySuffix;
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) {
    const std::string source = stem.substr(0, stem.size() - suffix.size()) + ext;
    for (const auto& [name, snapshot] : snapshots) {
      if (name == source) return {name, snapshot};
    }
  }
  if (snapshots.size() == 1) return snapshots.front();
  const auto candidates = structural_candidates(snapshots, bytes);
  if (candidates.size() > 1) {
    throw AnonymizerError(
        "В пакете несколько файлов с одинаковой структурой. Верните обработанному файлу имя "
        "соответствующей обезличенной копии, чтобы выбрать правильный снимок.",
        "match-ambiguous");
  }
  if (candidates.empty()) {
    throw AnonymizerError("Не удалось сопоставить файл с операцией", "match");
  }
  return *candidates.front();
}

RestoredContent _restore_csv(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge) {
  const TableFile table = load_csv(bytes);
  std::vector<std::u32string> values;
  for (const auto& row : table.rows)
    values.insert(values.end(), row.begin(), row.end());
  RestoredContent out;
  Diff& d = out.diff;
  d = token_diff(json_member(snapshot, "tokens"), count_tokens(values));

  const auto where = table_cells(table);
  const auto text_at = [&](size_t row, size_t col) -> const std::u32string* {
    if (row >= table.rows.size() || col >= table.rows[row].size()) return nullptr;
    return &table.rows[row][col];
  };
  const auto text_of_cell = [&](const std::string& ref) -> const std::u32string* {
    const auto it = where.find(ref);
    return it == where.end() ? nullptr : text_at(it->second.first, it->second.second);
  };

  const Json& financial = json_member(snapshot, "financial");
  if (financial.is_array()) {
    for (const Json& item : financial) {
      const std::string cell = json_text(item, "cell");
      const auto row = position(item, "row");
      const auto col = position(item, "col");
      const std::u32string* text = row && col ? text_at(*row, *col) : text_of_cell(cell);
      const std::string now = text ? u32_to_utf8(*text) : std::string();
      const std::string before = json_text(item, "value");
      if (now != before)
        d.financial_changes.push_back({"", cell, json_text(item, "header"), before, now});
    }
  }

  const auto rows_it = snapshot.find("rows");
  const bool rows_differ = rows_it == snapshot.end() || !rows_it->is_number_integer() ||
                           rows_it->get<long long>() != static_cast<long long>(table.rows.size());
  bool widths_differ = false;
  const auto widths = snapshot.find("row_widths");
  if (widths != snapshot.end() && widths->is_array()) {
    widths_differ = widths->size() != table.rows.size();
    for (size_t i = 0; !widths_differ && i < widths->size(); ++i) {
      widths_differ = !(*widths)[i].is_number_integer() ||
                      (*widths)[i].get<long long>() != static_cast<long long>(table.rows[i].size());
    }
  }
  d.structure_changed = rows_differ || widths_differ;

  std::vector<std::vector<std::u32string>> rows = table.rows;
  std::set<std::pair<size_t, size_t>> recorded;
  for (const Occurrence& r : records) {
    const auto it = where.find(r.cell);
    if (it != where.end()) recorded.insert(it->second);
  }
  if (acknowledge) {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = 0; j < rows[i].size(); ++j) {
        if (!recorded.contains({i, j})) rows[i][j] = _substitute(rows[i][j], aliases);
      }
    }
  }
  for (const Occurrence& r : records) {
    const auto it = where.find(r.cell);
    const std::u32string* text =
        it == where.end() ? nullptr : text_at(it->second.first, it->second.second);
    if (text && u32_to_utf8(*text) == r.anonymized) {
      rows[it->second.first][it->second.second] = utf8_to_u32(r.original);
      continue;
    }
    d.text_changed.push_back(r.cell);
    if (acknowledge && text)
      rows[it->second.first][it->second.second] = _substitute(*text, aliases);
  }

  std::vector<std::string> lines = count_lines(d);
  if (!d.financial_changes.empty()) {
    lines.push_back("Финансовые значения изменены:");
    for (const FinancialChange& c : d.financial_changes) {
      lines.push_back((c.header.empty() ? c.cell : c.header) + ": " + c.before + " → " + c.after);
    }
  }
  if (!d.tokens_extra.empty()) lines.push_back(extra_line(d));
  if (!d.text_changed.empty()) lines.push_back("Текст с токенами изменён: " + join(d.text_changed));
  if (d.structure_changed) lines.push_back("Изменено количество строк или столбцов CSV.");
  const bool is_critical = critical(d);
  lines.push_back(is_critical ? kDifferences : kNoDifferences);
  out.report = join(lines, "\n");
  if (!is_critical || acknowledge) out.bytes = dump_csv(table, rows);
  return out;
}

RestoredContent _restore_txt(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge) {
  const DecodedText decoded = decode_bytes(bytes);
  const std::string original = records.empty() ? std::string() : records.front().original;
  const std::string anonymized = records.empty() ? std::string() : records.front().anonymized;
  RestoredContent out;
  Diff& d = out.diff;
  d = token_diff(json_member(snapshot, "tokens"), count_tokens({decoded.text}));
  const bool changed = u32_to_utf8(decoded.text) != anonymized;
  if (changed) d.text_changed.push_back("Текст");

  std::vector<std::string> lines = count_lines(d);
  if (changed) lines.push_back("Текст с токенами изменён.");
  if (!d.tokens_extra.empty()) lines.push_back(extra_line(d));
  const bool is_critical = critical(d);
  lines.push_back(is_critical ? kDifferences : kNoDifferences);
  out.report = join(lines, "\n");
  if (is_critical && !acknowledge) return out;

  const std::u32string text = changed ? _substitute(decoded.text, aliases) : utf8_to_u32(original);
  const std::string encoding = !is_valid_utf8(bytes)     ? "cp1251"
                               : bytes.starts_with(kBom) ? "utf-8-sig"
                                                         : "utf-8";
  out.bytes = encode_text(text, encoding);
  return out;
}

RestoredContent _restore_docx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled) {
  RestoredContent out;
  out.diff = compare_docx(snapshot, bytes, records);
  out.report = report_text(out.diff);
  if (critical(out.diff) && !acknowledge) return out;

  const DocxFile doc = load_docx(bytes);
  ExactNodes exact;
  if (json_same(json_member(snapshot, "structure"), structure_of(doc, snapshot))) {
    std::map<ParagraphKey, const Paragraph*> paragraphs;
    for (const Paragraph& p : doc.paragraphs)
      paragraphs.try_emplace({p.part, p.ref}, &p);
    for (const Occurrence& r : records) {
      check_cancel(cancelled);
      if (r.value_type != "docx-nodes") continue;
      const auto it = paragraphs.find({r.sheet, r.cell});
      if (it == paragraphs.end() || u32_to_utf8(it->second->text) != r.anonymized) continue;
      if (auto nodes = node_texts(r)) exact.try_emplace(it->first, std::move(*nodes));
    }
  }
  out.bytes = replace_tokens(bytes, aliases, &exact);
  return out;
}

RestoredContent _restore_xlsx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled) {
  RestoredContent out;
  out.diff = compare_xlsx(snapshot, bytes, records);
  out.report = report_text(out.diff);
  if (critical(out.diff) && !acknowledge) return out;

  const Book book = load_book(bytes);
  const auto index = cell_index(book);
  CellUpdates values;
  CellUpdates formulas;
  std::map<CellKey, std::string> numbers;
  for (const Occurrence& r : records) {
    check_cancel(cancelled);
    const CellKey key{r.sheet, r.cell};
    const auto at = index.find(key);
    if (at == index.end()) continue;
    const Cell& cell = book.cells[at->second];
    const std::string text = u32_to_utf8(cell.text);
    if (r.token == "coefficient") {
      if (text == r.anonymized && cell.kind == "number") numbers[key] = r.original;
    } else if (r.token == "formula") {
      if (cell.formula && u32_to_utf8(*cell.formula) == r.anonymized) {
        formulas[key] = utf8_to_u32(r.original);
      }
    } else if (text == r.anonymized) {
      values[key] = utf8_to_u32(r.original);
    } else {
      values[key] = _substitute(cell.text, aliases);
    }
  }
  if (acknowledge) {
    for (const Cell& cell : book.cells) {
      const CellKey key{cell.sheet, cell.ref};
      if (cell.formula || values.contains(key) || formulas.contains(key) || numbers.contains(key))
        continue;
      std::u32string substituted = _substitute(cell.text, aliases);
      if (substituted != cell.text) values[key] = std::move(substituted);
    }
  }
  Bytes restored = write_updates(bytes, book, values, formulas);
  restored = restore_formula_cells(restored, cell_records(records));
  out.bytes = write_numbers(restored, numbers);
  return out;
}

std::string restored_name(const std::string& file_name) {
  const auto [stem, ext] = split_name(file_name);
  return stem + kRestoredSuffix + ext;
}

void refuse_kind(const std::string& kind) {
  if (kind == "xls") {
    throw AnonymizerError("Восстановление книг XLS в этой версии программы не поддерживается",
                          "restore-kind");
  }
  if (kind == "pdf" || kind == "image") {
    throw AnonymizerError(
        "Восстановление PDF и изображений в этой версии программы не поддерживается",
        "restore-kind");
  }
  throw AnonymizerError("Неизвестный вид файла в снимке операции", "restore-kind");
}

}  // namespace anonymizer
