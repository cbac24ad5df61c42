/*
 * Reads a DOCX package into paragraphs with table roles, and writes copies of it in which
 * stretches of their text are replaced. Reading inflates the XML parts under word/, finds their
 * elements, gathers text elements into paragraphs and then assigns roles from table labels and
 * headers. Detection sees the paragraphs as units; its results come back as spans keyed by part
 * and paragraph reference, become edits at the recorded offsets of the part's text, and go into a
 * rebuilt package. Those offsets hold only for the very part text they were read from, so a
 * changed document must be read again before further edits. Writing also needs the raw package,
 * which `load_docx` keeps and `read_docx` does not.
 */
#include "anonymizer/core/formats/docx/docx.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/detect/headers.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/xmltext.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

// Element names are compared by namespace, closing brace and local name, so the prefix a document
// chooses for a namespace does not matter.
const std::string kW = std::string(WORDML_NS) + "}";
const std::string kA = std::string(DRAWINGML_NS) + "}";

bool is_paragraph(const std::string& name) {
  return name == kW + "p" || name == kA + "p";
}

// Deleted revision text counts as text, so it is detected and replaced like visible text. This one
// test decides what paragraphs hold, what coverage counts and what the structure hashes pass over,
// except for the older hash; a change here alters them together.
bool is_text_element(const std::string& name) {
  return name == kW + "t" || name == kW + "delText" || name == kA + "t";
}

AnonymizerError not_docx(const char* code) {
  return AnonymizerError("Файл не является документом DOCX", code);
}

// Number 1 gives "p000001". The padding keeps references in numeric order as strings up to 999999.
std::string paragraph_ref(size_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%06zu", number);
  return buf;
}

// Headers, footers, notes and comments are taken along with the main document, as XML parts under
// word/.
bool wanted_part(const std::string& name) {
  return name.rfind("word/", 0) == 0 && name.size() >= 4 &&
         name.compare(name.size() - 4, 4, ".xml") == 0 && name.find("/_rels/") == std::string::npos;
}

// The paragraphs of one part, before table roles.
std::vector<Paragraph> part_paragraphs(const std::string& part,
                                       const std::vector<ElementSpan>& spans) {
  // Ordered by element index, so paragraphs come out in the order of their elements. A paragraph
  // without a usable text element gets no entry, and therefore no number either.
  std::map<size_t, std::vector<size_t>> nodes_of;  // paragraph element -> its text elements
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!is_text_element(spans[i].name) || spans[i].empty) continue;
    // The nearest paragraph: text in a text box belongs to the box's own paragraph.
    for (auto up = spans[i].parent; up; up = spans[*up].parent) {
      if (is_paragraph(spans[*up].name)) {
        nodes_of[*up].push_back(i);
        break;
      }
    }
  }
  std::vector<Paragraph> out;
  for (const auto& [p, nodes] : nodes_of) {
    Paragraph para;
    para.part = part;
    // Numbers start at 1 again in each part, so a reference identifies a paragraph only together
    // with its part. They must come out the same on a second reading, because updates and records
    // find paragraphs by them.
    para.ref = paragraph_ref(out.size() + 1);
    para.start = spans[p].start;
    para.end = spans[p].end;
    for (size_t n : nodes) {
      const ElementSpan& t = spans[n];
      // Two kinds of position live here: the node's offsets point into the XML of the part, while
      // spans of a paragraph count characters of the joined node texts. `_node_edits` translates
      // one into the other.
      para.text_nodes.push_back({t.open_end, t.close_start, t.text});
      para.text += t.text;
    }
    // The walk stops at the nearest table, so a paragraph in a nested table belongs to the inner
    // cell, row and table, and the outer ones are not mixed in.
    for (auto up = spans[p].parent; up; up = spans[*up].parent) {
      const std::string& name = spans[*up].name;
      if (name == kW + "tc" && !para.table_cell) {
        para.table_cell = *up;
      } else if (name == kW + "tr") {
        para.table_row = *up;
      } else if (name == kW + "tbl") {
        para.table_id = *up;
        break;
      }
    }
    out.push_back(std::move(para));
  }
  return out;
}

