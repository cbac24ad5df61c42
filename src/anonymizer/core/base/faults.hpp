// Deliberate failures for the fault sweeps of the tests. Every step that can fail in the field
// and that the commit protocol must survive (a file-system step, a dictionary database step)
// passes a point here first. Nothing is armed in the program, where a point costs one relaxed
// atomic load.
#pragma once

#include <atomic>

namespace anonymizer::faults {

enum class Area { file_system, database };

enum class Step { create, write, flush, link, rename, remove, database };

// Throws what the real step throws on failure (std::system_error with EIO for the file system,
// the database's error for the database) when a sweep has armed this point.
void at(Step step);

// Arms the nth point of an area to fail, for the lifetime of the object; one at a time.
class Armed {
 public:
  Armed(Area area, int nth);
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

  // Whether the nth point was reached (and so failed).
  bool fired() const;
};

}  // namespace anonymizer::faults
