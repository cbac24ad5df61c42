/*
 * Writes the anonymized copy of a Word document, compares a returned copy with what was written,
 * and puts the original values back. Rendering plans the edits per paragraph, writes the file,
 * reads it back to check it, and yields a snapshot plus one record per changed paragraph.
 * Comparing and restoring both start from that snapshot and those records, and share the same
 * judgement of whether structure and paragraph count still hold. A paragraph is identified
 * throughout by part and reference, which findings and records carry in their sheet and cell
 * fields.
 */
#include "anonymizer/core/formats/docx/docx_copies.hpp"

#include <map>
#include <optional>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/copies/integrity.hpp"
#include "anonymizer/core/formats/format.hpp"
#include "anonymizer/core/formats/office/package_bundle.hpp"
#include "anonymizer/core/model/kinds.hpp"
#include "anonymizer/core/package/xml_tree.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

// Where a paragraph is, as a user finds it: "абзац 61" in the body; the kind and file of the
// part before it elsewhere ("нижний колонтитул (footer1.xml), абзац 2").
std::string paragraph_label(const std::string& part, const std::string& ref) {
  // "p000061" becomes "61" and an all-zero number becomes "0"; a reference that does not start
  // with "p" is shown as it is.
  std::string number = ref;
  if (ref.size() > 1 && ref[0] == 'p') {
    const size_t digits = ref.find_first_not_of('0', 1);
    number = digits == std::string::npos ? "0" : ref.substr(digits);
  }
  const std::string where = "абзац " + number;
  if (part == "word/document.xml") return where;
  const std::string file = part.substr(part.rfind('/') + 1);
  static const std::pair<const char*, const char*> kKinds[] = {
      {"header", "верхний колонтитул"}, {"footer", "нижний колонтитул"}, {"footnotes", "сноски"},
      {"endnotes", "концевые сноски"},  {"comments", "примечания"},
  };
  // Matching by prefix lets numbered files such as "footer1.xml" find their kind; a part that
  // matches none is shown with its full path.
  for (const auto& [prefix, kind] : kKinds) {
    if (file.starts_with(prefix)) return std::string(kind) + " (" + file + "), " + where;
  }
  return part + ", " + where;
}

// What replacing the selected findings does to the document: the node edits per paragraph, the
// paragraph texts they must give, and the rows that undo them.
struct DocxPlan {
  DocxUpdates updates;
  std::map<ParagraphKey, std::u32string> expected;
  std::vector<Occurrence> records;
};

// Edits, expected text and undo record of a paragraph all come from the same spans, so the later
// check and the restore describe exactly what was written. One finding in an unknown paragraph
// stops the whole plan.
DocxPlan plan_docx(const Source& source, const std::vector<Finding>& findings) {
  const DocxFile& doc = *source.docx;
  std::map<ParagraphKey, const Paragraph*> paragraphs;
  for (const Paragraph& p : doc.paragraphs)
    paragraphs.try_emplace({p.part, p.ref}, &p);

  // The map sorts by key, so this list keeps the paragraphs in the order their first finding was
  // selected; the records follow it.
  std::vector<ParagraphKey> order;
  std::map<ParagraphKey, std::vector<const Finding*>> groups;
  for (const Finding* f : selected_of(source, findings, "value")) {
    const ParagraphKey key{f->sheet, f->cell};
    auto [it, added] = groups.try_emplace(key);
    if (added) order.push_back(key);
    it->second.push_back(f);
  }

  DocxPlan plan;
  for (const ParagraphKey& key : order) {
    const auto found = paragraphs.find(key);
    if (found == paragraphs.end()) {
      throw AnonymizerError("Абзац DOCX больше не найден", errc::kDocxParagraph);
    }
    const Paragraph& p = *found->second;
    const std::vector<SpanReplacement> spans = spans_of(groups.at(key));
    std::u32string replaced = apply_spans(p.text, spans);
    std::vector<TextSpan>& list = plan.updates[key];
    for (const SpanReplacement& s : spans) {
      list.push_back({static_cast<long long>(s.start), static_cast<long long>(s.end), s.text});
    }
    // The node texts are kept from before the replacement, because the paragraph text does not
    // tell where one node ends and the next begins. Nodes "Iv" and "an" are stored as ["Iv","an"].
    Json nodes = Json::array();
    for (const TextNode& n : p.text_nodes)
      nodes.push_back(u32_to_utf8(n.text));
    Occurrence r = text_record(source, key.first, key.second, p.text, replaced);
    r.value_type = "docx-nodes";
    r.original_raw = dumps(nodes);
    plan.records.push_back(std::move(r));
    plan.expected[key] = std::move(replaced);
  }
  return plan;
}

