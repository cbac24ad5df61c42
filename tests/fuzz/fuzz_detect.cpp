// Any text through the detector: it never throws and its hits lie inside the text, in order,
// without overlapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/detect/detect.hpp"
#include "anonymizer/core/model/kinds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!anonymizer::is_valid_utf8(bytes)) return 0;
  static const anonymizer::KindSet all(anonymizer::TYPES.begin(), anonymizer::TYPES.end());
  const std::u32string text = anonymizer::utf8_to_u32(bytes);
  size_t last_end = 0;
  for (const anonymizer::Hit& hit : anonymizer::detect_text(text, "unknown", all)) {
    if (hit.start < last_end || hit.end > text.size() || hit.start >= hit.end) std::abort();
    last_end = hit.end;
  }
  return 0;
}
