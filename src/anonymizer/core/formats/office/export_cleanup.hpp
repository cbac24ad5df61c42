// Export cleanup of objects and fields in DOCX and XLSX packages. For now: the classification
// of Word fields into safe ones (page and section numbers) and unsafe ones, which the package
// warnings use.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "anonymizer/core/package/xml_spans.hpp"

namespace anonymizer {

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

}  // namespace anonymizer
