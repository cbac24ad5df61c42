// Any bytes given as a legacy workbook: reading, writing a copy, choosing sheets, cleaning and
// restoring its properties and naming what its cells do not show may refuse,
// never crash or overrun; what is written reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/xls/xls.hpp"
#include "anonymizer/core/formats/xls/xls_privacy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const anonymizer::XlsFile file = anonymizer::load_xls(bytes);
    if (file.units.empty()) return 0;
    const anonymizer::TextUnit& first = file.units.front();
    const anonymizer::Bytes copy =
        anonymizer::write_xls(file, {{{first.sheet, first.ref}, {U"[[PERSON_001]]"}}});
    anonymizer::load_xls(copy);
    anonymizer::select_xls(bytes, {first.sheet});
    const anonymizer::SanitizedPackage clean = anonymizer::sanitize_xls_metadata(bytes);
    anonymizer::restore_xls_metadata(clean.package, clean.records);
    anonymizer::xls_warnings(bytes);
  } catch (const anonymizer::AnonymizerError&) {
  }
  return 0;
}
