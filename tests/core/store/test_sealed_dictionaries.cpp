// Sealing of dictionaries: what opens and what is refused, also across chunk boundaries.
#include "anonymizer/core/store/sealed_dictionaries.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::error_code_of;

TEST(SealedDictionaries, OpensOnlyWithItsKeyAndIdAndWhole) {
  unsigned char key[kDictionaryKeySize];
  unsigned char other[kDictionaryKeySize];
  ASSERT_GE(sodium_init(), 0);
  randombytes_buf(key, sizeof key);
  randombytes_buf(other, sizeof other);
  // Empty, one chunk, exactly one chunk of 1 MiB, and several chunks with a short last one.
  for (const size_t size : {size_t{0}, size_t{1000}, size_t{1} << 20, (size_t{5} << 19) + 7}) {
    SCOPED_TRACE(size);
    std::string dump(size, '\0');
    for (size_t i = 0; i < size; ++i)
      dump[i] = static_cast<char>("Иванов 'x'\n"[i % 16]);
    const Bytes sealed = seal_dictionary(dump, key, "QZ-2025-000001");
    EXPECT_EQ(open_sealed_dictionary(sealed, key, "QZ-2025-000001"), dump);
    EXPECT_EQ(error_code_of([&] { open_sealed_dictionary(sealed, other, "QZ-2025-000001"); }),
              "dictionary-damaged");
    EXPECT_EQ(error_code_of([&] { open_sealed_dictionary(sealed, key, "QZ-2025-000002"); }),
              "dictionary-damaged");
    // Cut anywhere, also right after a whole chunk: the final mark is missing.
    const size_t chunk_end = 8 + 24 + 4 + std::min(size, size_t{1} << 20) + 17;
    for (const size_t cut : {size_t{0}, size_t{10}, chunk_end, sealed.size() - 1}) {
      if (cut >= sealed.size()) continue;
      EXPECT_EQ(error_code_of(
                    [&] { open_sealed_dictionary(sealed.substr(0, cut), key, "QZ-2025-000001"); }),
                "dictionary-damaged")
          << cut;
    }
    EXPECT_EQ(
        error_code_of([&] { open_sealed_dictionary(sealed + sealed, key, "QZ-2025-000001"); }),
        "dictionary-damaged");
  }
}

}  // namespace
}  // namespace anonymizer
