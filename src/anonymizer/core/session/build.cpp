// Session operations that render and build anonymized copies, with the numeric factor and the
// second scan of every copy.
#include <algorithm>
#include <random>
#include <set>
#include <system_error>

#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/scaling.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/formats/office/metadata.hpp"
#include "anonymizer/core/model/normalize.hpp"
#include "anonymizer/core/copies/render.hpp"
#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/formats/text/textio.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOcrWarning =
    "PDF / изображение обработано локально: проверьте все страницы, числа и реквизиты перед "
    "передачей копии.";
constexpr const char* kNameWarning =
    "Имя файла или листа содержит потенциально чувствительные данные. Переименуйте их перед "
    "передачей.";
constexpr const char* kPartial = ".partial";

// Kinds whose findings in a number cell still let the factor change it: they are not values
// the copy hides.
const std::set<std::string, std::less<>> kScalableFindingKinds = {"DATE", "CUSTOM", "PROJECT"};

const KindSet& all_kinds() {
  static const KindSet kinds(TYPES.begin(), TYPES.end());
  return kinds;
}

const Source* find_source(const std::vector<Source>& sources, const std::string& file_id) {
  for (const Source& s : sources) {
    if (s.file_id == file_id) return &s;
  }
  return nullptr;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  replace_file_atomically(path, bytes, ".scale-");
}

std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i)
    out += kHex[digit(rd)];
  return out;
}

AuditFields audit_line(const std::string& action, const std::string& operation_id) {
  return {{"operation_id", operation_id}, {"file_id", "-"},   {"sheet", "-"},     {"cell", "-"},
          {"entity_type", "-"},           {"action", action}, {"confidence", "-"}};
}

AnonymizerError rollback_failed(const std::string& id) {
  return AnonymizerError("Не удалось убрать незавершённую операцию " + id +
                             ". Очистка будет повторена при следующем запуске.",
                         "rollback-failed");
}

// A scalable unit of any table kind, as the factor sees it.
struct ScaleUnit {
  std::string sheet;
  std::string ref;
  int row = 0;
  int col = 0;
  const std::u32string* text = nullptr;
  bool eligible = false;
};

std::vector<ScaleUnit> scale_units(const Source& source) {
  std::vector<ScaleUnit> out;
  if (source.kind == "xlsx" && source.book) {
    const XlsxNumberFormats formats =
        xlsx_number_formats(source.prepared_raw ? *source.prepared_raw : source.raw, *source.book);
    for (const Cell& c : source.book->cells)
      out.push_back({c.sheet, c.ref, c.row, c.col, &c.text, eligible(c, formats)});
  } else if (source.kind == "csv" && source.table) {
    for (const TextUnit& u : source.table->units)
      out.push_back({u.sheet, u.ref, u.row, u.col, &u.text, eligible(u)});
  }
  return out;
}

std::vector<NumericColumn> offered_columns(const Source& source) {
  if (source.kind == "xlsx" && source.book) {
    return columns(
        *source.book,
        xlsx_number_formats(source.prepared_raw ? *source.prepared_raw : source.raw, *source.book));
  }
  if (source.kind == "csv" && source.table) return columns(source.table->units);
  return {};
}

// The places the second scan reads: (sheet, cell, text, role).
struct ScanPlace {
  std::string sheet;
  std::string cell;
  std::u32string text;
  std::string role;
};

