/*
 * Takes chosen parts or elements out of a document package and keeps what each touched part held
 * before and after, so that the originals can be put back later. read_package_parts and
 * relationships_of supply the view a clean-up decides on, the without_ functions produce rewritten
 * parts, and finish_cleanup builds the new package together with one record holding the JSON
 * bundle. restore_docx_cleanup goes the other way: it parses the bundles, compares every listed
 * part with the package, and rebuilds only if all of them match. append_cleanup_records needs the
 * copy already written, because it adjusts object records to what restoring that copy yields.
 */
#include "anonymizer/core/formats/office/package_bundle.hpp"

#include <utility>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/strings.hpp"
#include "anonymizer/core/package/c14n.hpp"
#include "anonymizer/core/package/xml_tree.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
std::string attr(const ElementSpan& span, const std::string& name) {
  const auto it = span.attrs.find(name);
  return it == span.attrs.end() ? std::string() : it->second;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded to bytes; a "%" that starts no escape stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" the test at index 0 is 2 < 3, while a
    // trailing "%4" fails it and is copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Steps over the two digits, so a decoded "%" is not decoded again: "%2541" becomes "%41",
        // not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string folder_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// "a/./b/../c" as "a/c"; ".." above the root is dropped, as a package has nothing above it.
std::string normalized_path(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // The bound includes path.size() so that an empty path or a trailing slash yields one last empty
  // segment, which is dropped. The final segment sets slash to path.size(), and pos then passes
  // the end and stops the loop. For "a/./b/../c" the list grows to a, b, loses b at "..", then
  // gains c.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

AnonymizerError damaged_member() {
  return AnonymizerError("Часть архива документа повреждена или зашифрована", errc::kPackageMember);
}

// A member's content; damaged, encrypted or oddly compressed data is the program's own refusal.
Bytes content_of(const ZipEntry& entry, std::string_view package) {
  try {
    return member_content(entry, package);
  } catch (const AnonymizerError&) {
    // Errors that already carry a program code pass through unchanged; this handler has to come
    // before the general one, which would replace that code with kPackageMember.
    throw;
  } catch (const std::exception&) {
    throw damaged_member();
  }
}

}  // namespace

std::string bundle_json(const CleanupBundle& bundle) {
  Json out = Json::object();
  for (const auto& [part, entry] : bundle) {
    // Parts are raw bytes and need not be valid JSON text, hence Base64. A null "cleaned" marks a
    // removed part, which differs from an empty string, the mark of a part left with no bytes.
    out[part] = Json{{"original", base64_encode(entry.original)},
                     {"cleaned", entry.cleaned ? Json(base64_encode(*entry.cleaned)) : Json()}};
  }
  return dumps(out, compact_style());
}

std::optional<CleanupBundle> parse_bundle(std::string_view json) {
  // With exceptions switched off, malformed input gives a discarded value, which is not an object
  // and so ends in nullopt. An empty object is accepted and gives an empty bundle.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  CleanupBundle bundle;
  try {
    for (const auto& [part, entry] : parsed.items()) {
      if (!entry.is_object()) return std::nullopt;
      const auto original = entry.find("original");
      const auto cleaned = entry.find("cleaned");
      // The "cleaned" key must be present even when null; otherwise a truncated entry would be
      // read as a removed part.
      if (original == entry.end() || !original->is_string() || cleaned == entry.end())
        return std::nullopt;
      BundlePart item;
      item.original = base64_decode(original->get<std::string>());
      if (cleaned->is_string()) {
        item.cleaned = base64_decode(cleaned->get<std::string>());
      } else if (!cleaned->is_null()) {
        return std::nullopt;
      }
      bundle[part] = std::move(item);
    }
  } catch (const Base64Error&) {
    return std::nullopt;
  }
  return bundle;
}

Occurrence bundle_record(const CleanupBundle& bundle, std::string token, std::string value_type) {
  Occurrence r;
  r.token = std::move(token);
  r.original_raw = bundle_json(bundle);
  r.value_type = std::move(value_type);
  return r;
}

std::string _relationship_source(std::string_view rels_part) {
  if (rels_part == "_rels/.rels") return {};
  const size_t marker = rels_part.rfind("/_rels/");
  std::string_view folder;
  std::string_view name = rels_part;
  if (marker != std::string_view::npos) {
    folder = rels_part.substr(0, marker);
    // Skips the 7 characters of "/_rels/". For "word/_rels/document.xml.rels" the marker is 4, the
    // folder "word", and the name starts at 11, giving "word/document.xml".
    name = rels_part.substr(marker + 7);
  } else if (rels_part.starts_with("_rels/")) {
    name = rels_part.substr(6);
  }
  if (name.ends_with(".rels")) name.remove_suffix(5);
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

std::string _target_part(std::string_view rels_part, std::string_view target) {
  // The fragment is cut before decoding, so an escaped "%23" stays part of the name as "#".
  const size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const std::string decoded = percent_decoded(target);
  if (!is_valid_utf8(decoded)) {
    throw AnonymizerError("Неизвестная кодировка пути в связях DOCX", errc::kDocxCleanupPath);
  }
  // Relative targets start from the folder of the source part, not from "_rels". In
  // "word/_rels/document.xml.rels" the target "../media/a.png" is joined as "word/../media/a.png"
  // and normalized to "media/a.png".
  const std::string folder = folder_of(_relationship_source(rels_part));
  // A target with a leading slash is taken from the package root.
  const std::string joined =
      decoded.starts_with('/') || folder.empty() ? decoded : folder + "/" + decoded;
  return normalized_path(joined);
}

std::string relationship_part_of(std::string_view part) {
  const std::string folder = folder_of(part);
  // Skips the folder and its slash: "word/document.xml" gives "word/_rels/document.xml.rels". A
  // part in the root has no slash to skip, and the empty name gives "_rels/.rels", so this
  // reverses _relationship_source.
  const std::string_view name = part.substr(folder.empty() ? 0 : folder.size() + 1);
  return (folder.empty() ? std::string() : folder + "/") + "_rels/" + std::string(name) + ".rels";
}

bool is_xml_part(std::string_view name) {
  const std::string lower = lower_ascii(std::string(name));
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

PackageParts read_package_parts(std::string_view package) {
  PackageParts parts;
  try {
    parts.entries = read_zip_entries(package);
  } catch (const Utf8Error&) {
    throw damaged_member();  // a member name that is not UTF-8
  }
  // Duplicates are refused before any content is read, since the maps keyed by part name could
  // hold only one of two equal names.
  for (const ZipEntry& e : parts.entries) {
    if (!parts.names.insert(e.name).second) {
      throw AnonymizerError("В архиве документа повторяются части", errc::kPackageDuplicate);
    }
  }
  for (const ZipEntry& e : parts.entries) {
    // Other members are not unpacked here; finish_cleanup reads the content of those it removes.
    if (is_xml_part(e.name)) parts.xml.emplace(e.name, content_of(e, package));
  }
  return parts;
}

std::string Relationship::role() const {
  const size_t slash = type.rfind('/');
  return slash == std::string::npos ? type : type.substr(slash + 1);
}

std::vector<Relationship> relationships_of(const std::vector<ElementSpan>& spans) {
  // Element names are compared as namespace, "}" and local name, so the prefix used in the part
  // does not matter.
  static const std::string kName = std::string(PACKAGE_RELATIONSHIPS_NS) + "}Relationship";
  std::vector<Relationship> out;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ElementSpan& s = spans[i];
    if (s.name != kName) continue;
    // The index i refers to this spans vector, so r.element is only valid with the same list, as
    // without_relationships uses it. Only the exact value "External" marks a link as external.
    out.push_back({i, attr(s, "Id"), attr(s, "Type"), attr(s, "Target"),
                   attr(s, "TargetMode") == "External"});
  }
  return out;
}

std::u32string part_text(const Bytes& raw) {
  std::string_view text = raw;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  try {
    return utf8_to_u32(text);
  } catch (const Utf8Error&) {
    throw AnonymizerError("Повреждена XML-часть документа", errc::kDocxXml);
  }
}

std::optional<Bytes> without_overrides(const Bytes& raw, const std::set<std::string>& removed) {
  static const std::string kOverride = std::string(CONTENT_TYPES_NS) + "}Override";
  const std::u32string text = part_text(raw);
  const std::vector<ElementSpan> spans = element_spans(text);
  std::set<size_t> drop;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].name != kOverride) continue;
    std::string name = attr(spans[i], "PartName");
    // Override names start with a slash while ZIP member names in `removed` do not:
    // "/word/comments.xml" has to become "word/comments.xml" to be found.
    while (name.starts_with('/'))
      name.erase(0, 1);
    if (removed.contains(name)) drop.insert(i);
  }
  // Returning nothing lets the caller tell an untouched part from a rewritten one, so it need not
  // be replaced or recorded.
  if (drop.empty()) return std::nullopt;
  return u32_to_utf8(rewrite_elements(text, spans, drop, {}));
}

