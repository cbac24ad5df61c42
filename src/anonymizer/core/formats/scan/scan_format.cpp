// The PDF and image entries of the table of formats: scans read by the scan reader, one place
// per recognized page, copies exported by the reader with the values covered, and restoration
// that gives back the stored original of an unchanged copy.
#include <memory>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/copies/copy.hpp"
#include "anonymizer/core/formats/entries.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"

namespace anonymizer {
namespace fs = std::filesystem;
namespace {

constexpr const char* kVisualChanged = "PDF / изображение изменено после сохранения";
constexpr const char* kVisualOnlyUnchanged =
    "Восстановление исходных PDF и изображений доступно для неизменённой обезличенной копии. "
    "Изменённый внешний результат автоматически не перезаписывается.";

void load_scan(Source& source, const CancelCheck& cancelled) {
  auto [book, summary] = load_visual(source.raw, visual_suffix(source), cancelled);
  source.visual = std::make_shared<VisualBook>(std::move(book));
  source.ocr_info = std::move(summary);
}

void page_units(const Source& source, const UnitVisitor& visit) {
  if (!source.visual) return;
  const VisualBook& book = *source.visual;
  for (size_t i = 0; i < book.texts.size(); ++i)
    visit({&book.locations[i], &book.locations[i], &book.texts[i], "unknown"});
}

std::vector<Place> page_places(const Source& source) {
  std::vector<Place> out;
  if (!source.visual) return out;
  const VisualBook& book = *source.visual;
  for (size_t i = 0; i < book.texts.size(); ++i)
    out.push_back({book.locations[i], book.locations[i], book.texts[i], "value"});
  return out;
}

RenderedCopy render_scan(const Source& source, const std::vector<Finding>& findings,
                         const fs::path& folder, const CancelCheck& cancelled) {
  const std::vector<Mask> covered = masks(source, findings);
  const std::string suffix = visual_suffix(source);
  const Bytes bytes = render_visual(source.raw, suffix, 0, covered, true, cancelled);
  std::vector<std::u32string> labels;
  for (const Mask& m : covered)
    labels.push_back(utf8_to_u32(m.label));
  Json snapshot{{"kind", kind_name(source.kind)},
                {"format", suffix.empty() ? suffix : suffix.substr(1)},
                {"pages", source.visual ? source.visual->texts.size() : 0},
                {"digest", sha256_hex(bytes)},
                {"tokens", count_tokens(labels)},
                {"visual", true}};
  Occurrence original;
  original.file_name = source.name;
  original.cell = "visual-original";
  original.token = "visual-original";
  original.value_type = "visual-original";
  original.original_raw = base64_encode(source.raw);
  return finish_copy(source, findings, folder, copy_name(source), std::move(snapshot),
                     {std::move(original)}, bytes);
}

// The copy is read again as the reader reads any scan: its recognized pages.
CopyView scan_copy_view(const Source& source, std::string_view copy, const CancelCheck& cancelled) {
  const VisualBook book = load_visual(copy, visual_suffix(source), cancelled).first;
  CopyView view;
  for (size_t i = 0; i < book.texts.size(); ++i)
    view.places.push_back({book.locations[i], book.locations[i], book.texts[i], "unknown"});
  return view;
}

// A masked copy cannot be turned back: an unchanged one gives the stored original, a changed one
// is only reported.
RestoredContent restore_scan(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases&, bool,
                             const CancelCheck&) {
  RestoredContent out;
  long long expected = 0;
  for (const auto& [token, count] : json_member(snapshot, "tokens").items()) {
    if (count.is_number_integer()) expected += count.get<long long>();
  }
  const bool unchanged = sha256_hex(bytes) == json_text(snapshot, "digest");
  out.diff.tokens_expected = expected;
  out.diff.tokens_found = unchanged ? expected : 0;
  if (!unchanged) {
    out.diff.document_structure_changed = true;
    out.diff.text_changed.push_back(kVisualChanged);
  }
  out.report = report_text(out.diff) + "\n" + kVisualOnlyUnchanged;
  if (critical(out.diff)) return out;
  for (const Occurrence& r : records) {
    if (r.value_type != "visual-original") continue;
    try {
      out.bytes = base64_decode(r.original_raw);
      return out;
    } catch (const Base64Error&) {
      break;  // a damaged record is as good as none
    }
  }
  throw AnonymizerError("Исходная копия не найдена в защищённом словаре", errc::kVisualOriginal);
}

Format scan_format(SourceKind kind, std::vector<std::string_view> extensions) {
  Format f;
  f.kind = kind;
  f.extensions = std::move(extensions);
  f.load = load_scan;
  f.for_each_unit = page_units;
  f.places = page_places;
  f.mention_places = page_places;
  f.pages = true;
  f.copy_extension = visual_suffix;
  f.render = render_scan;
  f.scan_view = scan_copy_view;
  f.restore = restore_scan;
  return f;
}

}  // namespace

const Format& pdf_format() {
  static const Format format = scan_format(SourceKind::pdf, {".pdf"});
  return format;
}

const Format& image_format() {
  static const Format format =
      scan_format(SourceKind::image, {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic"});
  return format;
}

}  // namespace anonymizer