// A table cell with its model paragraphs, as used by the role rules.
struct Cell {
  // The pointers lead into the document's paragraph list, which must not grow or move while cells
  // are in use.
  size_t element = 0;
  std::vector<Paragraph*> paragraphs;
  // Paragraphs are joined by a space, so a title broken over two paragraphs reads as one label.
  std::u32string label() const {
    std::u32string joined;
    for (const Paragraph* p : paragraphs) {
      if (!joined.empty()) joined += U' ';
      joined += p->text;
    }
    return std::u32string(trim(joined));
  }
};

using Row = std::vector<Cell>;  // cells by element position

// The length is in characters. A digit anywhere is enough to refuse the text as a label.
bool unusable_label(std::u32string_view label) {
  return label.size() > 64 || std::any_of(label.begin(), label.end(), is_digit);
}

// A header names columns; a cell in which the detector finds a value (a signature row's
// "/В.Н. Савин/") holds data, and its row is no header row.
bool holds_value(std::u32string_view label) {
  // The detector runs with the whole set of kinds, whatever the user has chosen, since the
  // question is only whether the cell holds data.
  static const KindSet all(TYPES.begin(), TYPES.end());
  return !detect_text(label, "unknown", all).empty();
}

std::string cell_label_role(const Cell& cell) {
  const std::u32string label = cell.label();
  return unusable_label(label) ? "unknown" : label_role(label);
}

// Only these roles pass from a label to the cells on its right; other known roles stay in their
// own cell.
bool carries_over(const std::string& role) {
  return role.rfind("id:", 0) == 0 || role == "financial" || role == "accounting";
}

// Gives roles to paragraphs in table cells in two passes over each table: first from labels within
// a row, then from a header row down its columns. The first pass sets a role on each of these
// paragraphs, and the second fills only those left "unknown", so a label in the row outranks the
// column title. Cells without text have no paragraph and so do not appear in a row at all.
// Paragraphs outside tables are left as they are.
void assign_table_roles(std::vector<Paragraph>& paragraphs) {
  // table -> row -> cell, each keyed by element index so that map order is document order.
  std::map<std::pair<std::string, size_t>, std::map<size_t, std::map<size_t, Cell>>> tables;
  for (Paragraph& p : paragraphs) {
    if (!p.table_id || !p.table_row || !p.table_cell) continue;
    // The part belongs to the key because element indexes start again in each part, and two parts
    // may have tables with the same index.
    Cell& cell = tables[{p.part, *p.table_id}][*p.table_row][*p.table_cell];
    cell.element = *p.table_cell;
    cell.paragraphs.push_back(&p);
  }
  // The cells are copied, but their paragraph pointers are not redirected, so roles set through
  // the copies reach the document.
  auto rows_of = [](auto& by_row) {
    std::vector<Row> rows;
    for (auto& [r, cells] : by_row) {
      Row row;
      for (auto& [c, cell] : cells)
        row.push_back(cell);
      rows.push_back(std::move(row));
    }
    return rows;
  };

  for (auto& [table, by_row] : tables) {
    std::vector<Row> rows = rows_of(by_row);
    // Label–value rows: a value takes the role of the nearest identifying label to its left.
    for (Row& row : rows) {
      // Roles of the whole row are worked out before any is assigned. For "id:x", "unknown",
      // "financial", "unknown" the cells end up as "id:x", "id:x", "financial", "financial".
      std::vector<std::string> roles;
      for (const Cell& c : row)
        roles.push_back(cell_label_role(c));
      for (size_t i = 0; i < row.size(); ++i) {
        std::string role = roles[i];
        if (role == "unknown") {
          for (size_t j = i; j-- > 0;) {
            if (carries_over(roles[j])) {
              role = roles[j];
              break;
            }
          }
        }
        for (Paragraph* p : row[i].paragraphs) {
          // The label was read from the joined text, so with several paragraphs it says nothing
          // certain about a single one.
          p->role = row[i].paragraphs.size() == 1 ? role : "unknown";
        }
      }
    }
    // Header row: the first of the first three rows whose labels name at least two columns.
    for (size_t r = 0; r < rows.size() && r < 3; ++r) {
      // Kept by cell position, as these roles are later handed to the cells in the same position
      // below.
      std::vector<std::string> roles;
      bool usable = true;
      int naming = 0;
      for (const Cell& c : rows[r]) {
        const std::u32string label = c.label();
        if (unusable_label(label)) usable = false;
        const std::string role = column_role(label);
        // Accounting titles get their role but do not count as naming a column.
        if (role.rfind("id:", 0) == 0 || role == "financial") ++naming;
        roles.push_back(role);
      }
      // One naming column is enough for a first row of three or more plain titles without
      // digits ("Участник | Доля, % | Паспорт").
      const bool titles = r == 0 && rows[r].size() >= 3 &&
                          std::none_of(rows[r].begin(), rows[r].end(), [](const Cell& c) {
                            const std::u32string label = c.label();
                            return std::any_of(label.begin(), label.end(), is_digit);
                          });
      // A first row of three titles passes with one naming column; a row of two cells, or the
      // second or third row, needs two.
      if (!usable || naming < (titles ? 1 : 2)) continue;
      // The detector runs only on a row that would otherwise be taken.
      if (std::any_of(rows[r].begin(), rows[r].end(),
                      [](const Cell& c) { return holds_value(c.label()); })) {
        continue;
      }
      // This overrides what the first pass gave the row: a title such as a requisite's name is a
      // heading here and not a value.
      for (Cell& c : rows[r]) {
        for (Paragraph* p : c.paragraphs) {
          p->header_row = true;
          p->role = "header";
        }
      }
      for (size_t below = r + 1; below < rows.size(); ++below) {
        // Columns are matched by position only. A row with merged cells or a cell without text has
        // another count, and its cells could be shifted against the titles, so it gets no roles
        // from them.
        if (rows[below].size() != rows[r].size()) continue;
        for (size_t i = 0; i < rows[below].size(); ++i) {
          Cell& c = rows[below][i];
          if (roles[i] != "unknown" && c.paragraphs.size() == 1 &&
              c.paragraphs[0]->role == "unknown") {
            c.paragraphs[0]->role = roles[i];
          }
        }
      }
      // The first row that qualifies is the table's only header; later title rows are not looked
      // for.
      break;
    }
  }
}

