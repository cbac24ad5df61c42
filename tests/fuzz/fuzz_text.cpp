// Any bytes as a TXT or CSV file: decoding and table reading may refuse with their own errors,
// never crash; what is read writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "anonymizer/core/formats/text/textio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const anonymizer::TxtFile txt = anonymizer::load_txt(bytes);
    if (anonymizer::encode_text(txt.text, txt.encoding) != bytes) std::abort();
  } catch (const anonymizer::TextCodecError&) {
  }
  try {
    const anonymizer::TableFile table = anonymizer::load_csv(bytes);
    anonymizer::dump_csv(table, table.rows);
  } catch (const anonymizer::TextCodecError&) {
  } catch (const anonymizer::CsvFormatError&) {
  }
  return 0;
}
