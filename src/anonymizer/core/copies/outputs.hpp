// Finished copies copied to a second folder: all of them or none.
#pragma once

#include <filesystem>
#include <vector>

#include "anonymizer/core/base/errors.hpp"

namespace anonymizer {

// Copies each file of `outputs`, in order, into `folder` under its own name. Each copy is
// written whole to a temporary name and linked into place, so an existing file is never
// replaced: a name already there raises "output-exists". Polls `cancelled` before each file
// and reports (index + 1, count, name) after it. After any failure every file this call
// created is removed again. Returns the created paths.
std::vector<std::filesystem::path> copy_outputs(const std::vector<std::filesystem::path>& outputs,
                                                const std::filesystem::path& folder,
                                                const Progress& progress = {},
                                                const CancelCheck& cancelled = {});

}  // namespace anonymizer
