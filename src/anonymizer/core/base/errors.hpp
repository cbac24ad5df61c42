// AnonymizerError: the one error the engine raises on purpose. Its message is Russian and is
// shown to the user unchanged; its code is a short ASCII word that callers test.
#pragma once

#include <stdexcept>
#include <string>

#include "anonymizer/core/base/error_codes.hpp"

namespace anonymizer {

class AnonymizerError : public std::runtime_error {
 public:
  explicit AnonymizerError(const std::string& message, std::string code = errc::kError)
      : std::runtime_error(message), code_(std::move(code)) {}

  std::string message() const { return what(); }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A file that needs more than the program allows one file: counts, sizes and lengths it declares
// beyond what its bytes can hold, or more cells and text than a budget that keeps memory
// bounded. The message is the reason alone; whoever knows the file's name puts it in front.
class TooLargeError : public AnonymizerError {
 public:
  explicit TooLargeError(const std::string& reason)
      : AnonymizerError(reason, errc::kFileTooLarge) {}
};

}  // namespace anonymizer

#include <functional>

namespace anonymizer {

// Progress of a long operation: (completed, total, item name).
using Progress = std::function<void(int, int, const std::string&)>;
// Cancellation predicate polled between files, cells, paragraphs and pages.
using CancelCheck = std::function<bool()>;

// Raises "Операция отменена" (code "cancelled") when the predicate is given and true.
inline void check_cancel(const CancelCheck& cancelled) {
  if (cancelled && cancelled()) throw AnonymizerError("Операция отменена", errc::kCancelled);
}

}  // namespace anonymizer
