#include "anonymizer/core/formats/scan/visual.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/formats/scan/ocr_bridge.hpp"

namespace anonymizer {
namespace {

double number_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
}

// An offset as the reader writes it; a negative or absurd one is clamped, never cast as it is.
size_t offset_of(const Json& map, const char* key) {
  const double value = number_of(map, key);
  return value > 0 ? static_cast<size_t>(std::min(value, 1e12)) : 0;
}

std::u32string text_of(const Json& item) {
  const auto it = item.find("text");
  return it != item.end() && it->is_string() ? utf8_to_u32(it->get<std::string>())
                                             : std::u32string();
}

// Lines that name a field of a requisites block: they end an address.
const Regex& field_line() {
  static const Regex re(U"^(?:телефон|email|инн|кпп|огрн|банк|сч[её]т|в\\s+лице|директор|сумма)\\b",
                        Regex::kIgnoreCase);
  return re;
}

// Lines that go on with an address: a number, a street part, or "Town," at the start.
const Regex& address_continuation() {
  static const Regex re(U"^(?:\\d|г\\.|ул\\.|улица|дом|корп|кв\\.|офис|[А-ЯЁA-Z][\\w -]{1,60},)");
  return re;
}

const Regex& address_label() {
  static const Regex re(U"\\b(?:адрес|address|по\\s+адресу)\\s*:", Regex::kIgnoreCase);
  return re;
}

bool ends_with_comma(const std::u32string& text) {
  size_t end = text.size();
  while (end > 0 && is_space(text[end - 1]))
    --end;
  return end > 0 && text[end - 1] == U',';
}

struct PageText {
  std::u32string text;
  std::vector<VisualWord> words;
};

PageText page_text(const Json& page) {
  PageText out;
  const auto items_it = page.find("items");
  if (items_it == page.end() || !items_it->is_array()) return out;
  std::vector<const Json*> items;
  for (const Json& item : *items_it) {
    if (item.is_object()) items.push_back(&item);
  }
  std::stable_sort(items.begin(), items.end(), [](const Json* a, const Json* b) {
    const double ay = number_of(*a, "y");
    const double by = number_of(*b, "y");
    if (ay != by) return ay < by;
    return number_of(*a, "x") < number_of(*b, "x");
  });
  bool address = false;
  for (const Json* item : items) {
    const std::u32string value = text_of(*item);
    const bool field = field_line().match_at(value).has_value();
    const bool continuation = address && !field && address_continuation().match_at(value);
    if (!out.text.empty()) {
      out.text += ends_with_comma(out.text) || continuation ? U" " : U"\n";
    }
    if (field) address = false;
    if (address_label().search(value)) address = true;
    const size_t offset = out.text.size();
    out.text += value;

    const auto words = item->find("words");
    if (words == item->end() || !words->is_array() || words->empty()) {
      out.words.push_back({offset, offset + value.size(), number_of(*item, "x"),
                           number_of(*item, "y"), number_of(*item, "width"),
                           number_of(*item, "height"), true});
      continue;
    }
    for (const Json& word : *words) {
      if (!word.is_object()) continue;
      out.words.push_back({offset + offset_of(word, "start"), offset + offset_of(word, "end"),
                           number_of(word, "x"), number_of(word, "y"), number_of(word, "width"),
                           number_of(word, "height"), false});
    }
  }
  return out;
}

[[noreturn]] void geometry(const char* message) {
  throw AnonymizerError(message, errc::kVisualGeometry);
}

const VisualBook& book_of(const Source& source) {
  static const VisualBook empty;
  return source.visual ? *source.visual : empty;
}

// One box per row of the words: words whose tops are within half the larger height share a row.
std::vector<Region> row_boxes(const std::vector<const VisualWord*>& words) {
  std::vector<std::vector<const VisualWord*>> rows;
  for (const VisualWord* w : words) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
      const VisualWord* first = r.front();
      return std::abs(first->y - w->y) < 0.5 * std::max(first->height, w->height);
    });
    if (row == rows.end()) {
      rows.push_back({w});
    } else {
      row->push_back(w);
    }
  }
  constexpr double kWiden = 0.0015;
  std::vector<Region> boxes;
  for (const auto& row : rows) {
    double left = row.front()->x;
    double top = row.front()->y;
    double right = row.front()->x + row.front()->width;
    double bottom = row.front()->y + row.front()->height;
    for (const VisualWord* w : row) {
      left = std::min(left, w->x);
      top = std::min(top, w->y);
      right = std::max(right, w->x + w->width);
      bottom = std::max(bottom, w->y + w->height);
    }
    Region box;
    box.x = std::max(0.0, left - kWiden);
    box.y = std::max(0.0, top - kWiden);
    box.width = std::min(1.0, right + kWiden) - box.x;
    box.height = std::min(1.0, bottom + kWiden) - box.y;
    boxes.push_back(box);
  }
  return boxes;
}

}  // namespace

