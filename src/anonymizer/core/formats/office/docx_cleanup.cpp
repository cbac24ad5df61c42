#include "anonymizer/core/formats/office/docx_cleanup.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/package/xml_spans.hpp"

namespace anonymizer {
namespace {

const std::string kW = std::string(WORDML_NS) + "}";

// Revision marks and comment anchors that go whole; so does every "…PrChange".
constexpr std::array<std::string_view, 20> kRemoved = {
    "cellIns",
    "tblGridChange",
    "tblPrExChange",
    "moveToRangeEnd",
    "trackRevisions",
    "commentRangeEnd",
    "numberingChange",
    "commentReference",
    "moveFromRangeEnd",
    "moveToRangeStart",
    "commentRangeStart",
    "moveFromRangeStart",
    "customXmlDelRangeEnd",
    "customXmlInsRangeEnd",
    "customXmlDelRangeStart",
    "customXmlInsRangeStart",
    "customXmlMoveToRangeEnd",
    "customXmlMoveFromRangeEnd",
    "customXmlMoveToRangeStart",
    "customXmlMoveFromRangeStart",
};

constexpr std::array<std::string_view, 5> kCommentRoles = {
    "people", "comments", "commentsIds", "commentsExtended", "commentsExtensible"};

bool is_comment_role(std::string_view role) {
  return std::find(kCommentRoles.begin(), kCommentRoles.end(), role) != kCommentRoles.end();
}

// The local name of an element of the main namespace, or empty for any other element.
std::string_view w_local(const ElementSpan& span) {
  const std::string_view name = span.name;
  return name.starts_with(kW) ? name.substr(kW.size()) : std::string_view();
}

bool is_w(const std::vector<ElementSpan>& spans, std::optional<size_t> index,
          std::string_view local) {
  return index && w_local(spans[*index]) == local;
}

// A switch such as w:vanish is on unless its value says otherwise.
bool switched_on(const ElementSpan& span) {
  const auto it = span.attrs.find(kW + "val");
  if (it == span.attrs.end()) return true;
  const std::string value = lower_ascii(it->second);
  return value != "0" && value != "off" && value != "false";
}

bool has_author_attribute(const ElementSpan& span) {
  for (const auto& [name, value] : span.attrs) {
    const size_t cut = name.rfind('}');
    const std::string_view local =
        cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1);
    if (local == "author" || local == "initials") return true;
  }
  return false;
}

std::u32string without_author(std::u32string_view open_tag) {
  static const Regex author(UR"(\s+(?:[\w.-]+:)?(?:author|initials)\s*=\s*(?:"[^"]*"|'[^']*'))");
  std::u32string out;
  size_t pos = 0;
  author.for_each(open_tag, [&](const Match& m) {
    out.append(open_tag.substr(pos, m.start() - pos));
    pos = m.end();
    return true;
  });
  out.append(open_tag.substr(pos));
  return out;
}

AnonymizerError revision_error(const char* message) {
  return AnonymizerError(message, errc::kDocxCleanupRevision);
}

// The XML parts of the folder "word" that hold comments or their authors.
bool is_comment_part(std::string_view name) {
  if (!name.starts_with("word/") || !name.ends_with(".xml")) return false;
  const std::string file = lower_ascii(std::string(name.substr(5)));
  return file.find('/') == std::string::npos &&
         (file.starts_with("comments") || file == "people.xml");
}

bool is_word_xml(std::string_view name) {
  return name.starts_with("word/") && name.ends_with(".xml") &&
         name.find("/_rels/") == std::string_view::npos;
}

}  // namespace

std::u32string _clean_word_xml(std::u32string_view xml) {
  const std::vector<ElementSpan> spans = element_spans(xml);
  std::set<size_t> remove;
  std::set<size_t> unwrap;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ElementSpan& s = spans[i];
    const std::string_view local = w_local(s);
    if (local.empty()) continue;
    if (local == "cellDel" || local == "cellMerge") {
      throw revision_error(
          "В DOCX есть изменения структуры ячеек. Примите их в Word перед очисткой копии.");
    }
    if (std::find(kRemoved.begin(), kRemoved.end(), local) != kRemoved.end() ||
        local.ends_with("PrChange")) {
      remove.insert(i);
    } else if (local == "del" || local == "moveFrom") {
      if (is_w(spans, s.parent, "trPr") && is_w(spans, spans[*s.parent].parent, "tr")) {
        remove.insert(*spans[*s.parent].parent);  // a deleted table row
      } else if (is_w(spans, s.parent, "rPr") || is_w(spans, s.parent, "pPr")) {
        throw revision_error(
            "В DOCX есть удалённые границы абзацев. Примите правки в Word перед очисткой копии.");
      } else {
        remove.insert(i);
      }
    } else if (local == "ins" || local == "moveTo") {
      // An empty mark (an inserted paragraph mark or row) has no content to keep and stays.
      if (!s.empty) unwrap.insert(i);
    } else if ((local == "vanish" || local == "webHidden") && switched_on(s)) {
      if (is_w(spans, s.parent, "rPr") && is_w(spans, spans[*s.parent].parent, "r"))
        remove.insert(*spans[*s.parent].parent);
    }
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    if (w_local(spans[i]) != "tbl") continue;
    bool any_row = false;
    bool all_removed = true;
    for (size_t c : spans[i].children) {
      if (w_local(spans[c]) != "tr") continue;
      any_row = true;
      all_removed = all_removed && remove.contains(c);
    }
    if (any_row && all_removed) remove.insert(i);
  }
  std::map<size_t, std::u32string> open_tags;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ElementSpan& s = spans[i];
    if (w_local(s).empty() || remove.contains(i) || unwrap.contains(i) || !has_author_attribute(s))
      continue;
    std::u32string tag = without_author(xml.substr(s.start, s.open_end - s.start));
    if (tag != xml.substr(s.start, s.open_end - s.start)) open_tags.emplace(i, std::move(tag));
  }
  if (remove.empty() && unwrap.empty() && open_tags.empty()) return std::u32string(xml);
  return rewrite_elements(xml, spans, remove, unwrap, open_tags);
}

