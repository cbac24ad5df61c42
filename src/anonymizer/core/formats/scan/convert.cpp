#include "anonymizer/core/formats/scan/convert.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

constexpr double kAnchorReach = 0.025;

double number(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

double centre(const ScanItem& item) {
  return item.y + item.height / 2;
}

std::u32string joined(const ScanLine& line) {
  std::u32string out;
  for (const ScanItem* item : line) {
    if (!out.empty()) out += U' ';
    out += item->text;
  }
  return out;
}

size_t word_count(std::u32string_view text) {
  size_t words = 0;
  bool inside = false;
  for (char32_t c : text) {
    const bool space = is_space(c);
    if (!space && !inside) ++words;
    inside = !space;
  }
  return words;
}

// The anchor nearest to x (the lower index on a tie), or none when no anchor is nearer than
// `reach`.
std::optional<size_t> nearest_anchor(const std::vector<double>& anchors, double x, double reach) {
  std::optional<size_t> best;
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (!best || std::abs(anchors[i] - x) < std::abs(anchors[*best] - x)) best = i;
  }
  if (best && !(std::abs(anchors[*best] - x) < reach)) return std::nullopt;
  return best;
}

// Text as character data, the single quote written as a numeric reference as well.
std::u32string escaped(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : xml_escape(text)) {
    if (c == U'\'') {
      out += U"&#x27;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string csv_field(std::u32string_view text) {
  const std::string field = u32_to_utf8(text);
  if (field.find_first_of(";\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Bytes csv_of(const std::vector<std::vector<std::u32string>>& rows) {
  Bytes out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    if (row.size() == 1 && row[0].empty()) {
      out += "\"\"\n";
      continue;
    }
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ';';
      out += csv_field(row[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<ScanItem> scan_items(const Json& page) {
  std::vector<ScanItem> items;
  const auto list = page.find("items");
  if (list == page.end() || !list->is_array()) return items;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    items.push_back({text != item.end() && text->is_string() ? utf8_to_u32(text->get<std::string>())
                                                             : std::u32string(),
                     number(item, "x"), number(item, "y"), number(item, "width"),
                     number(item, "height")});
  }
  return items;
}

std::vector<ScanLine> grouped_lines(const std::vector<ScanItem>& items) {
  std::vector<const ScanItem*> sorted;
  for (const ScanItem& item : items)
    sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ScanItem* a, const ScanItem* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  std::vector<ScanLine> lines;
  for (const ScanItem* item : sorted) {
    ScanLine* home = nullptr;
    // Only the three newest lines: text further up cannot be on this line any more.
    for (size_t back = 0; back < 3 && back < lines.size(); ++back) {
      ScanLine& line = lines[lines.size() - 1 - back];
      const ScanItem* first = line.front();
      if (std::abs(centre(*first) - centre(*item)) < 0.55 * std::max(first->height, item->height)) {
        home = &line;
        break;
      }
    }
    if (home) {
      home->push_back(item);
    } else {
      lines.push_back({item});
    }
  }
  for (ScanLine& line : lines) {
    std::stable_sort(line.begin(), line.end(),
                     [](const ScanItem* a, const ScanItem* b) { return a->x < b->x; });
  }
  return lines;
}

std::vector<double> table_anchors(const std::vector<ScanLine>& lines) {
  std::vector<std::pair<double, int>> clusters;  // (position, count)
  for (const ScanLine& line : lines) {
    if (line.size() < 2) continue;
    for (const ScanItem* item : line) {
      auto it = std::find_if(clusters.begin(), clusters.end(), [&](const auto& c) {
        return std::abs(c.first - item->x) < kAnchorReach;
      });
      if (it != clusters.end()) {
        ++it->second;
      } else {
        clusters.emplace_back(item->x, 1);
      }
    }
  }
  std::vector<double> anchors;
  for (const auto& [position, count] : clusters) {
    if (count >= 2) anchors.push_back(position);
  }
  std::sort(anchors.begin(), anchors.end());
  return anchors;
}

bool is_table(const std::vector<ScanItem>& items) {
  static const Regex prose(
      U"дополнительн[а-я]* соглашени|именуем[а-я]* (?:в дальнейшем|далее)|неотъемлем[а-я]* "
      U"част|настоящ[а-я]* договор|действующ[а-я]* на основан");
  static const Regex amount(U"[+\u2212-]?[\\d\\s.,%]+");
  std::u32string all;
  for (const ScanItem& item : items) {
    if (!all.empty()) all += U' ';
    all += item.text;
  }
  if (prose.search(case_fold(all))) return false;

  const std::vector<ScanLine> lines = grouped_lines(items);
  const std::vector<double> anchors = table_anchors(lines);
  if (anchors.size() < 2 || anchors.size() > 20) return false;
  const size_t needed = std::max<size_t>(2, anchors.size() - 1);
  std::vector<const ScanLine*> consistent;
  for (const ScanLine& line : lines) {
    std::set<size_t> matched;
    for (const ScanItem* item : line) {
      if (auto a = nearest_anchor(anchors, item->x, kAnchorReach)) matched.insert(*a);
    }
    if (matched.size() >= needed) consistent.push_back(&line);
  }
  if (consistent.size() < 3 || double(consistent.size()) < 0.65 * double(lines.size()))
    return false;
  size_t with_numbers = 0;
  size_t cells = 0;
  size_t wordy = 0;
  for (const ScanLine* line : consistent) {
    bool numeric = false;
    for (const ScanItem* item : *line) {
      numeric = numeric || amount.full_match(trim(item->text));
      ++cells;
      if (word_count(item->text) >= 9) ++wordy;
    }
    if (numeric) ++with_numbers;
  }
  return with_numbers >= 2 && double(wordy) <= 0.15 * double(cells);
}

std::vector<std::vector<std::u32string>> table_rows(const std::vector<ScanItem>& items) {
  const std::vector<ScanLine> lines = grouped_lines(items);
  const std::vector<double> anchors = table_anchors(lines);
  std::vector<std::vector<std::u32string>> rows;
  for (const ScanLine& line : lines) {
    if (anchors.size() < 2) {
      rows.push_back({joined(line)});
      continue;
    }
    std::vector<std::u32string> row(anchors.size());
    for (const ScanItem* item : line) {
      std::u32string& cell = row[*nearest_anchor(anchors, item->x, INFINITY)];
      if (!cell.empty()) cell += U' ';
      cell += item->text;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::u32string> document_lines(const std::vector<ScanItem>& items) {
  static const Regex fresh(
      U"^(?:\\d+[.)]|договор\\b|дополнительное|адреса\\b|реквизиты|подписи|за[её]мщик|"
      U"за[её]модавец)",
      Regex::kIgnoreCase);
  static const Regex labelled(U"^.{1,35}:");
  static const Regex closed(U"[.!?:;]\\s*$");
  std::vector<std::u32string> paragraphs;
  const ScanItem* previous_first = nullptr;
  std::u32string previous_text;
  for (const ScanLine& line : grouped_lines(items)) {
    const std::u32string text(trim(joined(line)));
    if (text.empty()) continue;
    const ScanItem* first = line.front();
    const std::u32string_view before = trim(previous_text);
    const bool continues =
        previous_first &&
        first->y - previous_first->y < 1.9 * std::max(first->height, previous_first->height) &&
        !fresh.match_at(text) && !labelled.match_at(text) && !closed.search(previous_text) &&
        (word_count(previous_text) >= 7 || (!before.empty() && before.back() == U','));
    if (continues) {
      paragraphs.back() += U' ';
      paragraphs.back() += text;
    } else {
      paragraphs.push_back(text);
    }
    previous_first = first;
    previous_text = text;
  }
  return paragraphs;
}

Bytes make_document(const std::vector<std::vector<std::u32string>>& pages) {
  static const Regex title(U"^(?:дополнительное соглашение|договор|адреса[, ]|реквизиты|подписи)",
                           Regex::kIgnoreCase);
  std::u32string body;
  for (size_t p = 0; p < pages.size(); ++p) {
    for (const std::u32string& text : pages[p]) {
      body += U"<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r>";
      if (title.match_at(text)) body += U"<w:rPr><w:b/></w:rPr>";
      body += U"<w:t xml:space=\"preserve\">" + escaped(text) + U"</w:t></w:r></w:p>";
    }
    if (p + 1 < pages.size()) body += U"<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
  }
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      u32_to_utf8(body) +
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
      "w:bottom=\"1134\" w:left=\"1134\"/></w:sectPr></w:body></w:document>";
  return new_zip(
      {{"[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
        "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
        "PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
       {"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rIdDocument\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml", document}},
      std::time(nullptr));
}

std::pair<Bytes, std::string> convert_pages(const Json& pages,
                                            const std::optional<std::string>& mode) {
  std::vector<std::vector<ScanItem>> items;
  if (pages.is_array()) {
    for (const Json& page : pages)
      items.push_back(scan_items(page));
  }
  std::string chosen;
  if (mode) {
    chosen = *mode;
  } else {
    const bool tables = !items.empty() && std::all_of(items.begin(), items.end(),
                                                      [](const std::vector<ScanItem>& page) {
                                                        return is_table(page);
                                                      });
    chosen = tables ? "table" : "document";
  }
  if (chosen == "document") {
    std::vector<std::vector<std::u32string>> paragraphs;
    for (const auto& page : items)
      paragraphs.push_back(document_lines(page));
    return {make_document(paragraphs), "docx"};
  }
  std::vector<std::vector<std::u32string>> rows;
  for (size_t p = 0; p < items.size(); ++p) {
    std::vector<std::vector<std::u32string>> page_rows = table_rows(items[p]);
    if (!rows.empty() && !page_rows.empty())
      rows.push_back({U"Страница " + utf8_to_u32(std::to_string(p + 1))});
    rows.insert(rows.end(), page_rows.begin(), page_rows.end());
  }
  return {csv_of(rows), "csv"};
}

}  // namespace anonymizer