VisualBook visual_book(Json pages) {
  VisualBook book;
  if (!pages.is_array()) pages = Json::array();
  for (const Json& page : pages) {
    PageText text = page_text(page);
    book.texts.push_back(std::move(text.text));
    book.words.push_back(std::move(text.words));
    book.locations.push_back("page-" + std::to_string(book.locations.size()));
  }
  book.pages = std::move(pages);
  return book;
}

std::pair<VisualBook, Json> load_visual(std::string_view raw, const std::string& suffix,
                                        const CancelCheck& cancelled) {
  if (raw.size() > kMaxVisualInput) {
    throw AnonymizerError("PDF или изображение больше 64 МБ. Разделите файл на части.",
                          errc::kVisualSize);
  }
  Recognition recognition = recognize(raw, suffix, cancelled, true);
  return {visual_book(std::move(recognition.pages)), std::move(recognition.summary)};
}

std::string visual_suffix(const Source& source) {
  return lower_ascii(source.path.extension().string());
}

int page_index(const std::string& location) {
  const size_t dash = location.rfind('-');
  const std::string number = dash == std::string::npos ? location : location.substr(dash + 1);
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(number);
}

std::vector<Mask> masks(const Source& source, const std::vector<Finding>& findings) {
  const VisualBook& book = book_of(source);
  std::vector<Mask> out;
  for (const Finding& f : findings) {
    if (f.file_id != source.file_id || !f.selected || f.overridden) continue;
    const int page = page_index(f.sheet);
    std::vector<Region> boxes;
    if (f.region) {
      boxes.push_back(*f.region);
    } else if (page >= 0 && static_cast<size_t>(page) < book.words.size()) {
      std::vector<const VisualWord*> words;
      for (const VisualWord& w : book.words[static_cast<size_t>(page)]) {
        if (w.start >= f.end || w.end <= f.start) continue;
        if (w.coarse && (f.start > w.start || f.end < w.end)) {
          geometry("OCR не определил точные границы фрагмента. Выделите область страницы вручную.");
        }
        words.push_back(&w);
      }
      boxes = row_boxes(words);
    }
    if (boxes.empty()) {
      geometry("Не найдены координаты выбранного фрагмента. Выделите область страницы вручную.");
    }
    for (size_t i = 0; i < boxes.size(); ++i)
      out.push_back({page, boxes[i], i == 0 ? f.token : std::string()});
  }
  return out;
}

Json masks_json(const std::vector<Mask>& regions) {
  Json list = Json::array();
  for (const Mask& m : regions) {
    list.push_back({{"page", m.page},
                    {"x", m.box.x},
                    {"y", m.box.y},
                    {"width", m.box.width},
                    {"height", m.box.height},
                    {"label", m.label}});
  }
  return list;
}

std::string visual_command(const Bytes& raw, const std::string& suffix, int page,
                           const std::vector<Mask>& regions, bool export_file) {
  std::string kind = suffix;
  kind.erase(0, kind.find_first_not_of('.'));
  const Json command = {{"action", export_file ? "export" : "render"},
                        {"data", base64_encode(raw)},
                        {"kind", lower_ascii(kind)},
                        {"page", page},
                        {"masks", masks_json(regions)},
                        {"dpi", export_file ? 240 : 110}};
  JsonStyle style;
  style.ensure_ascii = true;
  return dumps(command, style);
}

Bytes render_visual(const Bytes& raw, const std::string& suffix, int page,
                    const std::vector<Mask>& regions, bool export_file,
                    const CancelCheck& cancelled) {
  return run_helper(visual_command(raw, suffix, page, regions, export_file), {"--visual"},
                    cancelled);
}

std::u32string region_identity(const std::string& file_id, int page, const Region& region) {
  char box[160];
  std::snprintf(box, sizeof box, "%.6f,%.6f,%.6f,%.6f", region.x, region.y, region.width,
                region.height);
  return utf8_to_u32("region:" + file_id + ":page-" + std::to_string(page) + ":" + box);
}

}  // namespace anonymizer
