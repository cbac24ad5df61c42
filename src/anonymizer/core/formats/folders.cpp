#include "anonymizer/core/formats/folders.hpp"

#include <algorithm>
#include <string>

#include "anonymizer/core/formats/format.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;

bool left_out(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with('.') || name.starts_with("~$");
}

}  // namespace

std::vector<fs::path> readable_files_in(const fs::path& folder, bool recursive) {
  std::vector<fs::path> found;
  const auto take = [&](const fs::directory_entry& entry) {
    const Format* format = format_for_extension(entry.path().extension().string());
    if (entry.is_regular_file() && !left_out(entry.path()) && format && format->load)
      found.push_back(entry.path());
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
      if (it->is_directory() && left_out(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      take(*it);
    }
  } else {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      take(entry);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace anonymizer
