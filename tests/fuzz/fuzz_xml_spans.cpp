// Any text given as an XML part: spans are either refused or consistent with the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string_view>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/package/xml_spans.hpp"

// Decodes valid UTF-8 to code points, takes the element spans and aborts if one breaks the checks,
// then rewrites the text with every second span unwrapped; input that is not UTF-8 is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!anonymizer::is_valid_utf8(bytes)) return 0;
  const std::u32string text = anonymizer::utf8_to_u32(bytes);
  try {
    const auto spans = anonymizer::element_spans(text);
    std::set<size_t> unwrap;
    for (size_t i = 0; i < spans.size(); ++i) {
      const auto& s = spans[i];
      // The order and bounds come first, so the || reads the text only at positions already known
      // to lie inside it.
      if (!(s.start < s.open_end && s.open_end <= s.close_start && s.close_start <= s.end &&
            s.end <= text.size()) ||
          text[s.start] != U'<' || text[s.open_end - 1] != U'>') {
        std::abort();
      }
      if (i % 2) unwrap.insert(i);
    }
    anonymizer::rewrite_elements(text, spans, {}, unwrap);
  } catch (const std::exception&) {
  }
  return 0;
}
