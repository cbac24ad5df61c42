#include "anonymizer/core/formats/office/metadata.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/office/export_cleanup.hpp"
#include "anonymizer/core/package/xml_spans.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kAppPart = "docProps/app.xml";
constexpr std::u32string_view kDeclaration =
    U"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view local_name(std::string_view name) {
  const size_t cut = name.rfind('}');
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string_view namespace_of(std::string_view name) {
  const size_t cut = name.rfind('}');
  return cut == std::string_view::npos ? std::string_view() : name.substr(0, cut);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

// --- Removing metadata -------------------------------------------------------------------

AnonymizerError unreadable_metadata() {
  return AnonymizerError("Не удалось прочитать служебные метаданные документа",
                         errc::kPackageMetadata);
}

bool is_private_app_property(std::string_view local) {
  return std::find(PRIVATE_APP_PROPERTIES.begin(), PRIVATE_APP_PROPERTIES.end(), local) !=
         PRIVATE_APP_PROPERTIES.end();
}

// The part without its properties, or nothing when it had none to lose. The rest of the part
// stays as written; the text is written as UTF-8 without a byte order mark and with a
// declaration.
std::optional<Bytes> cleaned_part(const Bytes& raw, bool app) {
  std::u32string text;
  std::vector<ElementSpan> spans;
  try {
    text = utf8_to_u32(raw);
    spans = element_spans(text);
  } catch (const Utf8Error&) {
    throw unreadable_metadata();
  } catch (const AnonymizerError&) {
    throw unreadable_metadata();
  }
  if (spans.empty()) throw unreadable_metadata();
  std::set<size_t> remove;
  for (size_t child : spans[0].children) {
    if (!app || is_private_app_property(local_name(spans[child].name))) remove.insert(child);
  }
  if (remove.empty()) return std::nullopt;
  std::u32string out = rewrite_elements(text, spans, remove, {});
  if (!out.empty() && out.front() == U'\uFEFF') out.erase(0, 1);
  if (!out.starts_with(U"<?xml")) out.insert(0, kDeclaration);
  return u32_to_utf8(out);
}

Occurrence metadata_record(std::string_view part, const Bytes& original, const Bytes& cleaned) {
  Occurrence r;
  r.sheet = std::string(part);
  r.anonymized = cleaned;
  r.token = "package";
  r.original_raw = base64_encode(original);
  r.value_type = "package-xml";
  return r;
}

// --- Package warnings --------------------------------------------------------------------

constexpr std::string_view kArchiveComment = "Комментарий архива не проверен";
constexpr std::string_view kEntryComment = "Комментарий части архива не проверен";
constexpr std::string_view kCoverage =
    "Часть текста документа не охвачена анализом; требуется ручная проверка";
constexpr std::string_view kFieldCode = "Код поля может содержать исходные данные";

// Warnings by the lower-case entry name: any marker contained in it, or the name ending with
// the suffix.
struct NameRule {
  std::array<std::string_view, 4> markers;
  std::string_view suffix;
  std::string_view message;
};

constexpr NameRule kNameRules[] = {
    {{"/media/", "thumbnail"}, {}, warning_text::kImage},
    {{}, ".bin", "Дополнительная двоичная часть не проверена"},
    {{"/embeddings/", "vbaproject", "/activex/", "customxml/"}, {}, warning_text::kAttachment},
    {{"externallinks/", "pivotcache", "querytables/", "connections.xml"},
     {},
     "Источник данных или кэш может содержать исходные значения"},
    {{"/charts/"}, {}, warning_text::kChart},
};

bool name_rule_applies(const NameRule& rule, std::string_view lower) {
  if (!rule.suffix.empty() && ends_with(lower, rule.suffix)) return true;
  return std::any_of(rule.markers.begin(), rule.markers.end(),
                     [&](std::string_view m) { return !m.empty() && contains(lower, m); });
}

// The value of the first attribute with this local name, whatever its namespace.
const std::string* attr_by_local(const ElementSpan& span, std::string_view local) {
  for (const auto& [name, value] : span.attrs) {
    if (local_name(name) == local) return &value;
  }
  return nullptr;
}

bool one_of(std::string_view local, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), local) != names.end();
}