// Whether a file or sheet name holds something the detector finds. File names join their
// words with underscores, which the detector reads as letters of one word, so each
// underscore-separated part of the name (without its extension) is looked at as well.
bool sensitive_name(const std::string& name) {
  const std::u32string text = utf8_to_u32(name);
  if (!detect_text(text, "unknown", all_kinds()).empty()) return true;
  if (text.find(U'_') == std::u32string::npos) return false;
  const size_t dot = text.rfind(U'.');
  const std::u32string stem = dot == std::u32string::npos || dot == 0 ? text : text.substr(0, dot);
  size_t from = 0;
  while (from <= stem.size()) {
    const size_t to = std::min(stem.find(U'_', from), stem.size());
    if (to > from && !detect_text(stem.substr(from, to - from), "unknown", all_kinds()).empty()) {
      return true;
    }
    from = to + 1;
  }
  return false;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// ---- rendering ----

RenderedCopy Session::_render(const Source& source, const fs::path& folder) {
  RenderedCopy copy = anonymizer::_render(source, findings, folder);
  if (source.kind == "docx" || source.kind == "xlsx" || source.kind == "xls") {
    _mask_source_log(source);
  }
  return copy;
}

void Session::_mask_source_log(const Source& source) {
  std::vector<AuditFields> lines;
  for (const Finding& f : findings) {
    if (f.file_id != source.file_id || !f.selected) continue;
    lines.push_back({{"operation_id", "-"},
                     {"file_id", "-"},
                     {"sheet", "-"},
                     {"cell", f.cell.empty() ? "-" : f.cell},
                     {"entity_type", f.entity_type},
                     {"action", "mask"},
                     {"confidence", f.confidence}});
  }
  log.write_many(lines);
}

// ---- numeric factor ----

std::vector<NumericChange> Session::numeric_changes(const Source& source) const {
  std::map<std::pair<std::string, int>, const std::string*> factors;
  for (const auto& [key, factor] : numeric_factors) {
    if (std::get<0>(key) == source.file_id) factors[{std::get<1>(key), std::get<2>(key)}] = &factor;
  }
  std::vector<NumericChange> changes;
  if (factors.empty()) return changes;
  std::set<std::pair<std::string, std::string>> protected_cells;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id &&
        (f.selected || !kScalableFindingKinds.contains(f.entity_type))) {
      protected_cells.insert({f.sheet, f.cell});
    }
  }
  for (const ScaleUnit& unit : scale_units(source)) {
    const auto factor = factors.find({unit.sheet, unit.col});
    if (factor == factors.end() || !unit.eligible ||
        protected_cells.contains({unit.sheet, unit.ref})) {
      continue;
    }
    const std::optional<std::u32string> product =
        multiplied(*unit.text, utf8_to_u32(*factor->second));
    if (!product || *product == *unit.text) continue;
    changes.push_back(
        {unit.sheet, unit.ref, unit.row, unit.col, *unit.text, *product, *factor->second});
  }
  return changes;
}

void Session::set_numeric_factor(const std::string& file_id,
                                 const std::vector<std::pair<std::string, int>>& chosen,
                                 const std::u32string& factor) {
  const Source& source = _source(file_id);
  const auto clear_file = [&] {
    std::erase_if(numeric_factors,
                  [&](const auto& entry) { return std::get<0>(entry.first) == file_id; });
  };
  if (chosen.empty()) {
    clear_file();
    return;
  }
  std::set<std::pair<std::string, int>> offered;
  for (const NumericColumn& c : offered_columns(source))
    offered.insert({c.sheet, c.col});
  for (const auto& column : chosen) {
    if (!offered.contains(column)) {
      throw AnonymizerError("Выбрана недоступная числовая колонка.", "factor-column");
    }
  }
  const std::string normalized = to_plain(factor_value(factor));
  const std::set<std::pair<std::string, int>> wanted(chosen.begin(), chosen.end());
  // Multiplying every candidate once reports an overflow now rather than during a build.
  for (const ScaleUnit& unit : scale_units(source)) {
    if (unit.eligible && wanted.contains({unit.sheet, unit.col})) {
      multiplied(*unit.text, utf8_to_u32(normalized));
    }
  }
  clear_file();
  for (const auto& [sheet, col] : wanted)
    numeric_factors[{file_id, sheet, col}] = normalized;
}

