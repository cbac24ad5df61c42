// Anonymized copies of TXT and CSV files and their restoration.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// The selected "value" findings replaced in the whole text, written in the source's encoding;
// one record holding the whole text before and after.
RenderedCopy _render_txt(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder, const CancelCheck& cancelled = {});
// The table written with its own delimiter, line ending and encoding. Raises "financial" when
// a value of a financial column would change.
RenderedCopy _render_csv(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder, const CancelCheck& cancelled = {});

// The CSV restored in the returned table's delimiter, line ending and encoding: untouched cells
// get their original back, edited ones (with acknowledgement) the substitution of their text.
RestoredContent _restore_csv(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge);

// The TXT restored: the original text when unchanged, else (with acknowledgement) the
// substitution of the returned text; encoded as the returned bytes were.
RestoredContent _restore_txt(std::string_view bytes, const Json& snapshot,
                             const std::vector<Occurrence>& records, const Aliases& aliases,
                             bool acknowledge);

}  // namespace anonymizer
