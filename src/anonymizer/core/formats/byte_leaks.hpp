// The last check of a written copy: its bytes (every ZIP member inflated, every stream of a
// compound file, or the file itself) searched for the values the copy replaced, in UTF-8 (also
// XML-escaped), UTF-16LE and Windows-1251, so that no replaced value leaves in a byte nobody
// looks at: an unused string of a table, a property, a deleted revision, a part no view shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/fileio.hpp"

namespace anonymizer {

// The place of a hit in a file that is no package.
inline constexpr std::string_view kFileTextPlace = "текст файла";

struct ByteLeak {
  size_t value = 0;   // index into the searched values
  std::string place;  // in words: "строка общих строк книги", "свойства документа", "часть …"
};

// Each (value, place) found once, in order of discovery. Values shorter than four bytes in an
// encoding are not searched for in it. Bytes that are no package are searched as one text.
// `done` is told of the stretches of a package's members looked through.
std::vector<ByteLeak> byte_leaks(std::string_view copy, const std::vector<std::u32string>& values,
                                 const ReadDone& done = {});

}  // namespace anonymizer
