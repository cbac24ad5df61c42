// The bridge to the scan reader `vistrel`: it is started with the file on standard input, within
// a time limit and under the user's cancellation, and its JSON becomes pages with a recognition
// summary (or, for conversion, an editable document).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/json_writer.hpp"
#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// Largest file handed to the reader in a recognition run.
inline constexpr size_t kMaxScanInput = 100'000'000;
// The environment variable that names the reader's path, for installations and tests.
inline constexpr const char* kVistrelVariable = "ANONYMIZER_VISTREL";

// Where the reader is: the path in ANONYMIZER_VISTREL when set, else `vistrel` beside this
// program. Nothing when no file is there.
std::optional<std::filesystem::path> companion_path();

// The reader's time limit.
inline constexpr std::chrono::milliseconds kScanTimeLimit = std::chrono::seconds(300);

// Runs the reader with the arguments and `raw` on standard input; its standard output. Raises
// "ocr-size", "ocr-unavailable", "cancelled", "ocr-timeout" (after `time_limit`; tests shorten
// it) and "ocr-read".
Bytes run_helper(std::string_view raw, const std::vector<std::string>& arguments,
                 const CancelCheck& cancelled = {},
                 std::chrono::milliseconds time_limit = kScanTimeLimit);

struct Recognition {
  Json pages;       // the pages as the reader wrote them, keys in their order
  Bytes converted;  // conversion form: the DOCX or CSV made of them
  Json summary;     // pages, fragments, low_confidence, reviewed, recognized_pages, kind, mode
};

// Visual form ("--visual-ocr"): the pages and the summary. Conversion form (the page recognition
// mode): the converted document and the summary; "ocr-empty" when no page holds any text. A
// reader output that is not JSON raises "ocr-read".
Recognition recognize(std::string_view raw, const std::string& suffix, const CancelCheck& cancelled,
                      bool visual = false);

}  // namespace anonymizer