void Session::_scale_payload(const Source& source, Payload& payload, const fs::path& copy) const {
  const std::vector<NumericChange> changes = numeric_changes(source);
  if (changes.empty()) return;
  const Bytes bytes = read_whole_file(copy);
  if (source.kind == "xlsx") {
    std::map<CellKey, std::string> updates;
    for (const NumericChange& c : changes)
      updates[{c.sheet, c.cell}] = u32_to_utf8(c.new_text);
    write_bytes(copy, write_numbers(bytes, updates));
  } else {
    const TableFile table = load_csv(bytes);
    std::vector<std::vector<std::u32string>> rows = table.rows;
    for (const NumericChange& c : changes)
      rows.at(c.row).at(c.col) = c.new_text;
    write_bytes(copy, dump_csv(table, rows));
  }
  Json scaling = Json::array();
  std::map<std::pair<std::string, std::string>, const NumericChange*> by_cell;
  for (const NumericChange& c : changes) {
    const std::string before = u32_to_utf8(c.text);
    const std::string after = u32_to_utf8(c.new_text);
    payload.records.push_back(
        {source.name, c.sheet, c.cell, before, after, "coefficient", before, "number"});
    scaling.push_back(Json{{"sheet", c.sheet}, {"cell", c.cell}, {"factor", c.factor}});
    by_cell[{c.sheet, c.cell}] = &c;
  }
  if (payload.snapshot.contains("financial")) {
    for (Json& entry : payload.snapshot["financial"]) {
      const auto it =
          by_cell.find({entry.value("sheet", std::string()), entry.value("cell", std::string())});
      if (it != by_cell.end()) entry["value"] = u32_to_utf8(it->second->new_text);
    }
  }
  payload.snapshot["numeric_scaling"] = std::move(scaling);
}

// ---- second scan ----

std::vector<RemainingItem> Session::_scan_copy(const Source& source, const Bytes& copy) const {
  std::vector<ScanPlace> places;
  std::vector<std::string> sheet_names;
  if (source.kind == "xlsx") {
    const Book book = load_book(copy);
    sheet_names = book.sheet_names;
    for (const Cell& c : book.cells) {
      if (c.header_row) continue;
      if (c.formula) {
        places.push_back({c.sheet, c.ref, *c.formula, "unknown"});
      } else {
        places.push_back({c.sheet, c.ref, c.text, c.role});
      }
    }
  } else if (source.kind == "csv") {
    for (const TextUnit& u : load_csv(copy).units) {
      if (!u.header_row) places.push_back({u.sheet, u.ref, u.text, u.role});
    }
  } else if (source.kind == "docx") {
    for (const TextUnit& u : units(load_docx(copy)))
      places.push_back({u.sheet, u.ref, u.text, u.role});
  } else if (source.kind == "txt") {
    places.push_back({"", "", load_txt(copy).text, "unknown"});
  } else {
    throw AnonymizerError("Повторная проверка копии для этого формата пока недоступна", "format");
  }

  std::set<std::pair<std::string, std::u32string>> excluded;
  for (const Finding& f : findings) {
    if (f.file_id == source.file_id && !f.selected) excluded.insert({f.entity_type, f.norm});
  }
  std::vector<RemainingItem> items;
  for (const ScanPlace& place : places) {
    for (Hit& hit : detect_text(place.text, place.role, all_kinds())) {
      RemainingItem item;
      item.excluded = excluded.contains({hit.entity_type, norm_for(hit.entity_type, hit.surface)});
      item.entity_type = std::move(hit.entity_type);
      item.surface = std::move(hit.surface);
      item.start = hit.start;
      item.end = hit.end;
      item.reason = std::move(hit.reason);
      item.confidence = std::move(hit.confidence);
      item.file_name = source.name;
      item.sheet = place.sheet;
      item.cell = place.cell;
      items.push_back(std::move(item));
    }
  }

  if (source.kind == "docx" || source.kind == "xlsx") {
    bool sensitive = sensitive_name(source.name);
    for (const std::string& sheet : sheet_names)
      sensitive = sensitive || sensitive_name(sheet);
    const auto warning = [&](std::string entity_type, std::string surface, std::string cell) {
      RemainingItem item;
      item.entity_type = std::move(entity_type);
      item.surface = utf8_to_u32(surface);
      item.confidence = "low";
      item.file_name = source.name;
      item.cell = std::move(cell);
      item.package_warning = true;
      return item;
    };
    if (sensitive) items.push_back(warning("PACKAGE", kNameWarning, "Имена"));
    for (const PackageWarning& w : package_warnings(copy, source.kind)) {
      RemainingItem item = warning(w.entity_type, w.surface, w.cell);
      item.sheet = w.sheet;
      items.push_back(std::move(item));
    }
  }
  return items;
}

bool Session::_formula_is_editable(const Finding& finding) const {
  const Source* source = find_source(sources, finding.file_id);
  if (!source || !source->book) return false;
  const auto index = cell_index(*source->book);
  const auto it = index.find({finding.sheet, finding.cell});
  return it != index.end() && source->book->cells[it->second].formula_raw_equals;
}

// ---- building ----