// The written document read back: its structure is the original's and every changed paragraph
// reads as planned, or the copy is refused.
DocxFile verified_copy(const DocxFile& doc, std::string_view bytes,
                       const std::map<ParagraphKey, std::u32string>& expected) {
  DocxFile written = read_docx(bytes);
  // Map equality covers the part names too, so an added or missing part is refused just like a
  // changed fingerprint.
  if (written.structure != doc.structure) {
    throw AnonymizerError("Проверка структуры DOCX не пройдена", errc::kDocxStructure);
  }
  std::map<ParagraphKey, const Paragraph*> written_paragraphs;
  for (const Paragraph& p : written.paragraphs)
    written_paragraphs.try_emplace({p.part, p.ref}, &p);
  for (const auto& [key, text] : expected) {
    const auto it = written_paragraphs.find(key);
    if (it == written_paragraphs.end() || it->second->text != text) {
      throw AnonymizerError("Проверка текста DOCX не пройдена", errc::kDocxText);
    }
  }
  return written;
}

// Taken from the copy as read back, not from the source, so the token counts and paragraph count
// are those a returned document has to match.
Json docx_snapshot(const Source& source, const DocxFile& written) {
  std::vector<std::u32string> texts;
  for (const Paragraph& p : written.paragraphs)
    texts.push_back(p.text);
  Json structure = Json::object();
  for (const auto& [part, hash] : written.structure)
    structure[part] = hash;
  Json canonical = Json::object();
  for (const auto& [part, hash] : canonical_structure(written))
    canonical[part] = hash;
  return Json{{"kind", "docx"},
              {"cleanup", !source.cleanup_records.empty()},
              {"structure_version", 2},
              {"structure", structure},
              {"structure_canonical", canonical},
              {"paragraphs", written.paragraphs.size()},
              {"tokens", count_tokens(texts)}};
}

// A missing or non-numeric version counts as old, which makes structure_of choose the legacy
// fingerprints.
bool current_structure(const Json& snapshot) {
  const auto version = snapshot.find("structure_version");
  return version != snapshot.end() && version->is_number() && version->get<double>() >= 2;
}

// The recorded text nodes of a "docx-nodes" record; absent when the record holds no list.
std::optional<std::vector<std::u32string>> node_texts(const Occurrence& r) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an array
  // and so ends as absent.
  const Json list = Json::parse(r.original_raw, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<std::u32string> nodes;
  for (const Json& item : list) {
    // One item that is not a string rejects the whole list, since skipping it would shift the
    // later texts onto the wrong nodes.
    if (!item.is_string()) return std::nullopt;
    nodes.push_back(utf8_to_u32(item.get<std::string>()));
  }
  return nodes;
}

}  // namespace

// The source document must have been loaded with its package bytes, which both writing branches
// need; read_docx leaves them empty. A failed check throws before any payload is built.
RenderedCopy _render_docx(const Source& source, const std::vector<Finding>& findings,
                          const fs::path& folder, const CancelCheck&) {
  const DocxFile& doc = *source.docx;
  DocxPlan plan = plan_docx(source, findings);
  // Written straight to its file and checked from there: a large package is not held twice.
  const fs::path path = write_partial_copy(folder, copy_name(source), [&](const ByteSink& write) {
    if (plan.updates.empty()) {
      write(doc.raw);
    } else {
      write_docx(doc, plan.updates, write);
    }
  });
  const MappedFile bytes(path);
  const DocxFile written = verified_copy(doc, bytes.bytes(), plan.expected);
  RenderedCopy copy =
      written_copy(source, findings, path, docx_snapshot(source, written), std::move(plan.records));
  // Comes after written_copy because it extends that payload; it receives the restore function of
  // this format as a callback.
  append_cleanup_records(source, copy.payload, bytes.bytes(), _restore_docx);
  return copy;
}

// Fingerprints of different versions cannot be compared, so the snapshot decides which of the
// document's two sets is returned.
Json structure_of(const DocxFile& doc, const Json& snapshot) {
  Json map = Json::object();
  for (const auto& [part, hash] :
       current_structure(snapshot) ? doc.structure : doc.legacy_structure)
    map[part] = hash;
  return map;
}

bool same_structure(const DocxFile& doc, const Json& snapshot) {
  // Snapshots that hold the canonical fingerprint are judged by it; older ones by theirs.
  const auto canonical = snapshot.find("structure_canonical");
  if (canonical != snapshot.end() && canonical->is_object()) {
    Json now = Json::object();
    try {
      for (const auto& [part, hash] : canonical_structure(doc))
        now[part] = hash;
    } catch (const XmlParseError&) {
      // XML that cannot be parsed counts as a changed structure, so the caller gets a difference
      // to report instead of an exception.
      return false;
    }
    return json_same(*canonical, now);
  }
  return json_same(json_member(snapshot, "structure"), structure_of(doc, snapshot));
}

