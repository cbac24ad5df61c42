#include "anonymizer/core/formats/office/export_cleanup.hpp"

#include <string>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/regex.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"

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

}  // namespace

bool is_safe_instruction(std::u32string_view instruction) {
  static const Regex safe(SAFE_FIELD_RE_TEXT, Regex::kIgnoreCase);
  return safe.full_match(instruction);
}

FieldPlan field_plan(const std::vector<ElementSpan>& spans, bool strict) {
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

}  // namespace anonymizer
