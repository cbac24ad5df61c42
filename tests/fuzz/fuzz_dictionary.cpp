// Any bytes as a dictionary read back from the secret store: reading may refuse with the
// program's own error, never crash, and never let another exception through.
#include <cstddef>
#include <cstdint>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/copies/restore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    anonymizer::StoredDictionary dictionary = anonymizer::StoredDictionary::parse(
        anonymizer::Bytes(reinterpret_cast<const char*>(data), size));
    for (const auto& snapshot : dictionary.snapshots)
      dictionary.rows(snapshot.first);
  } catch (const anonymizer::AnonymizerError&) {
  }
  return 0;
}