BuildResult Session::build_copy(const fs::path& output_folder, const ReviewCallback& review,
                                const Progress& progress, const CancelCheck& cancelled,
                                bool operation_names) {
  const OperationLock lock = operation_lock(root);

  if (sources.empty()) throw AnonymizerError("Сначала добавьте файлы", "empty");
  {
    using Place = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<Place, std::vector<std::pair<size_t, size_t>>> places;
    for (const Finding& f : findings) {
      if (!f.selected) continue;
      const Source* source = find_source(sources, f.file_id);
      const bool whole_text = source && source->kind == "txt";
      places[{f.file_id, f.sheet, whole_text ? "" : f.cell, f.origin}].push_back({f.start, f.end});
    }
    for (auto& [place, ranges] : places) {
      std::sort(ranges.begin(), ranges.end());
      for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
          throw AnonymizerError(
              "Выбраны пересекающиеся фрагменты. Оставьте один вариант замены в этом месте.",
              "overlapping-selection");
        }
      }
    }
  }
  {
    std::vector<std::string> places;
    for (const Finding& f : findings) {
      if (f.selected && f.origin == "formula" && !_formula_is_editable(f)) {
        places.push_back(f.sheet + "!" + f.cell);
      }
    }
    if (!places.empty()) {
      places.resize(std::min<size_t>(places.size(), 5));
      throw AnonymizerError(
          "Выбраны чувствительные данные внутри формул, которые нельзя безопасно изменить "
          "автоматически (" +
              join(places, ", ") + "). Удалите их из формулы или снимите отметку.",
          "formula-encoding");
    }
  }
  for (const Source& s : sources) {
    if (s.ocr_info && !s.ocr_info->value("reviewed", false)) {
      throw AnonymizerError(
          "Проверьте распознанные сканы: Предпросмотр файлов → Проверить распознавание.",
          "ocr-review");
    }
  }

  fs::create_directories(output_folder);
  const fs::path output = fs::canonical(output_folder);
  const std::string id = _next_operation();
  const Json before = _index();
  const fs::path stage = output / ("." + id + "-" + random_suffix());
  fs::create_directory(stage);

  bool dictionary_attempted = false;
  bool copy_placed = false;
  bool registering = false;
  std::vector<Payload> payloads;
  std::vector<fs::path> outputs;
  std::vector<RemainingItem> remaining;
  try {
    _journal.begin(id, stage, output);
    {
      Json index = _index();
      std::vector<std::string> pending = index_list(index, "pending");
      pending.push_back(id);
      index["pending"] = pending;
      _write_index(index);
    }
    std::set<std::string> used;
    for (const fs::directory_entry& entry : fs::directory_iterator(output))
      used.insert(case_fold_utf8(entry.path().filename().string()));

    std::vector<std::pair<fs::path, fs::path>> staged;
    const int total = static_cast<int>(sources.size());
    for (int i = 0; i < total; ++i) {
      const Source& source = sources[i];
      check_cancel(cancelled);
      if (progress) progress(i, total, source.name);
      RenderedCopy copy = _render(source, stage);
      _scale_payload(source, copy.payload, copy.path);
      if (source.ocr_info) {
        RemainingItem item;
        item.entity_type = "CUSTOM";
        item.surface = utf8_to_u32(kOcrWarning);
        item.cell = "OCR";
        item.confidence = "low";
        item.package_warning = true;
        item.file_name = source.name;
        remaining.push_back(std::move(item));
      }
      Bytes bytes = read_whole_file(copy.path);
      if (source.kind == "docx" || source.kind == "xlsx") {
        SanitizedPackage clean = sanitize_metadata(bytes);
        if (!clean.records.empty()) {
          write_bytes(copy.path, clean.package);
          bytes = std::move(clean.package);
          for (Occurrence& r : clean.records) {
            r.file_name = source.name;
            copy.payload.records.push_back(std::move(r));
          }
        }
      }
      std::vector<RemainingItem> found = _scan_copy(source, bytes);
      remaining.insert(remaining.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));

      std::string name = copy.path.filename().string();
      name.resize(name.size() - std::string(kPartial).size());
      if (operation_names) name = id + "__" + name;
      name = _unique_filename(name, used);
      used.insert(case_fold_utf8(name));
      copy.payload.snapshot["output_name"] = name;
      copy.payload.snapshot["output_path"] = (output / name).string();
      staged.emplace_back(copy.path, output / name);
      payloads.push_back(std::move(copy.payload));
    }

    if (!review) {
      for (const RemainingItem& item : remaining) {
        if (item.package_warning) {
          throw AnonymizerError(
              "В документе есть непроверенные вложения, ссылки или скрытые данные. Откройте "
              "проверку в приложении перед сохранением копии.",
              "package-review");
        }
      }
    } else if (!review(remaining)) {
      throw AnonymizerError(
          "Создание копии отменено. Проверьте оставшиеся значения в разделе «Что изменить».",
          "review-cancelled");
    }
    check_cancel(cancelled);

    _journal.prepare(id, staged);
    dictionary_attempted = true;
    _store(id, payloads);
    for (const auto& [temporary, final_path] : staged) {
      fs::create_hard_link(temporary, final_path);
      copy_placed = true;
      outputs.push_back(final_path);
    }
    std::set<std::string> tokens;
    for (const Finding& f : findings) {
      if (!f.token.empty()) tokens.insert(f.token);
    }
    registering = true;
    _remember(id, total, static_cast<int>(tokens.size()));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    _roll_back(id, before, stage, registering, dictionary_attempted || copy_placed);
    std::rethrow_exception(failure);
  }

  fs::remove_all(stage);
  _forget_pending(id);
  log.write(audit_line("copy", id));
  const int total = static_cast<int>(sources.size());
  if (progress) progress(total, total, "Копии сохранены");

  BuildResult result;
  result.operation_id = id;
  result.outputs = std::move(outputs);
  result.summary = summary() + "\n\n" + _rescan_summary(remaining);
  return result;
}

