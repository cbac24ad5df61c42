/*
 * Cuts a workbook down to chosen sheets, and puts saved cell XML back into a workbook. select_xlsx
 * works on a normalized copy held in Members: it deals with formulas that read dropped sheets,
 * then edits the workbook part and its relationships. After that reachable_parts walks the
 * relationships, and what it reaches is copied into a new archive; a dropped sheet goes because
 * nothing points at it any more. The edited relationships must therefore be stored in Members
 * before the walk. restore_formula_cells is independent of this and splices text at the offsets
 * load_book remembered.
 */
#include "anonymizer/core/formats/xlsx/sheets.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/package/namespaces.hpp"
#include "anonymizer/core/package/xml_doc.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {
namespace {

constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kAppNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
constexpr std::string_view kVariantNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Usual spellings of the part names. The archive may spell them differently, so they go through
// Members::find before a member is read.
const std::string kWorkbook = "xl/workbook.xml";
const std::string kWorkbookRels = "xl/_rels/workbook.xml.rels";
const std::string kContentTypes = "[Content_Types].xml";
const std::string kApp = "docProps/app.xml";

AnonymizerError not_a_book() {
  return AnonymizerError("Файл не является книгой XLSX", errc::kXlsxZip);
}

// A member that cannot be inflated or fails its checksum makes the file no readable workbook,
// as it does when a workbook is loaded; the program's own, decoding and XML errors pass.
template <class Fn>
auto reading_package(Fn&& fn) {
  try {
    return fn();
  } catch (const AnonymizerError&) {
    // These handlers stand before the one for runtime_error, so none of the three kinds can end up
    // as the general "not a workbook" error.
    throw;
  } catch (const Utf8Error&) {
    throw;
  } catch (const XmlParseError&) {
    throw;
  } catch (const std::runtime_error&) {
    throw not_a_book();
  }
}

AnonymizerError dependency_error(const char* message) {
  return AnonymizerError(message, errc::kSheetDependency);
}

// The members of a package by name, in archive order. Part names are looked up without regard
// to letter case, as relationship targets and content types may spell them differently.
class Members {
 public:
  explicit Members(std::string_view package) {
    for (auto& [name, content] : read_zip(package)) {
      if (name.ends_with('/')) continue;  // a directory entry
      // Of members whose names differ only in letter case the first in the archive wins; later
      // ones are left out altogether.
      if (!folded_.emplace(case_fold_utf8(name), name).second) continue;
      order_.push_back(name);
      content_.emplace(name, std::move(content));
    }
  }
  // The member's own name, or absent.
  std::optional<std::string> find(const std::string& name) const {
    // The stored spelling is returned rather than the one asked for, because at() and the sets of
    // reachable parts compare names exactly.
    const auto at = folded_.find(case_fold_utf8(name));
    if (at == folded_.end()) return std::nullopt;
    return at->second;
  }
  // Takes a name as returned by find(); another spelling throws. The reference is writable, and
  // assigning to it is how an edited part replaces the old one.
  Bytes& at(const std::string& name) { return content_.at(name); }
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Bytes> content_;
  // Case-folded name -> the name as stored in order_ and content_.
  std::map<std::string, std::string> folded_;
};

// A relationship target as a part name: relative targets are joined to the owner's folder,
// "." and ".." resolved; an absolute target loses its slash. The owner "" is the package.
std::string resolve_target(const std::string& owner, const std::string& target) {
  // For the owner "xl/worksheets/sheet1.xml" the target "../drawings/drawing1.xml" becomes
  // "xl/worksheets/../drawings/drawing1.xml" and then "xl/drawings/drawing1.xml".
  std::string path = target;
  if (path.starts_with('/')) {
    path.erase(0, 1);
  } else {
    const size_t slash = owner.rfind('/');
    path = (slash == std::string::npos ? std::string() : owner.substr(0, slash + 1)) + path;
  }
  std::vector<std::string> segments;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = std::min(path.find('/', from), path.size());
    const std::string segment = path.substr(from, slash - from);
    if (segment == "..") {
      // A ".." above the package root is ignored, so the result stays a name inside the package.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    from = slash + 1;
  }
  std::string out;
  for (const std::string& segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// The relationships part of a part: "_rels/NAME.rels" beside it; of the package, "_rels/.rels".
std::string rels_part_of(const std::string& part) {
  const size_t slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// Drops a child; what followed it stays where it was.
void remove_child(XmlNode& parent, size_t index) {
  std::string tail = std::move(parent.children[index].tail);
  // The tail is the text between this child and the next one. It goes to the previous sibling, or
  // to the parent's own text when the first child is dropped, and it is taken out before the erase
  // destroys the node.
  if (index == 0) {
    parent.text += tail;
  } else {
    parent.children[index - 1].tail += tail;
  }
  parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(index));
}

template <class Pred>
void remove_children(XmlNode& parent, Pred&& pred) {
  // Running from the back keeps the positions still to be visited valid after a removal.
  for (size_t i = parent.children.size(); i-- > 0;) {
    if (pred(parent.children[i])) remove_child(parent, i);
  }
}

// The first direct child of that name, or null. The pointer leads into parent.children, so it must
// not be used after children of that parent were removed or inserted.
XmlNode* child(XmlNode& parent, std::string_view ns, std::string_view local) {
  for (XmlNode& c : parent.children) {
    if (c.is(ns, local)) return &c;
  }
  return nullptr;
}

template <class Fn>
void for_each_element(XmlNode& node, std::string_view ns, std::string_view local, Fn&& fn) {
  // The node itself is handled before its children are walked, so `fn` may change the child list
  // of the node it is given; freeze_dependent_cells does so with cells.
  if (node.is(ns, local)) fn(node);
  for (XmlNode& c : node.children)
    for_each_element(c, ns, local, fn);
}

// Relationship elements of a relationships part.
std::vector<XmlNode*> relationships(XmlNode& root) {
  std::vector<XmlNode*> out;
  for (XmlNode& c : root.children) {
    if (c.is(kPackageRelNs, "Relationship")) out.push_back(&c);
  }
  return out;
}

// For callers to whom an absent attribute and an empty one mean the same.
std::string attr_or_empty(const XmlNode& node, std::string_view local) {
  const std::string* value = node.attr(local);
  return value ? *value : std::string();
}

// Which sheet references of formulas and defined names point at a dropped sheet.
class SheetReferences {
 public:
  // `kept` runs parallel to `available`, both in workbook order; ranges of sheets depend on that
  // order.
  SheetReferences(const std::vector<std::string>& available, const std::vector<bool>& kept)
      : kept_(kept) {
    for (size_t i = 0; i < available.size(); ++i) {
      folded_.push_back(case_fold(utf8_to_u32(available[i])));
      if (!kept[i]) removed_.insert(folded_.back());
    }
  }

  bool uses_removed(std::string_view formula) const {
    // A sheet reference needs a "!", so formulas without one skip the conversion and the search.
    if (formula.find('!') == std::string_view::npos) return false;
    // A quoted name with doubled apostrophes, or a bare name, followed by "!".
    static const Regex reference(U"(?:'((?:[^']|'')+)'|([\\w. :\\-]+))!");
    const std::u32string text = utf8_to_u32(formula);
    bool found = false;
    reference.for_each(text, [&](const Match& m) {
      std::u32string name;
      if (m.matched(1)) {
        const std::u32string_view quoted = m.str(1);
        for (size_t i = 0; i < quoted.size(); ++i) {
          // Doubled apostrophes stand for one: 'Bob''s'! names the sheet Bob's.
          name += quoted[i];
          if (quoted[i] == U'\'' && i + 1 < quoted.size() && quoted[i + 1] == U'\'') ++i;
        }
      } else {
        name = m.str(2);
      }
      // The bare-name pattern allows spaces and may pick up one in front of the name, hence the
      // trim. The first hit ends the search.
      found = names_removed(std::u32string(trim(name)));
      return !found;
    });
    return found;
  }

 private:
  std::vector<bool> kept_;
  // Case-folded names in workbook order, at the same positions as kept_; the dropped ones are
  // repeated in removed_ for direct lookup.
  std::vector<std::u32string> folded_;
  std::set<std::u32string> removed_;

  std::optional<size_t> position(std::u32string_view name) const {
    const std::u32string folded = case_fold(name);
    for (size_t i = 0; i < folded_.size(); ++i) {
      if (folded_[i] == folded) return i;
    }
    return std::nullopt;
  }

  bool names_removed(const std::u32string& name) const {
    // A range of sheets "First:Last" reads every sheet between the two, in either order.
    const size_t colon = name.find(U':');
    if (colon != std::u32string::npos) {
      const auto first = position(std::u32string_view(name).substr(0, colon));
      const auto last = position(std::u32string_view(name).substr(colon + 1));
      if (first && last) {
        // With the tabs Jan, Feb and Mar and only Feb dropped, "Jan:Mar" covers positions 0 to 2
        // and is caught at 1, although both sheets it names are kept.
        for (size_t i = std::min(*first, *last); i <= std::max(*first, *last); ++i) {
          if (!kept_[i]) return true;
        }
      }
    }
    return removed_.contains(case_fold(name));
  }
};

// Whether the part holds an f element at all; most sheets hold none and are left unparsed.
bool has_formula_element(std::string_view part) {
  for (size_t at = part.find("<f"); at != std::string_view::npos; at = part.find("<f", at + 2)) {
    if (at + 2 >= part.size()) return false;
    // The character after "<f" must end the name, which rules out longer names such as formula1.
    const char next = part[at + 2];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n') {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kCompatibilityNs =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

template <class Fn>
void for_each_node(XmlNode& node, Fn&& fn) {
  fn(node);
  for (XmlNode& c : node.children)
    for_each_node(c, fn);
}

// The namespace written with `wanted` as its prefix ("" for the default namespace) wherever the
// part binds it otherwise. Left as it is when the rename could change what the part says: the
// prefix is bound to another namespace somewhere, an element without a namespace relies on the
// default being unbound, an attribute would need the default namespace, or a compatibility
// attribute (such as mc:Ignorable) names the old prefix.
void prefer_prefix(XmlNode& root, std::string_view ns, const std::string& wanted) {
  // Works in three passes: collect the prefixes in use and the obstacles, look for those prefixes
  // in compatibility attributes, then rename. Nothing is changed before both checks are through,
  // so a refusal leaves the tree as it was.
  std::set<std::string> old;
  bool safe = true;
  for_each_node(root, [&](XmlNode& node) {
    for (const auto& [prefix, uri] : node.declarations) {
      if (uri == ns && prefix != wanted) old.insert(prefix);
      if (prefix == wanted && uri != ns) safe = false;
    }
    // Such an element would fall into the new default namespace when the part is read again.
    if (wanted.empty() && node.ns.empty()) safe = false;
    for (const XmlAttr& a : node.attrs) {
      // An attribute without a prefix belongs to no namespace, so it would lose its own if the
      // prefix became empty.
      if (wanted.empty() && a.ns == ns) safe = false;
    }
  });
  if (old.empty() || !safe) return;
  bool named = false;
  for_each_node(root, [&](XmlNode& node) {
    for (const XmlAttr& a : node.attrs) {
      if (a.ns != kCompatibilityNs) continue;
      // The value is read as a list of prefixes separated by white space. One of them still naming
      // an old prefix would point at nothing after the rename.
      std::istringstream tokens(a.value);
      for (std::string token; tokens >> token;) {
        if (old.contains(token)) named = true;
      }
    }
  });
  if (named) return;
  for_each_node(root, [&](XmlNode& node) {
    for (auto& [prefix, uri] : node.declarations) {
      if (uri == ns) prefix = wanted;
    }
    // A declaration made twice on one element after the rename is written once.
    std::set<std::pair<std::string, std::string>> seen;
    // XML does not allow the same declaration twice in one start tag, so an element that bound the
    // namespace both as the default and under a prefix would become unreadable.
    std::erase_if(node.declarations, [&](const auto& d) { return !seen.insert(d).second; });
    if (node.ns == ns) node.prefix = wanted;
    for (XmlAttr& a : node.attrs) {
      if (a.ns == ns) a.prefix = wanted;
    }
  });
}

// A workbook or sheet part as written back: the main namespace as the default, relationship
// ids under "r".
std::string write_spreadsheet_part(XmlNode& root) {
  prefer_prefix(root, SPREADSHEETML_NS, "");
  prefer_prefix(root, kRelNs, "r");
  return write_xml_doc(root);
}

std::string write_relationships_part(XmlNode& root) {
  prefer_prefix(root, kPackageRelNs, "");
  return write_xml_doc(root);
}

// Formula cells of a kept sheet that read a dropped sheet: refused, or with `freeze` turned into
// static cells holding their cached values. Whether any cell changed.
bool freeze_dependent_cells(XmlNode& sheet, const SheetReferences& refs, bool freeze) {
  const std::string_view main(SPREADSHEETML_NS);
  // Cells that only point at a shared formula carry no text of their own.
  std::set<std::string> shared;
  // A separate pass ahead of the cells: the formula text of a shared group stands in one cell, and
  // the others carry just its si number, so the affected numbers must be known before cells are
  // judged.
  for_each_element(sheet, main, "f", [&](XmlNode& f) {
    const std::string* si = f.attr("si");
    if (si && attr_or_empty(f, "t") == "shared" && refs.uses_removed(f.text)) shared.insert(*si);
  });
  bool changed = false;
  for_each_element(sheet, main, "c", [&](XmlNode& cell) {
    XmlNode* f = child(cell, main, "f");
    if (!f) return;
    const std::string* si = f->attr("si");
    // A shared group is judged as a whole. Freezing the cell that holds the text therefore leaves
    // no follower pointing at a formula that is gone.
    if (!refs.uses_removed(f->text) && !(si && shared.contains(*si))) return;
    // Changes are made to a parsed tree that the caller stores afterwards, so throwing here leaves
    // the stored part as it was.
    if (!freeze) {
      throw dependency_error(
          "Формула выбранного листа использует исключённую вкладку. Включите связанный лист или "
          "сохраните текущие значения ссылок.");
    }
    XmlNode* v = child(cell, main, "v");
    // The cached value is all that remains of the formula, so a missing or empty one is refused
    // instead of leaving a blank cell.
    if (!v || v->text.empty()) {
      throw dependency_error(
          "У связанной формулы нет сохранённого результата. Откройте исходный файл в Excel, "
          "пересчитайте и сохраните его.");
    }
    // Copied because the v element it comes from may be removed below.
    const std::string value = v->text;
    remove_children(cell, [&](const XmlNode& c) { return c.is(main, "f"); });
    // The type "str" marks the string result of a formula. With the formula gone the text moves
    // into an inline string; other types keep their v and t as they are.
    if (attr_or_empty(cell, "t") == "str") {
      remove_children(cell, [&](const XmlNode& c) { return c.is(main, "v"); });
      cell.set_attr("t", "inlineStr");
      XmlNode is;
      // Namespace and prefix follow the cell, so the new element is covered by the declaration
      // already in force there.
      is.ns = cell.ns;
      is.prefix = cell.prefix;
      is.local = "is";
      XmlNode& t = is.append_child("t");
      t.text = value;
      // The value is known not to be empty here, so front() and back() are valid. Without
      // xml:space="preserve" a reader may drop white space at the ends.
      if (value.front() == ' ' || value.back() == ' ' ||
          value.find_first_of("\t\r\n") != std::string::npos) {
        t.attrs.push_back({std::string(kXmlNs), "space", "xml", "preserve"});
      }
      // Before an extension list, where the schema puts it.
      auto at = std::find_if(cell.children.begin(), cell.children.end(),
                             [&](const XmlNode& c) { return c.is(main, "extLst"); });
      // Without an extension list `at` is the end, and the element is appended.
      cell.children.insert(at, std::move(is));
    }
    changed = true;
  });
  return changed;
}

// Every part reachable from the package's relationships, the workbook, its styles and shared
// strings through relationships that are not external, with the relationships parts read.
std::set<std::string> reachable_parts(Members& members) {
  std::set<std::string> reachable;
  // Parts whose relationships are still to be read; "" stands for the package itself.
  std::vector<std::string> owners = {""};
  // These three count as reachable even if no relationship names them, so they are put in by hand.
  for (const char* start : {"xl/workbook.xml", "xl/styles.xml", "xl/sharedStrings.xml"}) {
    if (const auto name = members.find(start); name && reachable.insert(*name).second)
      owners.push_back(*name);
  }
  while (!owners.empty()) {
    const std::string owner = std::move(owners.back());
    owners.pop_back();
    const auto rels = members.find(rels_part_of(owner));
    if (!rels) continue;
    // No relationship points at a relationships part, so it is kept along with its owner.
    reachable.insert(*rels);
    XmlNode root = parse_xml_doc(members.at(*rels));
    for (XmlNode* rel : relationships(root)) {
      // An external target is an address outside the package and must not be matched with a member
      // name.
      if (attr_or_empty(*rel, "TargetMode") == "External") continue;
      const auto target = members.find(resolve_target(owner, attr_or_empty(*rel, "Target")));
      // A part is queued the first time it is seen, so parts that refer to each other in a circle
      // do not keep the walk going. A target that is no member is skipped.
      if (target && reachable.insert(*target).second) owners.push_back(*target);
    }
  }
  return reachable;
}

// The sheet titles of the application properties, and the sheet count in its heading pairs.
std::string retitled_app(const Bytes& app, const std::vector<std::string>& kept, size_t available) {
  XmlNode root = parse_xml_doc(app);
  std::string prefix = "vt";
  bool prefix_found = false;
  // Finds the prefix this part already uses for the variant namespace, so the new vector fits the
  // existing declarations. It has to run before the old titles, which may hold the first such
  // element, are cleared.
  const auto find_prefix = [&](auto& self, const XmlNode& node) -> void {
    if (prefix_found) return;
    if (node.ns == kVariantNs) {
      prefix = node.prefix;
      prefix_found = true;
      return;
    }
    for (const XmlNode& c : node.children)
      self(self, c);
  };
  find_prefix(find_prefix, root);
  if (XmlNode* titles = child(root, kAppNs, "TitlesOfParts")) {
    titles->children.clear();
    titles->text.clear();
    XmlNode vector;
    vector.ns = kVariantNs;
    vector.prefix = prefix;
    vector.local = "vector";
    // The size attribute must agree with the number of lpstr entries written below.
    vector.set_attr("size", std::to_string(kept.size()));
    vector.set_attr("baseType", "lpstr");
    for (const std::string& name : kept)
      vector.append_child("lpstr").text = name;
    titles->children.push_back(std::move(vector));
  }
  const std::string count = std::to_string(available);
  for_each_element(root, kVariantNs, "i4", [&](XmlNode& i4) {
    // The sheet count is recognized by its value: with five sheets before and two kept, an i4 of 5
    // becomes 2.
    if (trim(utf8_to_u32(i4.text)) == utf8_to_u32(count)) i4.text = std::to_string(kept.size());
  });
  return write_xml_doc(root);
}

}  // namespace

// The sheets named in `names`, in workbook order, as a new package. Formulas that read a dropped
// sheet raise an error, or become static values with `freeze_dependencies`. When nothing is to be
// dropped the normalized package is returned without those checks.
Bytes select_xlsx(std::string_view package, const std::vector<std::string>& names,
                  bool freeze_dependencies) {
  const std::string_view main(SPREADSHEETML_NS);
  Bytes normalized = reading_package([&] { return normalize_xlsx(package); });
  Members members = reading_package([&] { return Members(normalized); });
  const auto workbook_name = members.find(kWorkbook);
  if (!workbook_name) throw not_a_book();
  XmlNode workbook = parse_xml_doc(members.at(*workbook_name));

  XmlNode* sheets = child(workbook, main, "sheets");
  std::vector<std::string> available;
  if (sheets) {
    for (const XmlNode& sheet : sheets->children) {
      // A sheet without a name is still listed, as "", so that positions here agree with the
      // positions of the sheet elements.
      if (sheet.is(main, "sheet")) available.push_back(attr_or_empty(sheet, "name"));
    }
  }
  const std::set<std::string> requested(names.begin(), names.end());
  // Names are compared exactly, letter case included, and one unknown name refuses the whole
  // selection.
  const bool known = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(available.begin(), available.end(), name) != available.end();
  });
  if (names.empty() || !known) {
    throw AnonymizerError("Выберите хотя бы один существующий лист", errc::kSheetSelection);
  }
  // One entry per sheet of the workbook. The order of `names` and repeats in it have no effect.
  std::vector<bool> kept;
  std::vector<std::string> kept_names;
  for (const std::string& name : available) {
    kept.push_back(requested.contains(name));
    if (kept.back()) kept_names.push_back(name);
  }
  if (kept_names.size() == available.size()) return normalized;

  const auto rels_name = members.find(kWorkbookRels);
  if (!rels_name) throw not_a_book();
  XmlNode rels = parse_xml_doc(members.at(*rels_name));
  std::map<std::string, std::string> targets;
  // Relationship id -> part name, for following the r:id of a sheet element to its part.
  for (XmlNode* rel : relationships(rels))
    targets[attr_or_empty(*rel, "Id")] = resolve_target(kWorkbook, attr_or_empty(*rel, "Target"));

  std::vector<const XmlNode*> sheet_elements;
  // `sheets` cannot be null here: without it `available` is empty and the selection was refused
  // above. The pointers collected lead into its children, so they are used before the dropped
  // entries are removed.
  for (const XmlNode& sheet : sheets->children) {
    if (sheet.is(main, "sheet")) sheet_elements.push_back(&sheet);
  }
  std::set<std::string> removed_ids;
  const SheetReferences refs(available, kept);
  for (size_t i = 0; i < available.size(); ++i) {
    const std::string* id = sheet_elements[i]->attr("id", kRelNs);
    // A dropped sheet gives just its relationship id; its part is not read, and removing the
    // relationship is what leaves it out.
    if (!kept[i]) {
      if (id) removed_ids.insert(*id);
      continue;
    }
    if (!id || !targets.contains(*id)) continue;
    const auto part = members.find(targets.at(*id));
    if (!part) continue;
    Bytes& content = members.at(*part);
    // A reference to another sheet needs a "!", written as such or as a character reference.
    const bool may_refer = content.find('!') != Bytes::npos || content.find("&#") != Bytes::npos;
    if (may_refer && has_formula_element(content)) {
      XmlNode sheet = parse_xml_doc(content);
      // The part is written again only if a cell was frozen; otherwise its normalized text stays
      // as it is.
      if (freeze_dependent_cells(sheet, refs, freeze_dependencies))
        content = write_spreadsheet_part(sheet);
    }
    if (const auto sheet_rels = members.find(rels_part_of(*part))) {
      XmlNode root = parse_xml_doc(members.at(*sheet_rels));
      for (XmlNode* rel : relationships(root)) {
        // The pivot caches are removed from the workbook below, so a kept sheet with a pivot table
        // would lose its source. Such a selection is refused before the workbook is changed.
        if (attr_or_empty(*rel, "Type").find("pivotTable") != std::string::npos) {
          throw dependency_error(
              "Выбор части листов со сводными таблицами пока недоступен. Выберите все листы.");
        }
      }
    }
  }

  // The workbook: the dropped sheets' entries, views, defined names and pivot caches.
  remove_children(*sheets, [&](const XmlNode& c) {
    return c.is(main, "sheet") && !requested.contains(attr_or_empty(c, "name"));
  });
  const auto hidden = [](const XmlNode& sheet) {
    const std::string state = attr_or_empty(sheet, "state");
    return state == "hidden" || state == "veryHidden";
  };
  std::vector<XmlNode*> kept_elements;
  for (XmlNode& sheet : sheets->children) {
    if (sheet.is(main, "sheet")) kept_elements.push_back(&sheet);
  }
  // A workbook needs a visible sheet. If the kept ones are all hidden the first is shown; there is
  // at least one, as an empty selection was refused.
  if (std::all_of(kept_elements.begin(), kept_elements.end(),
                  [&](const XmlNode* s) { return hidden(*s); })) {
    kept_elements.front()->erase_attr("state");
  }
  for_each_element(workbook, main, "workbookView", [](XmlNode& view) {
    // The old values count tabs of the full workbook and could point past the remaining ones.
    view.set_attr("activeTab", "0");
    view.set_attr("firstSheet", "0");
  });

  std::vector<size_t> new_position(available.size());
  for (size_t i = 0, n = 0; i < available.size(); ++i) {
    // Keeping the first and third of three sheets gives them 0 and 1. The entry of the dropped one
    // stays 0 and is not read, since names bound to that sheet are removed.
    if (kept[i]) new_position[i] = n++;
  }
  if (XmlNode* defined = child(workbook, main, "definedNames")) {
    remove_children(*defined, [&](XmlNode& name) {
      if (!name.is(main, "definedName")) return false;
      // A name that reads a dropped sheet goes whatever its scope.
      if (refs.uses_removed(name.text)) return true;
      const std::string* local = name.attr("localSheetId");
      if (!local) return false;
      size_t index = 0;
      const auto [end, ec] = std::from_chars(local->data(), local->data() + local->size(), index);
      // localSheetId is a position in the old sheet list. If it is unreadable, out of range or
      // belongs to a dropped sheet, the name has no sheet left to belong to.
      if (ec != std::errc() || end != local->data() + local->size() || index >= available.size() ||
          !kept[index]) {
        return true;
      }
      // The predicate also renumbers the names it keeps: with the second of three sheets dropped,
      // 2 becomes 1.
      name.set_attr("localSheetId", std::to_string(new_position[index]));
      return false;
    });
    // An emptied list is dropped rather than left for a reader to stumble on.
    if (defined->children.empty()) {
      // `defined` and `sheets` point into the workbook's children and must not be used after this.
      remove_children(workbook, [&](const XmlNode& c) { return c.is(main, "definedNames"); });
    }
  }
  // The caches go here and their relationships just below, so neither side is left pointing at the
  // other.
  remove_children(workbook, [&](const XmlNode& c) { return c.is(main, "pivotCaches"); });
  remove_children(rels, [&](const XmlNode& rel) {
    if (!rel.is(kPackageRelNs, "Relationship")) return false;
    const std::string type = attr_or_empty(rel, "Type");
    // The calculation chain lists formula cells by sheet, including dropped and frozen ones. The
    // part is optional, and Excel builds it again.
    return removed_ids.contains(attr_or_empty(rel, "Id")) || type.ends_with("/calcChain") ||
           type.ends_with("/pivotCacheDefinition");
  });
  // Both parts must be stored before reachable_parts runs, as it reads the relationships from
  // `members`.
  members.at(*workbook_name) = write_spreadsheet_part(workbook);
  members.at(*rels_name) = write_relationships_part(rels);

  std::set<std::string> reachable = reachable_parts(members);
  if (const auto types = members.find(kContentTypes)) {
    XmlNode root = parse_xml_doc(members.at(*types));
    remove_children(root, [&](const XmlNode& c) {
      // Defaults by file extension stay; an Override goes when its part is missing or will not be
      // copied.
      if (!c.is(kContentTypesNs, "Override")) return false;
      std::string part = attr_or_empty(c, "PartName");
      if (part.starts_with('/')) part.erase(0, 1);
      const auto name = members.find(part);
      return !name || !reachable.contains(*name);
    });
    members.at(*types) = write_xml_doc(root);
    // The content types part is no relationship's target, so the walk cannot find it and it is
    // added by hand.
    reachable.insert(*types);
  }
  if (const auto app = members.find(kApp); app && reachable.contains(*app))
    members.at(*app) = retitled_app(members.at(*app), kept_names, available.size());

  ZipAdditions out;
  for (const std::string& name : members.order()) {
    // The contents are moved out, so `members` is not read again after this loop. Going through
    // order() keeps the archive order.
    if (reachable.contains(name)) out.emplace_back(name, std::move(members.at(name)));
  }
  // A ZIP without members is just its end record: a four-byte signature and 18 zero bytes, 22 in
  // all. Starting from it, the new package holds the listed parts and nothing of the old archive.
  static const Bytes kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  return rebuild_zip(kEmptyArchive, {}, {}, out);
}

// Puts the saved XML of formula and number cells back in place of the present cells. Records of
// other types are ignored, and without a usable record the input is returned as it came, not
// normalized.
Bytes restore_formula_cells(std::string_view package, const std::vector<CellRecord>& records) {
  std::vector<const CellRecord*> saved;
  for (const CellRecord& r : records) {
    if (r.value_type == kFormulaCell || r.value_type == kNumberCell) saved.push_back(&r);
  }
  if (saved.empty()) return Bytes(package);

  // Offsets, part texts and the rebuilt archive must all come from the same bytes, so the
  // normalized package is used throughout.
  const Bytes normalized = normalize_xlsx(package);
  const Book book = load_book(normalized);
  const auto index = cell_index(book);
  std::map<std::string, std::vector<XmlEdit>> edits;
  std::set<CellKey> done;
  for (const CellRecord* r : saved) {
    const CellKey key{r->sheet, r->cell};
    const auto at = index.find(key);
    // Two edits of one cell would overlap, and _apply_edits refuses that, so the first record
    // accepted for a cell is the one used.
    if (at == index.end() || done.contains(key)) continue;
    const Cell& cell = book.cells[at->second];
    // A cell that shows neither the original nor the anonymized text holds something else by now
    // and is left alone. It is not marked as done, so a later record for the same cell may still
    // match.
    if (cell.text != r->original && cell.text != r->anonymized) continue;
    done.insert(key);
    // The range spans the whole c element, so the saved text has to be a complete element with its
    // attributes.
    edits[cell.part].push_back({cell.xml_start, cell.xml_end, r->original_raw});
  }
  const auto parts = _part_texts(normalized);
  std::map<std::string, Bytes> changed;
  for (auto& [name, list] : edits)
    changed[name] = u32_to_utf8(_apply_edits(parts.at(name), std::move(list)));
  return rebuild_zip(normalized, changed);
}

}  // namespace anonymizer