// Hashes a part with its text contents blanked, so that parts which differ only in text hash
// alike: contents "abc" and "abcdef" both become TEXT, while a changed tag or attribute gives
// another hash. Elements marked empty are left as they stand, as they are in the edits.
std::string fingerprint_v2(std::u32string_view text, const std::vector<ElementSpan>& spans) {
  std::vector<XmlEdit> edits;
  for (const ElementSpan& s : spans) {
    if (is_text_element(s.name) && !s.empty) edits.push_back({s.open_end, s.close_start, U"TEXT"});
  }
  return sha256_hex(u32_to_utf8(apply_edits(text, std::move(edits))));
}

// The older form of the hash, kept next to the newer one in `legacy_structure`. It knows only the
// literal prefix w: and the plain text element, so deleted and drawing text remains part of the
// hash. Its result must stay the same for the same input, or it would no longer compare with
// earlier values.
std::string fingerprint_v1(std::u32string_view text) {
  // Each text element's content becomes "TEXT". The end tag is found by a plain search: a lazy
  // pattern over a run of many megabytes would run out of its match budget.
  static const Regex open_tag(U"<w:t(?:\\s[^>]*)?>");
  static constexpr std::u32string_view kClose = U"</w:t>";
  std::u32string out;
  size_t copied = 0;
  size_t pos = 0;
  while (const std::optional<Match> m = open_tag.search(text, pos)) {
    const size_t close = text.find(kClose, m->end());
    // Without an end tag the rest of the part is copied unchanged after the loop.
    if (close == std::u32string_view::npos) break;
    out.append(text.substr(copied, m->end() - copied));
    out += U"TEXT";
    // Copying resumes at the end tag, so the tag itself goes out with the next stretch, while the
    // search resumes after it.
    copied = close;
    pos = close + kClose.size();
  }
  out.append(text.substr(copied));
  return sha256_hex(u32_to_utf8(out));
}

std::vector<ElementSpan> part_spans(const std::string& name, std::u32string_view text) {
  try {
    return element_spans(text);
  } catch (const AnonymizerError& e) {
    // Only the XML error is reworded to name the damaged part; other errors pass on unchanged.
    if (e.code() == errc::kDocxXml) {
      throw AnonymizerError("Повреждена XML-часть DOCX: " + name, errc::kDocxXml);
    }
    throw;
  }
}

}  // namespace

// Copies the bytes, so the document does not depend on the caller's buffer.
DocxFile load_docx(std::string_view package) {
  return load_docx(SharedBytes(Bytes(package)));
}

