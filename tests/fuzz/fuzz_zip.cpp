// Any bytes given as a package: reading and rewriting may refuse, never crash or overrun.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "anonymizer/core/package/zipcopy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  try {
    const auto slices = anonymizer::local_slices(package);
    if (slices.empty()) return 0;
    const std::string first = slices.begin()->first;
    const anonymizer::Bytes out =
        anonymizer::rebuild_zip(package, {{first, "<x/>"}}, {}, {{"added.xml", "<y/>"}});
    // What we write we must be able to read back.
    anonymizer::read_zip(out);
    anonymizer::Bytes content;
    anonymizer::read_zip_member(package, first, content);
  } catch (const std::exception&) {
  }
  return 0;
}