// Warnings by one element's local name and attributes; no `kind` applies to both formats.
struct ElementRule {
  std::optional<SourceKind> kind;
  bool (*applies)(const ElementSpan& span, std::string_view local);
  std::string_view message;
};

const ElementRule kElementRules[] = {
    {std::nullopt,
     [](const ElementSpan& s, std::string_view local) {
       const std::string* mode = attr_by_local(s, "TargetMode");
       return local == "Relationship" && mode && ascii_lower(*mode) == "external";
     },
     warning_text::kExternalLink},
    {std::nullopt,
     [](const ElementSpan& s, std::string_view) {
       const std::string* descr = attr_by_local(s, "descr");
       const std::string* title = attr_by_local(s, "title");
       return (descr && !descr->empty()) || (title && !title->empty());
     },
     "Описание или альтернативный текст объекта не обезличен"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view local) {
       static const std::set<std::string> analysed = {std::string(WORDML_NS) + "}t",
                                                      std::string(WORDML_NS) + "}delText",
                                                      std::string(DRAWINGML_NS) + "}t"};
       return one_of(local, {"t", "delText"}) && !s.text.empty() && !analysed.contains(s.name);
     },
     "Текст в дополнительном формате XML не обезличен"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view local) {
       return local == "textpath" && attr_by_local(s, "string");
     },
     "Текст WordArt в атрибуте объекта не обезличен"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view local) {
       return one_of(local, {"tag", "alias", "docVar", "dataBinding"}) && !s.attrs.empty();
     },
     "Служебные значения формы или переменные документа не обезличены"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view local) {
       return local == "date" && attr_by_local(s, "fullDate");
     },
     "Исходная дата в свойствах формы не обезличена"},
    {SourceKind::docx,
     [](const ElementSpan&, std::string_view local) {
       return one_of(local, {"del", "ins", "moveTo", "delText", "moveFrom", "tblGridChange",
                             "numberingChange"}) ||
              ends_with(local, "PrChange");
     },
     "История исправлений не обезличена полностью"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view local) {
       if (!one_of(local, {"vanish", "webHidden"})) return false;
       const std::string* val = attr_by_local(s, "val");
       return !val || !one_of(ascii_lower(*val), {"0", "off", "false"});
     },
     "Скрытый текст требует ручной проверки"},
    {SourceKind::docx,
     [](const ElementSpan& s, std::string_view) {
       return attr_by_local(s, "author") || attr_by_local(s, "initials");
     },
     "Автор комментария или исправления не обезличен"},
    {SourceKind::xlsx,
     [](const ElementSpan& s, std::string_view local) {
       return local == "t" && contains(namespace_of(s.name), "drawingml");
     },
     warning_text::kDrawingText},
    {SourceKind::xlsx,
     [](const ElementSpan&, std::string_view local) {
       return one_of(local, {"author", "comment", "definedName", "headerFooter"});
     },
     warning_text::kSheetNotes},
};

AnonymizerError unreadable_part() {
  return AnonymizerError("Не удалось проверить XML-часть документа", errc::kPackageXml);
}

void check_element(const ElementSpan& span, const std::string& part, SourceKind kind,
                   PackageWarnings& warnings) {
  const std::string_view local = local_name(span.name);
  for (const ElementRule& rule : kElementRules) {
    if ((!rule.kind || *rule.kind == kind) && rule.applies(span, local)) {
      warnings.add(part, rule.message);
    }
  }
}

void check_xml_part(const ZipEntry& entry, std::string_view package, SourceKind kind,
                    PackageWarnings& warnings) {
  try {
    const Bytes content = member_content(entry, package);
    if (kind != SourceKind::docx) {
      // Workbook sheets can be large: their tags are checked one by one, never all held.
      if (!is_valid_utf8(content)) throw unreadable_part();
      for_each_start_tag(content, [&](const ElementSpan& span) {
        check_element(span, entry.name, kind, warnings);
      });
      return;
    }
    const std::u32string text = utf8_to_u32(content);
    const std::vector<ElementSpan> spans = element_spans(text);
    const auto [all, covered] = text_coverage(text);
    if (all > covered) warnings.add(entry.name, kCoverage);
    if (!field_plan(spans).unsafe.empty()) warnings.add(entry.name, kFieldCode);
    for (const ElementSpan& span : spans)
      check_element(span, entry.name, kind, warnings);
  } catch (const Utf8Error&) {
    throw unreadable_part();
  } catch (const AnonymizerError&) {
    throw unreadable_part();
  }
}

}  // namespace

