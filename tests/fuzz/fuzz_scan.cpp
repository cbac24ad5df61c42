// Any bytes as the scan reader's output: the pages become texts with word boxes and converted
// documents, and ranges of every page text are masked or refused with "visual-geometry", never
// a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "anonymizer/core/formats/scan/convert.hpp"
#include "anonymizer/core/formats/scan/visual.hpp"

namespace {

void mask_ranges(const anonymizer::Source& source) {
  const anonymizer::VisualBook& book = *source.visual;
  for (size_t page = 0; page < book.texts.size(); ++page) {
    const size_t size = book.texts[page].size();
    const size_t ranges[][2] = {
        {0, size}, {0, size / 2}, {size / 2, size}, {size / 3, size / 3 + 1}};
    for (const auto& range : ranges) {
      anonymizer::Finding f;
      f.file_id = source.file_id;
      f.sheet = f.cell = "page-" + std::to_string(page);
      f.start = range[0];
      f.end = range[1];
      f.token = "[[CUSTOM_001]]";
      try {
        anonymizer::masks(source, {f});
      } catch (const anonymizer::AnonymizerError& e) {
        if (e.code() != "visual-geometry") std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  anonymizer::Json pages = anonymizer::Json::parse(bytes, nullptr, false);
  if (pages.is_discarded()) return 0;
  anonymizer::Source source;
  source.file_id = "file-1";
  source.kind = anonymizer::SourceKind::pdf;
  source.visual = std::make_shared<anonymizer::VisualBook>(anonymizer::visual_book(pages));
  mask_ranges(source);
  if (pages.is_array()) {
    anonymizer::convert_pages(pages);
    anonymizer::convert_pages(pages, "table");
  }
  return 0;
}
