#include "anonymizer/core/formats/docx/docx_preview.hpp"

#include <algorithm>
#include <optional>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/xmltext.hpp"

namespace anonymizer {

namespace {

std::string escaped(std::u32string_view text) {
  return u32_to_utf8(xml_escape(text));
}

bool switched_off(const ElementSpan& element, std::initializer_list<std::string_view> off) {
  const auto it = element.attrs.find(std::string(WORDML_NS) + "}val");
  if (it == element.attrs.end()) return false;
  return std::find(off.begin(), off.end(), it->second) != off.end();
}

// The CSS of the run element `run`: its b, i and u descendants unless switched off.
std::string run_style(const std::vector<ElementSpan>& spans, size_t run) {
  const std::string b = std::string(WORDML_NS) + "}b";
  const std::string i = std::string(WORDML_NS) + "}i";
  const std::string u = std::string(WORDML_NS) + "}u";
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::vector<size_t> stack(spans[run].children.begin(), spans[run].children.end());
  while (!stack.empty()) {
    const ElementSpan& e = spans[stack.back()];
    stack.pop_back();
    if (e.name == b && !switched_off(e, {"0", "false", "off"})) bold = true;
    if (e.name == i && !switched_off(e, {"0", "false", "off"})) italic = true;
    if (e.name == u && !switched_off(e, {"none"})) underline = true;
    stack.insert(stack.end(), e.children.begin(), e.children.end());
  }
  std::string css;
  if (bold) css += "font-weight:700;";
  if (italic) css += "font-style:italic;";
  if (underline) css += "text-decoration:underline;";
  return css;
}

std::string part_heading(const std::string& part) {
  if (part == "word/document.xml") return "Основной документ";
  if (part.find("header") != std::string::npos || part.find("footer") != std::string::npos)
    return "Колонтитул";
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? part : part.substr(slash + 1);
}

// One paragraph's content: the pieces of its text nodes with their styles, and the findings
// marked or replaced.
std::string paragraph_html(const Paragraph& p, const std::vector<const Finding*>& marks,
                           bool replaced, const DocxRunStyles& styles) {
  // Node ranges in the paragraph's text; a text that is not its nodes joined has no styles.
  struct Piece {
    size_t start;
    size_t end;
    const std::string* css;
  };
  std::vector<Piece> pieces;
  size_t at = 0;
  for (const TextNode& node : p.text_nodes) {
    const auto style = styles.find({p.part, node.start});
    pieces.push_back({at, at + node.text.size(), style == styles.end() ? nullptr : &style->second});
    at += node.text.size();
  }
  if (at != p.text.size()) pieces = {{0, p.text.size(), nullptr}};
  const auto styled = [&](size_t from, size_t to) {
    std::string out;
    for (const Piece& piece : pieces) {
      const size_t a = std::max(from, piece.start);
      const size_t b = std::min(to, piece.end);
      if (a >= b) continue;
      const std::string text = escaped(std::u32string_view(p.text).substr(a, b - a));
      out += piece.css ? "<span style=\"" + *piece.css + "\">" + text + "</span>" : text;
    }
    return out;
  };
  std::string html;
  size_t done = 0;
  for (const Finding* f : marks) {
    if (f->start < done || f->end > p.text.size() || f->start > f->end) continue;
    html += styled(done, f->start);
    if (replaced) {
      html += "<span style=\"color:#6655F5;background:#EFEAFF;font-weight:600\">" +
              escaped(utf8_to_u32(f->token)) + "</span>";
    } else {
      html += "<span style=\"background:#FFF0C2;color:#8F4D00\">" + styled(f->start, f->end) +
              "</span>";
    }
    done = f->end;
  }
  return html + styled(done, p.text.size());
}

}  // namespace

DocxRunStyles docx_run_styles(const DocxFile& doc) {
  const std::string run = std::string(WORDML_NS) + "}r";
  DocxRunStyles styles;
  for (const auto& [part, xml] : doc.parts) {
    bool used = false;
    for (const Paragraph& p : doc.paragraphs)
      used = used || p.part == part;
    if (!used) continue;
    const std::vector<ElementSpan> spans = element_spans(xml);
    std::map<size_t, size_t> by_open_end;  // where a start tag ends -> element
    for (size_t i = 0; i < spans.size(); ++i)
      by_open_end.emplace(spans[i].open_end, i);
    std::map<size_t, std::string> run_css;
    for (const Paragraph& p : doc.paragraphs) {
      if (p.part != part) continue;
      for (const TextNode& node : p.text_nodes) {
        const auto element = by_open_end.find(node.start);
        if (element == by_open_end.end()) continue;
        std::optional<size_t> at = element->second;
        while (at && spans[*at].name != run)
          at = spans[*at].parent;
        if (!at) continue;
        auto [css, added] = run_css.try_emplace(*at);
        if (added) css->second = run_style(spans, *at);
        if (!css->second.empty()) styles[{part, node.start}] = css->second;
      }
    }
  }
  return styles;
}

HtmlPreview document_html(const DocxFile& doc, const std::vector<const Finding*>& findings,
                          bool replaced, size_t limit, bool highlight,
                          const DocxRunStyles* styles) {
  HtmlPreview out;
  out.clipped = doc.paragraphs.size() > limit;
  const size_t shown = std::min(limit, doc.paragraphs.size());
  std::optional<DocxRunStyles> own;
  if (!styles) styles = &own.emplace(docx_run_styles(doc));

  // (part, paragraph) -> its findings in order of start.
  std::map<std::pair<std::string, std::string>, std::vector<const Finding*>> marks;
  if (replaced || highlight) {
    for (const Finding* f : findings)
      marks[{f->sheet, f->cell}].push_back(f);
    for (auto& [key, list] : marks) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Finding* a, const Finding* b) { return a->start < b->start; });
    }
  }
  const auto content = [&](const Paragraph& p) {
    static const std::vector<const Finding*> none;
    const auto it = marks.find({p.part, p.ref});
    return paragraph_html(p, it == marks.end() ? none : it->second, replaced, *styles);
  };

  std::vector<std::string> parts;
  for (size_t i = 0; i < shown; ++i) {
    if (std::find(parts.begin(), parts.end(), doc.paragraphs[i].part) == parts.end())
      parts.push_back(doc.paragraphs[i].part);
  }
  std::string& html = out.html;
  html = "<div style=\"font-family:'Helvetica Neue';font-size:13px;color:#1B2540\">";
  for (const std::string& part : parts) {
    html += "<h4 style=\"color:#66718B;font-size:11px\">" +
            escaped(utf8_to_u32(part_heading(part))) + "</h4>";
    for (size_t i = 0; i < shown;) {
      const Paragraph& p = doc.paragraphs[i];
      if (p.part != part) {
        ++i;
        continue;
      }
      if (!p.table_row) {
        html += "<p style=\"margin:8px 0;line-height:1.35\">" + content(p) + "</p>";
        ++i;
        continue;
      }
      // One table per table row, one cell per table cell in order of appearance.
      std::vector<std::pair<std::optional<size_t>, std::string>> cells;
      for (; i < shown && doc.paragraphs[i].part == part &&
             doc.paragraphs[i].table_row == p.table_row;
           ++i) {
        const Paragraph& q = doc.paragraphs[i];
        if (cells.empty() || cells.back().first != q.table_cell)
          cells.emplace_back(q.table_cell, "");
        cells.back().second += "<p style=\"margin:8px 0;line-height:1.35\">" + content(q) + "</p>";
      }
      html +=
          "<table width=\"100%\" cellpadding=\"7\" style=\"border:1px solid #DDE3F3;"
          "border-collapse:collapse\"><tr>";
      for (const auto& [cell, text] : cells)
        html += "<td style=\"border:1px solid #DDE3F3\">" + text + "</td>";
      html += "</tr></table>";
    }
  }
  html += "</div>";
  return out;
}

}  // namespace anonymizer