// The package is kept because `write_docx` rebuilds the copy from `raw`, the parts that were not
// read included.
DocxFile load_docx(const SharedBytes& package) {
  DocxFile doc = read_docx(package);
  doc.raw = package;
  return doc;
}

// Builds the document without keeping the package: `raw` stays unset, so the result serves for
// reading and for edits rebuilt from a package the caller still holds, as in `replace_tokens`.
// Failures come as errors with separate codes for a broken archive, a missing required part, a
// wrong encoding and damaged XML.
DocxFile read_docx(std::string_view package) {
  std::vector<ZipEntry> entries;
  try {
    entries = read_zip_entries(package);
  } catch (const std::exception&) {
    throw not_docx(errc::kDocxZip);
  }
  std::set<std::string> names;
  for (const ZipEntry& e : entries)
    names.insert(e.name);
  // An archive that opens but lacks either of these parts is some other ZIP file.
  if (!names.contains("[Content_Types].xml") || !names.contains("word/document.xml")) {
    throw not_docx(errc::kDocxPackage);
  }
  std::vector<const ZipEntry*> texts;
  for (const ZipEntry& e : entries)
    if (wanted_part(e.name)) texts.push_back(&e);
  // Called with the very entries that the loop below inflates, and before the first of them is.
  check_model_text(texts);
  DocxFile doc;
  // Only the XML parts are inflated; media and embeddings stay compressed.
  for (const ZipEntry& e : entries) {
    if (!wanted_part(e.name)) continue;
    Bytes content;
    // The program's own errors keep their code and message; what else fails while inflating is
    // reported as a broken archive.
    try {
      content = member_content(e, package);
    } catch (const AnonymizerError&) {
      throw;
    } catch (const std::exception&) {
      throw not_docx(errc::kDocxZip);
    }
    // Must come before the conversion, because the offsets used from here on count characters of
    // the converted text.
    if (!is_valid_utf8(content)) {
      throw AnonymizerError("В документе DOCX неизвестная кодировка XML", errc::kDocxEncoding);
    }
    doc.parts[e.name] = utf8_to_u32(content);
  }
  for (const auto& [name, text] : doc.parts) {
    const std::vector<ElementSpan> spans = part_spans(name, text);
    // The copy's check reads each part as a tree, which holds only so much nesting.
    std::vector<size_t> depth(spans.size(), 0);
    for (size_t i = 0; i < spans.size(); ++i) {
      // A parent stands before its children in the list, so its depth is already known. The root
      // has depth 0, so the depth that equals the limit is the first level beyond it.
      if (spans[i].parent) depth[i] = depth[*spans[i].parent] + 1;
      if (depth[i] >= kMaxXmlDepth) {
        throw TooLargeError("в части " + name + " больше " + std::to_string(kMaxXmlDepth) +
                            " уровней вложенности элементов");
      }
    }
    for (Paragraph& p : part_paragraphs(name, spans))
      doc.paragraphs.push_back(std::move(p));
    // Both hashes are taken from the text as read, before any replacement, so they describe the
    // structure a copy has to keep.
    doc.structure[name] = fingerprint_v2(text, spans);
    doc.legacy_structure[name] = fingerprint_v1(text);
  }
  // Runs once the list is complete, since it holds pointers to the paragraphs while it works.
  assign_table_roles(doc.paragraphs);
  return doc;
}

// Compares by the parsed tree and not by the written characters, with the same test for text
// elements as the hash of the raw text. Computed on request, as it parses every part anew.
std::map<std::string, std::string> canonical_structure(const DocxFile& doc) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : doc.parts) {
    const XmlElement root = parse_xml_tree(u32_to_utf8(text));
    out[name] = sha256_hex(canonical_form(root, is_text_element));
  }
  return out;
}

std::vector<TextUnit> units(const DocxFile& doc) {
  std::vector<TextUnit> out;
  out.reserve(doc.paragraphs.size());
  for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
    const Paragraph& p = doc.paragraphs[i];
    TextUnit u;
    u.sheet = p.part;
    u.ref = p.ref;
    // The row is the paragraph's index over the whole document and does not start again at a new
    // part; `sheet` and `ref` together form the key under which updates return.
    u.row = static_cast<int>(i);
    u.col = 0;
    u.text = p.text;
    u.role = p.role;
    u.header_row = p.header_row;
    out.push_back(std::move(u));
  }
  return out;
}