std::optional<Bytes> without_relationships(const Bytes& raw,
                                           const std::function<bool(const Relationship&)>& drop) {
  const std::u32string text = part_text(raw);
  const std::vector<ElementSpan> spans = element_spans(text);
  std::set<size_t> remove;
  for (const Relationship& r : relationships_of(spans)) {
    if (drop(r)) remove.insert(r.element);
  }
  if (remove.empty()) return std::nullopt;
  return u32_to_utf8(rewrite_elements(text, spans, remove, {}));
}

CleanedPackage finish_cleanup(std::string_view package, const PackageParts& parts,
                              const std::map<std::string, Bytes>& replacements,
                              const std::set<std::string>& removed, std::string token,
                              std::string value_type) {
  if (replacements.empty() && removed.empty()) return {Bytes(package), {}};
  CleanupBundle bundle;
  // Each replacement must name a part held in parts.xml; at() throws std::out_of_range for any
  // other name.
  for (const auto& [part, cleaned] : replacements)
    bundle[part] = {parts.xml.at(part), cleaned};
  // Walks the members rather than `removed`, so a name the package does not hold gets no bundle
  // entry. A part both replaced and removed is recorded as removed. `parts` must have been read
  // from this same package, as content_of looks the entries up in it.
  for (const ZipEntry& e : parts.entries) {
    if (removed.contains(e.name)) bundle[e.name] = {content_of(e, package), std::nullopt};
  }
  CleanedPackage out;
  out.package = rebuild_zip(package, replacements, removed);
  out.records.push_back(bundle_record(bundle, std::move(token), std::move(value_type)));
  return out;
}

