// Compound files (the structured storage legacy office files live in): reading every stream
// and storage, and writing a file that holds the same directory with new stream contents.
// The directory entries are kept as stored (names, tree links, class ids, state bits, times),
// so a copy differs from its source only in the streams that were replaced and in where
// sectors lie.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// A file that is not a readable compound file: its message says what is wrong, in English,
// for logs; callers turn it into their own format error.
class CompoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kCompoundMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

enum class CompoundType : uint8_t { unused = 0, storage = 1, stream = 2, root = 5 };

struct CompoundEntry {
  std::u16string name;
  CompoundType type = CompoundType::unused;
  std::string raw;  // the 128 bytes of the directory entry as read
  Bytes data;       // a stream's contents (the root's mini stream is not kept: it is rebuilt)
  uint32_t child = 0xFFFFFFFF;
  uint32_t left = 0xFFFFFFFF;
  uint32_t right = 0xFFFFFFFF;
};

struct CompoundFile {
  std::vector<CompoundEntry> entries;  // directory order; entry 0 is the root

  // The index of the stream or storage named `name` (any letter case) directly under the
  // root, if there is one.
  std::optional<size_t> top_level(std::u16string_view name) const;
};

// An entry's name as it can be shown: control characters (the leading \x05 of property sets)
// left out, a lone surrogate as U+FFFD.
std::string entry_display_name(std::u16string_view name);

// Reads a compound file of either version. Raises CompoundError for anything damaged: a bad
// header, a sector outside the file, a chain that loops or a directory that does not fit.
CompoundFile read_compound(std::string_view bytes);

// A version 3 compound file (512-byte sectors) with the entries' directory as given and their
// current stream contents; small streams go to the mini stream, a large file gets DIFAT sectors.
Bytes write_compound(const CompoundFile& file);

}  // namespace anonymizer