// Turns spans of a paragraph's joined text into edits of its text elements. Spans must not
// overlap. One that is empty, negative or beyond the text is passed over without an error, and the
// others still apply.
std::vector<XmlEdit> _node_edits(const Paragraph& paragraph, const std::vector<TextSpan>& spans) {
  std::vector<std::u32string> texts;
  for (const TextNode& n : paragraph.text_nodes)
    texts.push_back(n.text);
  std::vector<const TextSpan*> order;
  for (const TextSpan& s : spans)
    order.push_back(&s);
  // From the last span to the first: a replacement of another length shifts only what follows it,
  // so the starts of the spans still to come remain right.
  std::stable_sort(order.begin(), order.end(),
                   [](const TextSpan* a, const TextSpan* b) { return a->start > b->start; });
  for (const TextSpan* span : order) {
    // Worked out again for each span, since the one before may have changed the length of a node.
    std::vector<long long> begins;
    long long total = 0;
    for (const auto& t : texts) {
      begins.push_back(total);
      total += static_cast<long long>(t.size());
    }
    if (span->start < 0 || span->end > total || span->end <= span->start) continue;
    std::optional<size_t> first;
    std::optional<size_t> last;
    for (size_t i = 0; i < texts.size(); ++i) {
      const long long b = begins[i];
      const long long e = b + static_cast<long long>(texts[i].size());
      // A start on a node boundary belongs to the later node, an end on it to the earlier one, so
      // no neighbour is touched needlessly. With nodes "abc" and "def", span 3–6 lies in the
      // second alone, and span 2–4 runs from the first into the second.
      if (!first && e > span->start) first = i;
      if (!last && b < span->end && span->end <= e) last = i;
    }
    if (!first || !last) continue;
    const auto local = [&](size_t i, long long at) { return static_cast<size_t>(at - begins[i]); };
    if (*first == *last) {
      std::u32string& t = texts[*first];
      t = t.substr(0, local(*first, span->start)) + span->replacement +
          t.substr(local(*first, span->end));
    } else {
      // The whole replacement goes into the first node and takes that run's formatting; nodes
      // between are emptied and the last keeps its tail. Replacing 2–4 of "abc", "def" by X leaves
      // "abX" and "ef". The elements themselves stay, so the structure hash does not change.
      texts[*first] = texts[*first].substr(0, local(*first, span->start)) + span->replacement;
      for (size_t i = *first + 1; i < *last; ++i)
        texts[i].clear();
      texts[*last] = texts[*last].substr(local(*last, span->end));
    }
  }
  // Nodes are written back whether changed or not, escaped anew because the texts are held
  // unescaped.
  std::vector<XmlEdit> edits;
  for (size_t i = 0; i < texts.size(); ++i) {
    const TextNode& n = paragraph.text_nodes[i];
    edits.push_back({n.start, n.end, xml_escape(texts[i])});
  }
  return edits;
}

namespace {

// The parts the spans change, with their new bytes.
std::map<std::string, Bytes> docx_replacements(const DocxFile& doc, const DocxUpdates& updates) {
  std::map<ParagraphKey, const Paragraph*> by_key;
  for (const Paragraph& p : doc.paragraphs)
    by_key[{p.part, p.ref}] = &p;
  std::map<std::string, std::vector<XmlEdit>> per_part;
  for (const auto& [key, spans] : updates) {
    const auto it = by_key.find(key);
    // A missing paragraph stops the write: going on would leave the value in the copy without
    // notice.
    if (it == by_key.end())
      throw AnonymizerError("Абзац DOCX больше не найден", errc::kDocxParagraph);
    auto edits = _node_edits(*it->second, spans);
    // Edits of one part are gathered and applied in a single call, as their offsets all refer to
    // the text before the first edit.
    auto& list = per_part[key.first];
    list.insert(list.end(), edits.begin(), edits.end());
  }
  std::map<std::string, Bytes> replacements;
  for (auto& [part, edits] : per_part) {
    replacements[part] = u32_to_utf8(apply_edits(doc.parts.at(part), std::move(edits)));
  }
  return replacements;
}

}  // namespace

// The document must come from `load_docx`, whose `raw` is the package rebuilt here.
Bytes write_docx(const DocxFile& doc, const DocxUpdates& updates) {
  return rebuild_zip(doc.raw, docx_replacements(doc, updates));
}

