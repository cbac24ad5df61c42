/*
 * Copies finished files into another folder one at a time and takes back its own work when any
 * step throws. The list of created paths drives the rollback: a path enters it only after its file
 * has been written.
 */
#include "anonymizer/core/copies/outputs.hpp"

#include <cerrno>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/fileio.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

std::vector<fs::path> copy_outputs(const std::vector<fs::path>& outputs, const fs::path& folder,
                                   const Progress& progress, const CancelCheck& cancelled) {
  std::vector<fs::path> created;
  try {
    for (size_t i = 0; i < outputs.size(); ++i) {
      check_cancel(cancelled);
      const std::string name = outputs[i].filename().string();
      const fs::path target = folder / outputs[i].filename();
      try {
        write_new_file(target, read_whole_file(outputs[i]), ".copy-");
      } catch (const std::system_error& error) {
        // Other system errors keep their type and go on to the rollback below.
        if (error.code() != std::errc::file_exists) throw;
        throw AnonymizerError("Файл уже существует: " + name + ". Выберите другую папку.",
                              errc::kOutputExists);
      }
      created.push_back(target);
      if (progress) progress(static_cast<int>(i + 1), static_cast<int>(outputs.size()), name);
    }
  } catch (...) {
    // A file that was already there is not in the list, so it stays. Removal errors are ignored to
    // let the first failure reach the caller.
    for (const fs::path& path : created) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    throw;
  }
  return created;
}

}  // namespace anonymizer
