// The documents of a folder, as a batch takes them.
#pragma once

#include <filesystem>
#include <vector>

namespace anonymizer {

// The files of `folder` that a format reads, in path order; with `recursive`, those of its
// subfolders too. Hidden files and folders and the temporary files of office programs ("~$…",
// ".~lock…#") are left out.
std::vector<std::filesystem::path> readable_files_in(const std::filesystem::path& folder,
                                                     bool recursive);

}  // namespace anonymizer
