// What every format's renderer shares: the selected findings of a source as replacements, the
// rows that undo them, and writing the ".partial" file with its payload. Findings and sources
// are only read, so previews use the same functions as builds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/detect/entities.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// One (token, surface) per token: findings taken in text order of their id, the first finding
// carrying a token gives its surface; for a person, the first written as its normal form (the
// nominative), when one is, else for forms joined to a full name that name's normal form with
// capitals.
std::vector<std::pair<std::string, std::string>> _aliases(const std::vector<Finding>& findings);

// The selected findings of one source with the given origin, in session order.
std::vector<const Finding*> selected_of(const Source& source, const std::vector<Finding>& findings,
                                        std::string_view origin);

// Each finding's range replaced by its token.
std::vector<SpanReplacement> spans_of(const std::vector<const Finding*>& findings);

// The row of one changed place: the source's name, the place and its text before and after.
Occurrence text_record(const Source& source, const std::string& sheet, const std::string& cell,
                       std::u32string_view before, std::u32string_view after);

// Writes `bytes` to "{name}.partial" in `folder` and returns it with the payload: the snapshot,
// the records and the aliases of every finding.
RenderedCopy finish_copy(const Source& source, const std::vector<Finding>& findings,
                         const std::filesystem::path& folder, const std::string& name,
                         Json snapshot, std::vector<Occurrence> records, const Bytes& bytes);
// Writes "{name}.partial" in `folder` piece by piece, for a copy read back from its file instead
// of being held; returns its path.
std::filesystem::path write_partial_copy(const std::filesystem::path& folder,
                                         const std::string& name,
                                         const std::function<void(const ByteSink&)>& produce);
// The copy at `path` (written by write_partial_copy) with its payload, as finish_copy gives it.
RenderedCopy written_copy(const Source& source, const std::vector<Finding>& findings,
                          std::filesystem::path path, Json snapshot,
                          std::vector<Occurrence> records);

// Raises "financial" (the copy is refused) when a value of a financial column changed.
void check_financial(bool unchanged);

// The package bytes a source's model was loaded from.
const Bytes& package_of(const Source& source);
// The same bytes, to share with a model that keeps them.
const SharedBytes& shared_package_of(const Source& source);

// "{stem}__обезличено{extension}" with the extension given; a long stem is cut (between
// characters) so that the name stays within kMaxMadeNameBytes.
std::string copy_file_name(const std::string& display_name, const std::string& extension);

// The extension of a display name (".xlsx"), or empty when it has none.
std::string name_extension(const std::string& display_name);

}  // namespace anonymizer