namespace {

// How a returned document stands against its snapshot.
struct Standing {
  bool structure_kept = false;  // same structure fingerprints
  bool count_kept = false;      // as many paragraphs as were written
};

// A snapshot with no integer paragraph count gives count_kept false, which compare_loaded then
// reports as a structure change.
Standing standing_of(const DocxFile& doc, const Json& snapshot) {
  const auto count = snapshot.find("paragraphs");
  return {same_structure(doc, snapshot),
          count != snapshot.end() && count->is_number_integer() &&
              count->get<long long>() == static_cast<long long>(doc.paragraphs.size())};
}

Diff compare_loaded(const Json& snapshot, const DocxFile& doc, const Standing& standing,
                    const std::vector<Occurrence>& text_records) {
  std::vector<std::u32string> texts;
  std::map<std::pair<std::string, std::string>, const Paragraph*> by_key;
  for (const Paragraph& p : doc.paragraphs) {
    texts.push_back(p.text);
    by_key.try_emplace({p.part, p.ref}, &p);
  }
  Diff d = token_diff(json_member(snapshot, "tokens"), count_tokens(texts));
  d.document_structure_changed = !standing.structure_kept || !standing.count_kept;
  for (const Occurrence& r : text_records) {
    const auto it = by_key.find({r.sheet, r.cell});
    // A paragraph that is gone is listed the same way as one whose text differs, with the label
    // built from the record.
    if (it == by_key.end() || u32_to_utf8(it->second->text) != r.anonymized) {
      d.text_changed.push_back(paragraph_label(r.sheet, r.cell));
    }
  }
  return d;
}

}  // namespace

Diff compare_docx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records) {
  const DocxFile doc = read_docx(bytes);
  return compare_loaded(snapshot, doc, standing_of(doc, snapshot), text_records);
}

RestoredContent _restore_docx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled) {
  const DocxFile doc = read_docx(bytes);
  const Standing standing = standing_of(doc, snapshot);
  RestoredContent out;
  out.diff = compare_loaded(snapshot, doc, standing, records);
  out.report = report_text(out.diff);
  // The difference and report are already filled here, but the bytes stay unset: the caller can
  // show the report and call again with acknowledge set.
  if (critical(out.diff) && !acknowledge) return out;

  ExactNodes exact;
  // With as many paragraphs as written, each still stands where it was: the later segments of a
  // value over several paragraphs, which hold no token of their own, go back where they were.
  std::map<ParagraphKey, const Paragraph*> paragraphs;
  for (const Paragraph& p : doc.paragraphs)
    paragraphs.try_emplace({p.part, p.ref}, &p);
  for (const Occurrence& r : records) {
    check_cancel(cancelled);
    if (r.value_type != "docx-nodes") continue;
    const auto it = paragraphs.find({r.sheet, r.cell});
    // Recorded nodes fit only a paragraph that still reads as written; an edited one is left to
    // token replacement.
    if (it == paragraphs.end() || u32_to_utf8(it->second->text) != r.anonymized) continue;
    // If a value runs over two paragraphs, the first may hold the token and the second become
    // empty. No token search can refill that second one, so its recorded nodes are needed.
    // References are positions: one paragraph inserted earlier turns p000005 into p000006, hence
    // the demand for an equal count.
    const bool segment = standing.count_kept && r.original != r.anonymized &&
                         !token_regex().search(utf8_to_u32(r.anonymized));
    // With the structure kept, every paragraph that passed the text check gets its nodes back;
    // with a changed structure, only the segments do.
    if (!standing.structure_kept && !segment) continue;
    if (auto nodes = node_texts(r)) exact.try_emplace(it->first, std::move(*nodes));
  }
  // Holds pointers into the records, which must outlive the replace_tokens call. Unlike the exact
  // nodes it takes records of every value type, and the first one for a paragraph wins.
  ParagraphRecords recorded;
  for (const Occurrence& r : records)
    recorded.try_emplace({r.sheet, r.cell}, &r);
  std::vector<std::string> changed_forms;
  out.bytes = replace_tokens(bytes, aliases, &exact, &recorded, &changed_forms);
  out.report = with_changed_forms(out.report, changed_forms);
  std::vector<std::u32string> texts;
  // Reads the restored bytes again, so the last report step sees the text as it now stands. The
  // loop keeps the temporary document alive because it binds directly to its member.
  for (const Paragraph& p : read_docx(*out.bytes).paragraphs)
    texts.push_back(p.text);
  out.report = with_tokens_left(out.report, texts, aliases);
  return out;
}

}  // namespace anonymizer