bool _equivalent(std::string_view part, std::string_view current, std::string_view cleaned) {
  // Equal bytes settle it without parsing; parts that are not XML have no other way to match.
  if (current == cleaned) return true;
  if (!is_xml_part(part)) return false;
  try {
    // The current content must be readable the way the clean-ups read parts.
    element_spans(part_text(Bytes(current)));
    // Canonical forms let a part that was merely saved again, say with attributes in another order
    // or other quotes, still count as unchanged. Content that cannot be parsed counts as changed.
    return canonical_xml(current) == canonical_xml(cleaned);
  } catch (const AnonymizerError&) {
    return false;
  } catch (const XmlParseError&) {
    return false;
  }
}

RestoredBundle restore_docx_cleanup(std::string_view package,
                                    const std::vector<Occurrence>& records) {
  // The package as it came, copied only when it is the answer.
  const auto unchanged = [&] { return RestoredBundle{Bytes(package), true}; };
  if (records.empty()) return {Bytes(package), false};
  CleanupBundle merged;
  for (const Occurrence& r : records) {
    std::optional<CleanupBundle> bundle = parse_bundle(r.original_raw);
    // One unreadable bundle refuses the whole restoration, as the parts it covers could not be
    // checked.
    if (!bundle) return unchanged();
    for (auto& [part, entry] : *bundle)
      merged[part] = std::move(entry);
  }
  // The map points into `entries`, which must therefore outlive it and stay unmodified once
  // filled.
  std::map<std::string, const ZipEntry*> members;
  std::vector<ZipEntry> entries;
  try {
    entries = read_zip_entries(package);
  } catch (const std::exception&) {
    return unchanged();  // not the package that was written
  }
  for (const ZipEntry& e : entries) {
    // A package with a part twice is not the copy that was written.
    if (!members.emplace(e.name, &e).second) return unchanged();
  }
  // Changes are only collected in the loop below; the package is rebuilt after the last part has
  // passed, so a mismatch never leaves it half restored.
  std::map<std::string, Bytes> replacements;
  ZipAdditions additions;
  for (const auto& [part, entry] : merged) {
    const auto it = members.find(part);
    if (!entry.cleaned) {
      // A removed part that is present again was added by someone since, and putting the original
      // back would overwrite or duplicate it.
      if (it != members.end()) return unchanged();
      additions.emplace_back(part, entry.original);
      continue;
    }
    if (it == members.end()) return unchanged();
    Bytes current;
    try {
      current = member_content(*it->second, package);
    } catch (const std::exception&) {
      return unchanged();  // a damaged part is not what the clean-up left
    }
    if (!_equivalent(part, current, *entry.cleaned)) return unchanged();
    replacements.emplace(part, entry.original);
  }
  return {rebuild_zip(package, replacements, {}, additions), false};
}

std::vector<Occurrence> rebase_export_records(const std::vector<Occurrence>& records,
                                              std::string_view baseline) {
  std::vector<Occurrence> out = records;
  for (Occurrence& r : out) {
    std::optional<CleanupBundle> bundle = parse_bundle(r.original_raw);
    if (!bundle) continue;
    for (auto& [part, entry] : *bundle) {
      Bytes content;
      // Only the comparison side is replaced; `original` stays what will be put back. Removed
      // parts stay marked as removed, and a part the baseline lacks keeps its earlier cleaned
      // content.
      if (entry.cleaned && read_zip_member(baseline, part, content)) entry.cleaned = content;
    }
    r.original_raw = bundle_json(*bundle);
  }
  return out;
}

void append_cleanup_records(const Source& source, Payload& payload, std::string_view written,
                            RestoreCopy restore) {
  std::vector<Occurrence> objects = source.export_records;
  if (!objects.empty()) {
    Aliases aliases;
    // try_emplace keeps the first surface when a token occurs twice.
    for (const auto& [token, surface] : payload.aliases)
      aliases.try_emplace(token, utf8_to_u32(surface));
    // Runs before anything is appended, so restoration sees only the payload's own records and not
    // the clean-up bundles added below. If it returns no bytes, the object records are appended as
    // they were.
    const RestoredContent baseline =
        restore(written, payload.snapshot, payload.records, aliases, false, {});
    if (baseline.bytes) objects = rebase_export_records(objects, *baseline.bytes);
  }
  const auto append = [&](std::vector<Occurrence> records) {
    for (Occurrence& r : records) {
      r.file_name = source.name;
      payload.records.push_back(std::move(r));
    }
  };
  append(source.cleanup_records);
  append(std::move(objects));
}

}  // namespace anonymizer