SanitizedPackage sanitize_metadata(std::string_view package) {
  MetadataCleaning cleaning = metadata_cleaning(package);
  SanitizedPackage result;
  if (cleaning.records.empty()) {
    result.package = Bytes(package);
  } else {
    result.package.reserve(package.size());
    cleaning.write([&](std::string_view piece) { result.package.append(piece); });
  }
  result.records = std::move(cleaning.records);
  return result;
}

MetadataCleaning metadata_cleaning(std::string_view package) {
  const std::vector<ZipEntry> entries = read_zip_entries(package);
  std::map<std::string_view, const ZipEntry*> by_name;
  for (const ZipEntry& e : entries) {
    if (!by_name.emplace(e.name, &e).second) {
      throw AnonymizerError(
          "В архиве документа повторяются XML-части. Такой файл нельзя безопасно обработать.",
          errc::kPackageDuplicate);
    }
  }
  MetadataCleaning result;
  std::map<std::string, Bytes> replacements;
  for (std::string_view part : METADATA_PARTS) {
    const auto it = by_name.find(part);
    if (it == by_name.end()) continue;
    const Bytes original = member_content(*it->second, package);
    const std::optional<Bytes> cleaned = cleaned_part(original, part == kAppPart);
    if (!cleaned) continue;
    replacements.emplace(part, *cleaned);
    result.records.push_back(metadata_record(part, original, *cleaned));
  }
  if (!replacements.empty()) {
    result.write = [package, replacements](const ByteSink& write) {
      rebuild_zip_into(write, package, replacements);
    };
  }
  return result;
}

RestoredMetadata restore_metadata(std::string_view package,
                                  const std::vector<Occurrence>& records) {
  const std::vector<ZipEntry> entries = read_zip_entries(package);
  std::map<std::string_view, std::vector<const ZipEntry*>> by_name;
  for (const ZipEntry& e : entries)
    by_name[e.name].push_back(&e);
  RestoredMetadata result;
  std::map<std::string, Bytes> replacements;
  for (const Occurrence& record : records) {
    const std::string& part = record.sheet;
    const auto it = by_name.find(part);
    // A part that is missing, repeated or unreadable is not the one the build wrote.
    bool untouched = it != by_name.end() && it->second.size() == 1;
    if (untouched) {
      try {
        std::string_view text;
        const Bytes current = member_content(*it->second.front(), package);
        text = current;
        if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
        // A re-save that only re-serializes the part (quotes, empty elements) leaves it ours.
        untouched = text == record.anonymized ||
                    same_tree(parse_xml_tree(text), parse_xml_tree(record.anonymized));
      } catch (const std::runtime_error&) {
        untouched = false;
      }
    }
    if (!untouched) {
      result.changed.push_back(part);
      continue;
    }
    replacements[part] = base64_decode(record.original_raw);
  }
  result.package = replacements.empty() ? Bytes(package) : rebuild_zip(package, replacements);
  return result;
}

std::vector<PackageWarning> package_warnings(std::string_view package, SourceKind kind) {
  PackageWarnings warnings;
  if (!archive_comment(package).empty()) warnings.add("ZIP", kArchiveComment);
  for (const ZipEntry& entry : read_zip_entries(package)) {
    const std::string lower = ascii_lower(entry.name);
    if (!entry.comment.empty()) warnings.add(entry.name, kEntryComment);
    for (const NameRule& rule : kNameRules) {
      if (name_rule_applies(rule, lower)) warnings.add(entry.name, rule.message);
    }
    if (!ends_with(lower, ".xml") && !ends_with(lower, ".rels")) continue;
    check_xml_part(entry, package, kind, warnings);
  }
  return warnings.take();
}

}  // namespace anonymizer
