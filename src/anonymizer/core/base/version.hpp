// The program's version, as the project in CMakeLists.txt declares it: the window's title, the
// command line and the package show the same.
#pragma once

#include <string_view>

namespace anonymizer {

std::string_view version();

}  // namespace anonymizer
