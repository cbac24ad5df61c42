#include "anonymizer/core/package/namespaces.hpp"

#include <map>
#include <set>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/package/xml_tree.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

const Regex& declaration_re() {
  static const Regex re(U"xmlns:([\\w.-]+)\\s*=\\s*[\\\"\\']([^\\\"\\']+)[\\\"\\']");
  return re;
}

AnonymizerError namespace_error(const char* message) {
  return AnonymizerError(message, errc::kXlsxNamespace);
}

}  // namespace

std::u32string normalize_xml(std::u32string_view text) {
  const std::u32string main_ns = utf8_to_u32(SPREADSHEETML_NS);
  std::set<std::u32string> prefixes;
  std::multimap<std::u32string, std::u32string> declared;
  declaration_re().for_each(text, [&](const Match& m) {
    declared.emplace(m.str(1), m.str(2));
    if (m.str(2) == main_ns) prefixes.emplace(m.str(1));
    return true;
  });
  bool used = false;
  for (const auto& p : prefixes) {
    if (text.find(U"<" + p + U":") != std::u32string_view::npos ||
        text.find(U"</" + p + U":") != std::u32string_view::npos) {
      used = true;
    }
  }
  if (!used) return std::u32string(text);

  const XmlElement before = parse_xml_tree(u32_to_utf8(text));
  if (before.tag.rfind(std::string(SPREADSHEETML_NS) + "}", 0) != 0) return std::u32string(text);
  for (const auto& [prefix, value] : declared) {
    if (prefixes.contains(prefix) && value != main_ns) {
      throw namespace_error(
          "В XLSX обнаружена неоднозначная область XML. Сохраните копию в Excel.");
    }
  }

  std::u32string result(text);
  for (const auto& p : prefixes) {
    const Regex element(U"(<\\/?)(?:" + Regex::escape(p) + U"):([A-Za-z_][\\w.-]*)");
    result = element.replace(
        result, [](const Match& m) { return std::u32string(m.str(1)) + std::u32string(m.str(2)); });
  }

  static const Regex first_tag(U"<(?![!?/])[A-Za-z_][\\w.:-]*\\b[^>]*>");
  static const Regex default_decl(U"\\sxmlns\\s*=");
  const auto tag = first_tag.search(result);
  if (!tag) throw namespace_error("Не найден XML-корень XLSX");
  if (!default_decl.search(tag->str())) {
    size_t at = tag->end() - 1;
    if (at > tag->start() && result[at - 1] == U'/') --at;
    result.insert(at, U" xmlns=\"" + main_ns + U"\"");
  }

  if (!same_tree(before, parse_xml_tree(u32_to_utf8(result)))) {
    throw namespace_error("Не удалось сохранить XML-структуру XLSX. Сохраните копию в Excel.");
  }
  return result;
}

std::map<std::string, Bytes> normalized_parts(std::string_view package) {
  std::map<std::string, Bytes> changed;
  for (const ZipEntry& entry : read_zip_entries(package)) {
    const std::string& name = entry.name;
    if (name.rfind("xl/", 0) != 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".xml") != 0) {
      // Checked like every member, but never held: a large picture costs no memory here.
      member_pieces(entry, package, [](std::string_view) {});
      continue;
    }
    const std::u32string text = utf8_to_u32(member_content(entry, package));
    std::u32string normalized = normalize_xml(text);
    if (normalized != text) changed[name] = u32_to_utf8(normalized);
  }
  return changed;
}

Bytes normalize_xlsx(std::string_view package) {
  const std::map<std::string, Bytes> changed = normalized_parts(package);
  if (changed.empty()) return Bytes(package);
  return rebuild_zip(package, changed);
}

}  // namespace anonymizer
