// Export clean-up of objects and fields in DOCX and XLSX packages: pictures, charts, embedded
// files, controls and macros removed, Word fields frozen to their result, everything removed or
// changed kept in one bundle record for restoration. The classification of Word fields into
// safe ones (page and section numbers) and unsafe ones also serves the package warnings.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "anonymizer/core/formats/office/package_bundle.hpp"
#include "anonymizer/core/model/source.hpp"
#include "anonymizer/core/package/xml_spans.hpp"

namespace anonymizer {

// What the export clean-up removes or freezes.
struct ExportOptions {
  bool images = false;       // pictures, drawings, charts and diagrams
  bool attachments = false;  // embedded objects, controls, alternative chunks, custom XML, macros
  bool fields = false;       // Word fields frozen to their result (DOCX only)
  bool operator==(const ExportOptions&) const = default;
};

// Whole instruction text of a page or section number field with format switches only,
// matched without regard to case.
inline constexpr std::u32string_view SAFE_FIELD_RE_TEXT =
    UR"(\s*(?:PAGE|NUMPAGES|SECTION|SECTIONPAGES)(?:\s+\\\*\s+(?:MERGEFORMAT|CHARFORMAT|Arabic|roman|ALPHABETIC|CardText|DollarText|Ordinal|OrdText))*\s*)";

// True when the instruction is a safe field (SAFE_FIELD_RE_TEXT).
bool is_safe_instruction(std::u32string_view instruction);

// One complete complex field: element indexes into the span list of its part.
struct FieldFrame {
  size_t begin = 0;                  // w:fldChar "begin"
  std::optional<size_t> separate;    // w:fldChar "separate", when the field stores a result
  size_t end = 0;                    // w:fldChar "end"
  std::vector<size_t> instructions;  // w:instrText and w:delInstrText between begin and separate
  std::vector<size_t> markers;       // every w:fldChar of the field
  bool nested = false;               // another field began inside its instruction part
};

struct FieldPlan {
  std::vector<FieldFrame> frames;  // complete frames in order of their "end"
  std::set<size_t> unsafe;         // element indexes of unsafe fields and of orphans
};

// The fields of one part, over its element spans in document order. Unsafe: simple fields
// with an unsafe instruction; all markers and instructions of complete frames that are nested,
// have an unsafe instruction or a marker with child elements; every orphan marker or
// instruction. With `strict` an orphan raises "docx-field-incomplete".
FieldPlan field_plan(const std::vector<ElementSpan>& spans, bool strict = false);

// Whether the options remove or freeze anything in a file of this kind.
bool export_cleanup_applies(SourceKind kind, const ExportOptions& options);

// The package without the objects the options name and with its unsafe fields frozen; the input
// itself and no record for other kinds, options that do not apply, or nothing to change.
// Raises "package-duplicate", "docx-field-incomplete", "docx-field-cache" and
// "docx-cleanup-path"; XML and ZIP errors pass.
CleanedPackage prepare_export_cleanup(std::string_view package, SourceKind kind,
                                      const ExportOptions& options);

// One content part without the objects the options name and without elements that refer to a
// broken relationship id; the text itself when nothing changed.
std::u32string _rewrite_content(std::u32string_view xml, SourceKind kind,
                                const ExportOptions& options,
                                const std::set<std::string>& broken_ids);

// Adds to `remove` and `unwrap` what freezing the unsafe fields takes: the field characters
// and instructions go, the stored result stays as plain content. Elements already removed are
// not looked at. Raises "docx-field-incomplete" and "docx-field-cache".
void _freeze_fields(const std::vector<ElementSpan>& spans, std::set<size_t>& remove,
                    std::set<size_t>& unwrap);

}  // namespace anonymizer