CleanedPackage prepare_docx_cleanup(std::string_view package) {
  const PackageParts parts = read_package_parts(package);

  std::set<std::string> removed;
  for (const auto& [name, raw] : parts.xml) {
    if (is_comment_part(name)) removed.insert(name);
  }
  for (const auto& [name, raw] : parts.xml) {
    if (!name.ends_with(".rels")) continue;
    for (const Relationship& r : relationships_of(element_spans(part_text(raw)))) {
      if (r.external || !is_comment_role(r.role())) continue;
      const std::string target = _target_part(name, r.target);
      if (parts.names.contains(target)) removed.insert(target);
    }
  }
  for (const std::string& part : std::set<std::string>(removed)) {
    const std::string rels = relationship_part_of(part);
    if (parts.names.contains(rels)) removed.insert(rels);
  }

  std::map<std::string, Bytes> replacements;
  for (const auto& [name, raw] : parts.xml) {
    if (removed.contains(name)) continue;
    std::optional<Bytes> cleaned;
    if (is_word_xml(name)) {
      const std::u32string text = part_text(raw);
      const std::u32string out = _clean_word_xml(text);
      if (out != text) cleaned = u32_to_utf8(out);
    } else if (name.ends_with(".rels")) {
      const std::string& rels = name;  // a structured binding cannot be captured
      cleaned = without_relationships(raw, [&](const Relationship& r) {
        if (is_comment_role(r.role())) return true;
        // With nothing removed no target can name a removed part; an odd path is no reason
        // to refuse then.
        return !r.external && !removed.empty() && removed.contains(_target_part(rels, r.target));
      });
    } else if (name == CONTENT_TYPES_PART) {
      cleaned = without_overrides(raw, removed);
    }
    if (cleaned) replacements.emplace(name, std::move(*cleaned));
  }
  return finish_cleanup(package, parts, replacements, removed, "docx-cleanup", "docx-cleanup-v1");
}

}  // namespace anonymizer