void Session::_roll_back(const std::string& id, const Json& before, const fs::path& stage,
                         bool registering, bool journal_needed) {
  try {
    if (registering) {
      Json index = _index();
      std::vector<std::string> rollback = index_list(index, "rollback");
      rollback.push_back(id);
      index["rollback"] = rollback;
      _write_index(index);
    }
    try {
      _journal.cleanup(id, false);
    } catch (const AnonymizerError& e) {
      if (e.code() != "vault-missing" || journal_needed) throw;
      // The journal was never written, so nothing outside the staging folder this build just
      // made can exist; that folder is ours to remove.
      fs::remove_all(stage);
    }
    _write_index(before);
    _journal.discard(id);
  } catch (const AnonymizerError&) {
    throw rollback_failed(id);
  } catch (const std::system_error&) {
    throw rollback_failed(id);
  } catch (const Json::exception&) {
    throw rollback_failed(id);
  }
}

std::string Session::_rescan_summary(const std::vector<RemainingItem>& remaining) const {
  int candidates = 0;
  int excluded = 0;
  int low = 0;
  int warnings = 0;
  for (const RemainingItem& item : remaining) {
    if (item.package_warning) {
      ++warnings;
      continue;
    }
    ++candidates;
    if (item.excluded) ++excluded;
    if (item.confidence == "low") ++low;
  }
  std::vector<std::string> lines = {
      "Повторный скан копии: осталось кандидатов — " + std::to_string(candidates) + ".",
      "Из них оставлено выбором пользователя — " + std::to_string(excluded) + ".",
      "Низкая уверенность — " + std::to_string(low) + ".",
      "Непроверенные части документа — " + std::to_string(warnings) + ".",
      "Автоматическая проверка не гарантирует обнаружение всех чувствительных данных."};
  int cleaned = 0;
  int objects = 0;
  for (const Source& s : sources) {
    if (!s.cleanup_records.empty()) ++cleaned;
    if (!s.export_records.empty()) ++objects;
  }
  if (cleaned) {
    lines.push_back("Очистка DOCX выполнена: " + std::to_string(cleaned) +
                    " файл(ов). Поддерживаемые правки приняты, комментарии и явно скрытый текст "
                    "удалены. Оригиналы сохранены в локальном словаре.");
  }
  if (objects) {
    lines.push_back("Дополнительная очистка объектов выполнена: " + std::to_string(objects) +
                    " файл(ов). Удалённые части сохранены в локальном словаре.");
  }
  return join(lines, "\n");
}

}  // namespace anonymizer
