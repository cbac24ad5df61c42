// What the clean-ups of hidden content share: reading a package's parts and relationships,
// the bundle of every part a clean-up changed or removed (kept only in the operation's
// dictionary), and putting those parts back into a returned copy that still matches.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/model/records.hpp"
#include "anonymizer/core/model/source.hpp"
#include "anonymizer/core/package/xml_spans.hpp"
#include "anonymizer/core/package/zipcopy.hpp"

namespace anonymizer {

inline constexpr std::string_view PACKAGE_RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view CONTENT_TYPES_NS =
    "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view OFFICE_RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view CONTENT_TYPES_PART = "[Content_Types].xml";

// One part a clean-up touched: its content before, and after (absent when it was removed).
struct BundlePart {
  Bytes original;
  std::optional<Bytes> cleaned;
};
// Part name -> what was changed, sorted by part name.
using CleanupBundle = std::map<std::string, BundlePart>;

// Compact JSON, non-ASCII escaped: {"part": {"original": Base64, "cleaned": Base64 or null}}.
std::string bundle_json(const CleanupBundle& bundle);
// Nothing for a bundle that cannot be read.
std::optional<CleanupBundle> parse_bundle(std::string_view json);

// The dictionary row that carries a bundle: location columns empty, the bundle in original_raw.
Occurrence bundle_record(const CleanupBundle& bundle, std::string token, std::string value_type);

// The part a relationship part describes: "" (the package root) for "_rels/.rels", otherwise
// "folder/name" for "folder/_rels/name.rels".
std::string _relationship_source(std::string_view rels_part);
// The part an internal relationship target names, relative to the relationship part's source.
// Raises "docx-cleanup-path" when the percent escapes are not UTF-8.
std::string _target_part(std::string_view rels_part, std::string_view target);
// "folder/_rels/name.rels" for "folder/name".
std::string relationship_part_of(std::string_view part);
// Whether a part name is read as XML by the clean-ups (".xml" or ".rels").
bool is_xml_part(std::string_view name);

// A package as the clean-ups read it: every member once, the XML and relationship parts decoded.
struct PackageParts {
  std::vector<ZipEntry> entries;
  std::set<std::string> names;
  std::map<std::string, Bytes> xml;  // ".xml" and ".rels" parts, as stored
};
// Raises "package-duplicate" when a member name occurs twice; ZIP errors pass.
PackageParts read_package_parts(std::string_view package);

// One Relationship element of a relationship part.
struct Relationship {
  size_t element = 0;  // index into the part's element spans
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
  // The last segment of the type URI ("image", "comments", …).
  std::string role() const;
};
std::vector<Relationship> relationships_of(const std::vector<ElementSpan>& spans);

// The text of an XML part: UTF-8 without a byte order mark. Raises "docx-xml" for other bytes.
std::u32string part_text(const Bytes& raw);

// The content-types part without the Override elements of removed parts; nothing when it
// names none of them.
std::optional<Bytes> without_overrides(const Bytes& raw, const std::set<std::string>& removed);
// A relationship part without the relationships `drop` selects; nothing when it selects none.
std::optional<Bytes> without_relationships(const Bytes& raw,
                                           const std::function<bool(const Relationship&)>& drop);

struct CleanedPackage {
  Bytes package;
  std::vector<Occurrence> records;  // at most one; file_name is left to the caller
};
// The package without the removed parts and with the replacements, and its one bundle record;
// the package itself and no record when there is nothing to change.
CleanedPackage finish_cleanup(std::string_view package, const PackageParts& parts,
                              const std::map<std::string, Bytes>& replacements,
                              const std::set<std::string>& removed, std::string token,
                              std::string value_type);

// Whether a part still holds what the clean-up left: equal bytes, or for XML and relationship
// parts the same canonical form (Canonical XML 2.0, comments kept, prefixes rewritten).
bool _equivalent(std::string_view part, std::string_view current, std::string_view cleaned);

struct RestoredBundle {
  Bytes package;
  bool mismatch = false;  // the document no longer matches; nothing was put back
};
// Every part of the records' bundles put back (a later record's part wins) when each still
// matches what the clean-up left: removed parts absent, changed ones equivalent. Serves the
// revision and the object clean-up alike.
RestoredBundle restore_docx_cleanup(std::string_view package,
                                    const std::vector<Occurrence>& records);

// Records whose present cleaned parts are replaced by those parts of `baseline`, so that a
// restored copy compares with what restoration itself produces.
std::vector<Occurrence> rebase_export_records(const std::vector<Occurrence>& records,
                                              std::string_view baseline);

// A format's restoration of a returned copy (its _restore_… function).
using RestoreCopy = RestoredContent (*)(std::string_view bytes, const Json& snapshot,
                                        const std::vector<Occurrence>& records,
                                        const Aliases& aliases, bool acknowledge,
                                        const CancelCheck& cancelled);

// Adds the source's clean-up records to a copy's payload under the source's name: revision
// records as they are, object records rebased on what `restore` makes of the written copy, so
// that an unedited copy compares equal at restoration.
void append_cleanup_records(const Source& source, Payload& payload, std::string_view written,
                            RestoreCopy restore);

}  // namespace anonymizer