// Hands the package to the sink as it is built, for callers that need not hold it in memory.
void write_docx(const DocxFile& doc, const DocxUpdates& updates, const ByteSink& write) {
  rebuild_zip_into(write, doc.raw, docx_replacements(doc, updates));
}

// Puts values back for their tokens in a returned document, in up to two rounds. The first
// replaces tokens found in the paragraphs' text, with the recorded occurrence as a help where
// there is one. The second, only with `exact_nodes`, reads the result again and restores the
// recorded division of text among the nodes. `changed_forms`, if given, collects the non-empty
// written forms that the edits report.
Bytes replace_tokens(std::string_view package, const std::map<std::string, std::u32string>& aliases,
                     const ExactNodes* exact_nodes, const ParagraphRecords* recorded,
                     std::vector<std::string>* changed_forms) {
  // Read without a copy of the package: a large returned document is held once.
  const DocxFile doc = read_docx(package);
  DocxUpdates updates;
  for (const Paragraph& p : doc.paragraphs) {
    const Occurrence* unit = nullptr;
    if (recorded) {
      const auto it = recorded->find({p.part, p.ref});
      if (it != recorded->end()) unit = it->second;
    }
    for (ValueEdit& e : value_edits(p.text, aliases, unit)) {
      if (changed_forms && !e.written.empty()) changed_forms->push_back(e.written);
      updates[{p.part, p.ref}].push_back(
          {static_cast<long long>(e.start), static_cast<long long>(e.end), std::move(e.value)});
    }
  }
  std::map<std::string, Bytes> replacements = docx_replacements(doc, updates);
  // With no token found the package is returned byte for byte and not packed again.
  Bytes result = updates.empty() ? Bytes(package) : rebuild_zip(package, replacements);
  if (!exact_nodes) return result;

  // Values differ in length from their tokens, so the node offsets of the first reading no longer
  // hold.
  const DocxFile again = read_docx(result);
  std::map<std::string, std::vector<XmlEdit>> per_part;
  for (const Paragraph& p : again.paragraphs) {
    const auto it = exact_nodes->find({p.part, p.ref});
    // The recorded texts fit only a paragraph with the same number of nodes. Where the count
    // differs, the result of the first round stays.
    if (it == exact_nodes->end() || it->second.size() != p.text_nodes.size()) continue;
    for (size_t i = 0; i < p.text_nodes.size(); ++i) {
      per_part[p.part].push_back(
          {p.text_nodes[i].start, p.text_nodes[i].end, xml_escape(it->second[i])});
    }
  }
  if (per_part.empty()) return result;
  // The final package is made from the returned one with every replaced part, as rewriting the
  // first result would make it (a replaced member's record does not depend on the one before),
  // so that the returned document, the first result and the final one are never held at once.
  Bytes().swap(result);
  // Starts from the text that already holds the first round's values, so overwriting the entry
  // loses none of them. Parts changed only in the first round keep their entry and still go into
  // the final package.
  for (auto& [part, edits] : per_part) {
    replacements[part] = u32_to_utf8(apply_edits(again.parts.at(part), std::move(edits)));
  }
  return rebuild_zip(package, replacements);
}

// Returns how many non-empty text elements the part has and how many of them a paragraph holds.
// Unequal counts mean that some text lies outside paragraphs, where detection and replacement do
// not reach it.
std::pair<size_t, size_t> text_coverage(std::u32string_view part_text) {
  const std::vector<ElementSpan> spans = element_spans(part_text);
  size_t all = 0;
  for (const ElementSpan& s : spans) {
    if (is_text_element(s.name) && !s.text.empty()) ++all;
  }
  size_t in_paragraphs = 0;
  for (const Paragraph& p : part_paragraphs("", spans)) {
    for (const TextNode& n : p.text_nodes) {
      if (!n.text.empty()) ++in_paragraphs;
    }
  }
  return {all, in_paragraphs};
}

// Replaces whole members with the bytes given, without paragraph edits or escaping. Like
// `write_docx` it needs the kept package.
Bytes rebuild_zip_from_docx(const DocxFile& doc, const std::map<std::string, Bytes>& replacements) {
  return rebuild_zip(doc.raw, replacements);
}

}  // namespace anonymizer
