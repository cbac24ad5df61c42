// Anonymized copies of DOCX documents, their comparison with a returned document and its
// restoration.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "anonymizer/core/copies/restore.hpp"
#include "anonymizer/core/formats/docx/docx.hpp"
#include "anonymizer/core/model/finding.hpp"
#include "anonymizer/core/model/source.hpp"

namespace anonymizer {

// Paragraph texts spliced into their text nodes. Raises "docx-paragraph", "docx-structure"
// (the structure map changed) and "docx-text" (a paragraph does not read as expected).
RenderedCopy _render_docx(const Source& source, const std::vector<Finding>& findings,
                          const std::filesystem::path& folder, const CancelCheck& cancelled = {});

// The structure map of the document in the version the snapshot was taken with.
Json structure_of(const DocxFile& doc, const Json& snapshot);
// Whether the document still has the structure its snapshot recorded: by the canonical
// fingerprint when the snapshot holds one, else by the fingerprint of its version.
bool same_structure(const DocxFile& doc, const Json& snapshot);

Diff compare_docx(const Json& snapshot, std::string_view bytes,
                  const std::vector<Occurrence>& text_records);

// The DOCX with every token replaced by its value; paragraphs still as written get their exact
// text nodes back while the document's structure is unchanged.
RestoredContent _restore_docx(std::string_view bytes, const Json& snapshot,
                              const std::vector<Occurrence>& records, const Aliases& aliases,
                              bool acknowledge, const CancelCheck& cancelled = {});

}  // namespace anonymizer
