#include "anonymizer/core/formats/office/export_cleanup.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/package/namespaces.hpp"

namespace anonymizer {
namespace {

const std::string kW = std::string(WORDML_NS) + "}";

// A complex field while the plan walks through it.
struct OpenFrame {
  FieldFrame frame;
  bool in_instruction() const { return !frame.separate; }
};

std::string attr(const ElementSpan& span, const std::string& name) {
  const auto it = span.attrs.find(name);
  return it == span.attrs.end() ? std::string() : it->second;
}

bool frame_is_unsafe(const FieldFrame& frame, const std::vector<ElementSpan>& spans) {
  if (frame.nested) return true;
  std::u32string instruction;
  for (size_t i : frame.instructions)
    instruction += spans[i].text;
  if (!is_safe_instruction(instruction)) return true;
  for (size_t m : frame.markers) {
    if (!spans[m].children.empty()) return true;  // form field data and the like
  }
  return false;
}

FieldPlan plan_fields(const std::vector<ElementSpan>& spans, bool strict,
                      const std::vector<bool>& ignored);

}  // namespace

bool is_safe_instruction(std::u32string_view instruction) {
  static const Regex safe(SAFE_FIELD_RE_TEXT, Regex::kIgnoreCase);
  return safe.full_match(instruction);
}

FieldPlan field_plan(const std::vector<ElementSpan>& spans, bool strict) {
  return plan_fields(spans, strict, {});
}

namespace {

FieldPlan plan_fields(const std::vector<ElementSpan>& spans, bool strict,
                      const std::vector<bool>& ignored) {
  static const std::string kSimple = kW + "fldSimple";
  static const std::string kChar = kW + "fldChar";
  static const std::string kCharType = kW + "fldCharType";
  static const std::string kInstr = kW + "instr";
  static const std::string kInstrText = kW + "instrText";
  static const std::string kDelInstrText = kW + "delInstrText";

  FieldPlan plan;
  std::vector<OpenFrame> open;
  std::vector<size_t> orphans;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!ignored.empty() && ignored[i]) continue;
    const ElementSpan& s = spans[i];
    if (s.name == kSimple) {
      if (!open.empty() && open.back().in_instruction()) open.back().frame.nested = true;
      if (!is_safe_instruction(utf8_to_u32(attr(s, kInstr)))) plan.unsafe.insert(i);
    } else if (s.name == kChar) {
      const std::string type = attr(s, kCharType);
      if (type == "begin") {
        if (!open.empty() && open.back().in_instruction()) open.back().frame.nested = true;
        OpenFrame f;
        f.frame.begin = i;
        f.frame.markers.push_back(i);
        open.push_back(std::move(f));
      } else if (type == "separate" || type == "end") {
        if (open.empty() || (type == "separate" && open.back().frame.separate)) {
          orphans.push_back(i);
          continue;
        }
        FieldFrame& top = open.back().frame;
        top.markers.push_back(i);
        if (type == "separate") {
          top.separate = i;
        } else {
          top.end = i;
          plan.frames.push_back(std::move(top));
          open.pop_back();
        }
      }
    } else if (s.name == kInstrText || s.name == kDelInstrText) {
      if (!open.empty() && open.back().in_instruction()) {
        open.back().frame.instructions.push_back(i);
      } else {
        orphans.push_back(i);
      }
    }
  }
  for (const OpenFrame& f : open) {
    orphans.insert(orphans.end(), f.frame.markers.begin(), f.frame.markers.end());
    orphans.insert(orphans.end(), f.frame.instructions.begin(), f.frame.instructions.end());
  }
  if (strict && !orphans.empty()) {
    throw AnonymizerError(
        "В DOCX есть незавершённые поля. Обновите поля в Word, сохраните документ и загрузите "
        "его снова.",
        errc::kDocxFieldIncomplete);
  }
  for (const FieldFrame& f : plan.frames) {
    if (!frame_is_unsafe(f, spans)) continue;
    plan.unsafe.insert(f.markers.begin(), f.markers.end());
    plan.unsafe.insert(f.instructions.begin(), f.instructions.end());
  }
  plan.unsafe.insert(orphans.begin(), orphans.end());
  return plan;
}

}  // namespace

