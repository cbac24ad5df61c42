// Any bytes as a DOCX document or an XLSX workbook: loading, reducing a workbook that loads to
// its first sheet, and the clean-ups of hidden content (with restoration of what they removed)
// may refuse with the program's own errors (and the documented decoding and XML errors of a
// part), never crash or overrun.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/formats/office/docx_cleanup.hpp"
#include "anonymizer/core/formats/office/export_cleanup.hpp"
#include "anonymizer/core/formats/xlsx/ooxml.hpp"
#include "anonymizer/core/formats/xlsx/sheets.hpp"
#include "anonymizer/core/package/xml_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  try {
    anonymizer::load_docx(package);
  } catch (const anonymizer::AnonymizerError&) {
  }
  try {
    const anonymizer::Book book = anonymizer::load_book(package);
    anonymizer::select_xlsx(package, {book.sheet_names.front()}, true);
  } catch (const anonymizer::AnonymizerError&) {
  } catch (const anonymizer::Utf8Error&) {
  } catch (const anonymizer::XmlParseError&) {
  }
  try {
    const anonymizer::CleanedPackage revisions = anonymizer::prepare_docx_cleanup(package);
    anonymizer::restore_docx_cleanup(revisions.package, revisions.records);
    for (anonymizer::SourceKind kind :
         {anonymizer::SourceKind::docx, anonymizer::SourceKind::xlsx}) {
      const anonymizer::CleanedPackage objects =
          anonymizer::prepare_export_cleanup(package, kind, {true, true, true});
      anonymizer::restore_docx_cleanup(objects.package, objects.records);
    }
  } catch (const anonymizer::AnonymizerError&) {
  }
  return 0;
}