namespace {

const std::string kSheet = std::string(SPREADSHEETML_NS) + "}";
const std::string kR = std::string(OFFICE_RELATIONSHIPS_NS) + "}";
const std::string kA = std::string(DRAWINGML_NS) + "}";

// Lower-case markers of part names removed whole.
constexpr std::array<std::string_view, 5> kImageParts = {"/media/", "/drawings/", "/charts/",
                                                         "/diagrams/", "docprops/thumbnail"};
constexpr std::array<std::string_view, 6> kAttachmentParts = {
    "/embeddings/", "/activex/", "/ctrlprops/", "customxml/", "vbaproject", "vbadata"};
// Lower-case relationship roles whose targets are removed.
constexpr std::array<std::string_view, 8> kImageRoles = {
    "chart",       "image",         "drawing",       "vmldrawing",
    "diagramdata", "diagramcolors", "diagramlayout", "diagramquickstyle"};
constexpr std::array<std::string_view, 8> kAttachmentRoles = {
    "afchunk",   "control",   "package",    "vbadata",
    "customxml", "oleobject", "vbaproject", "customxmlprops"};

// Main-part content types of macro-enabled packages and of the ordinary documents they become
// once their macro project is gone; an office program refuses a macro type without macros.
constexpr std::pair<std::string_view, std::string_view> kMacroContentTypes[] = {
    {"application/vnd.ms-excel.sheet.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {"application/vnd.ms-excel.template.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml"},
    {"application/vnd.ms-excel.addin.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {"application/vnd.ms-word.document.macroEnabled.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
    {"application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml"},
};

// The content types part with every macro-enabled main type made plain; nothing when it has none.
std::optional<Bytes> without_macro_types(const Bytes& raw) {
  Bytes out = raw;
  bool changed = false;
  for (const auto& [macro, plain] : kMacroContentTypes) {
    for (size_t at = out.find(macro); at != Bytes::npos; at = out.find(macro, at + plain.size())) {
      out.replace(at, macro.size(), plain);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool removed_by_name(std::string_view name, const ExportOptions& options) {
  const std::string lower = lower_ascii(std::string(name));
  return (options.images && contains_any(lower, kImageParts)) ||
         (options.attachments && contains_any(lower, kAttachmentParts));
}

bool selected_role(const std::string& role, const ExportOptions& options) {
  return (options.images && listed(kImageRoles, role)) ||
         (options.attachments && listed(kAttachmentRoles, role));
}

// The content parts the clean-up rewrites: Word XML of a document, SpreadsheetML of a workbook.
bool is_content_part(std::string_view name, SourceKind kind) {
  const std::string_view folder = kind == SourceKind::docx ? "word/" : "xl/";
  return name.starts_with(folder) && name.ends_with(".xml");
}

// Element local names the options remove (or unwrap) from content parts of the kind.
std::vector<std::string> object_names(SourceKind kind, const ExportOptions& options) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& ns, std::initializer_list<const char*> names) {
    for (const char* n : names)
      out.push_back(ns + n);
  };
  if (kind == SourceKind::docx) {
    if (options.images) add(kW, {"drawing", "pict", "background"});
    if (options.attachments) add(kW, {"object", "control", "altChunk", "dataBinding"});
  } else {
    if (options.images) add(kSheet, {"drawing", "legacyDrawing", "legacyDrawingHF", "picture"});
    if (options.attachments) add(kSheet, {"oleObjects", "controls"});
  }
  return out;
}

// Whether a part can hold anything the rewrite changes, judged on its bytes, so that large
// sheets without objects are not read element by element.
bool may_need_rewrite(std::string_view raw, SourceKind kind, const ExportOptions& options,
                      const std::set<std::string>& broken_ids) {
  for (const std::string& name : object_names(kind, options)) {
    if (raw.find(name.substr(name.rfind('}') + 1)) != std::string_view::npos) return true;
  }
  if (kind == SourceKind::docx && options.fields &&
      (raw.find("fldChar") != std::string_view::npos ||
       raw.find("fldSimple") != std::string_view::npos ||
       raw.find("instrText") != std::string_view::npos))
    return true;
  for (const std::string& id : broken_ids) {
    if (raw.find('"' + id + '"') != std::string_view::npos ||
        raw.find('\'' + id + '\'') != std::string_view::npos)
      return true;
  }
  return false;
}

bool is_result(const ElementSpan& span) {
  return span.name == kW + "t" || span.name == kW + "delText" || span.name == kA + "t" ||
         span.name == kW + "drawing" || span.name == kW + "pict";
}

AnonymizerError missing_result() {
  return AnonymizerError(
      "Результат одного из полей DOCX не сохранён. Обновите поля в Word и сохраните документ "
      "перед очисткой.",
      errc::kDocxFieldCache);
}

// The first element index whose start tag begins at or after `position`.
size_t first_at(const std::vector<ElementSpan>& spans, size_t position) {
  return static_cast<size_t>(
      std::lower_bound(spans.begin(), spans.end(), position,
                       [](const ElementSpan& s, size_t p) { return s.start < p; }) -
      spans.begin());
}

// Whether an element starting in [from, to) is a field result.
bool result_between(const std::vector<ElementSpan>& spans, size_t from, size_t to) {
  for (size_t k = first_at(spans, from); k < spans.size() && spans[k].start < to; ++k) {
    if (is_result(spans[k])) return true;
  }
  return false;
}

}  // namespace

void _freeze_fields(const std::vector<ElementSpan>& spans, std::set<size_t>& remove,
                    std::set<size_t>& unwrap) {
  std::vector<bool> ignored(spans.size(), false);
  for (size_t i = 0; i < spans.size(); ++i)
    ignored[i] = remove.contains(i) || (spans[i].parent && ignored[*spans[i].parent]);
  const FieldPlan plan = plan_fields(spans, true, ignored);

  for (size_t i : plan.unsafe) {
    if (spans[i].name != kW + "fldSimple") continue;
    if (!result_between(spans, spans[i].open_end, spans[i].close_start)) throw missing_result();
    unwrap.insert(i);
  }
  static const std::set<std::string> kInstructionPart = {
      kW + "t",       kW + "delText",   kW + "instrText", kW + "delInstrText",
      kW + "fldChar", kW + "fldSimple", kW + "tab",       kW + "br",
      kW + "drawing", kW + "pict",      kA + "t"};
  for (const FieldFrame& frame : plan.frames) {
    // A safe field keeps every marker.
    if (std::none_of(frame.markers.begin(), frame.markers.end(),
                     [&](size_t m) { return plan.unsafe.contains(m); }))
      continue;
    if (!frame.separate ||
        !result_between(spans, spans[*frame.separate].end, spans[frame.end].start))
      throw missing_result();
    remove.insert(frame.markers.begin(), frame.markers.end());
    remove.insert(frame.instructions.begin(), frame.instructions.end());
    const size_t to = spans[*frame.separate].start;
    for (size_t k = first_at(spans, spans[frame.begin].end);
         k < spans.size() && spans[k].start < to; ++k) {
      if (kInstructionPart.contains(spans[k].name)) remove.insert(k);
    }
  }
}

std::u32string _rewrite_content(std::u32string_view xml, SourceKind kind,
                                const ExportOptions& options,
                                const std::set<std::string>& broken_ids) {
  const std::vector<ElementSpan> spans = element_spans(xml);
  const std::vector<std::string> names = object_names(kind, options);
  const std::string custom_xml = kW + "customXml";
  std::set<size_t> remove;
  std::set<size_t> unwrap;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ElementSpan& s = spans[i];
    if (std::find(names.begin(), names.end(), s.name) != names.end()) {
      remove.insert(i);
      continue;
    }
    if (kind == SourceKind::docx && options.attachments && s.name == custom_xml) unwrap.insert(i);
    for (const auto& [name, value] : s.attrs) {
      if (name.starts_with(kR) && broken_ids.contains(value)) remove.insert(i);
    }
  }
  if (kind == SourceKind::docx && options.fields) _freeze_fields(spans, remove, unwrap);
  if (remove.empty() && unwrap.empty()) return std::u32string(xml);
  return rewrite_elements(xml, spans, remove, unwrap);
}

bool export_cleanup_applies(SourceKind kind, const ExportOptions& options) {
  const bool package = kind == SourceKind::docx || kind == SourceKind::xlsx;
  return (package && (options.images || options.attachments)) ||
         (kind == SourceKind::docx && options.fields);
}

CleanedPackage prepare_export_cleanup(std::string_view package, SourceKind kind,
                                      const ExportOptions& options) {
  if (!export_cleanup_applies(kind, options)) return {Bytes(package), {}};
  const PackageParts parts = read_package_parts(package);

  std::set<std::string> removed;
  for (const std::string& name : parts.names) {
    if (removed_by_name(name, options)) removed.insert(name);
  }
  // Relationship part -> its relationships with their resolved internal targets.
  struct Link {
    Relationship relationship;
    std::string target;  // empty for external targets
  };
  std::map<std::string, std::vector<Link>> links;
  for (const auto& [name, raw] : parts.xml) {
    if (!name.ends_with(".rels")) continue;
    std::vector<Link>& list = links[name];
    for (Relationship& r : relationships_of(element_spans(part_text(raw)))) {
      std::string target = r.external ? std::string() : _target_part(name, r.target);
      if (!target.empty() && selected_role(lower_ascii(r.role()), options) &&
          parts.names.contains(target))
        removed.insert(target);
      list.push_back({std::move(r), std::move(target)});
    }
  }
  std::map<std::string, std::set<std::string>> broken;
  for (const auto& [name, list] : links) {
    for (const Link& link : list) {
      if (selected_role(lower_ascii(link.relationship.role()), options) ||
          (!link.target.empty() && removed.contains(link.target)))
        broken[name].insert(link.relationship.id);
    }
  }
  for (const auto& [name, list] : links) {
    const std::string source = _relationship_source(name);
    if (!source.empty() && removed.contains(source)) removed.insert(name);
  }

  std::map<std::string, Bytes> replacements;
  const std::set<std::string> none;
  for (const auto& [name, raw] : parts.xml) {
    if (removed.contains(name)) continue;
    std::optional<Bytes> cleaned;
    if (name.ends_with(".rels")) {
      const auto it = broken.find(name);
      if (it != broken.end()) {
        cleaned = without_relationships(
            raw, [&](const Relationship& r) { return it->second.contains(r.id); });
      }
    } else if (name == CONTENT_TYPES_PART) {
      cleaned = without_overrides(raw, removed);
      if (std::any_of(removed.begin(), removed.end(), [](const std::string& part) {
            return lower_ascii(part).find("vbaproject") != std::string::npos;
          })) {
        std::optional<Bytes> plain = without_macro_types(cleaned ? *cleaned : raw);
        if (plain) cleaned = std::move(plain);
      }
    } else if (is_content_part(name, kind)) {
      const auto it = broken.find(relationship_part_of(name));
      const std::set<std::string>& ids = it == broken.end() ? none : it->second;
      if (may_need_rewrite(raw, kind, options, ids)) {
        const std::u32string text = part_text(raw);
        const std::u32string out = _rewrite_content(text, kind, options, ids);
        if (out != text) cleaned = u32_to_utf8(out);
      }
    }
    if (cleaned) replacements.emplace(name, std::move(*cleaned));
  }
  return finish_cleanup(package, parts, replacements, removed, "package-objects",
                        "package-objects-v1");
}

}  // namespace anonymizer
